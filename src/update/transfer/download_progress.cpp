/*
 * Turns byte counts and clock readings into the figures of a progress report: percent, average
 * speed, recent rate and time left. The free functions keep no state; RateMeter holds a queue of
 * samples that Add extends and trims and BytesPerSecond reads. Add raises a time or byte count
 * that would go backwards to the last one, so the queue stays ordered.
 */
#include "update/transfer/download_progress.h"

#include <algorithm>
#include <cmath>

#include "base/saturating.h"

namespace dh {

double ProgressPercent(int64_t bytes, int64_t total) {
  if (total <= 0) return 0;
  double p = static_cast<double>(bytes) / static_cast<double>(total) * 100.0;
  return std::clamp(p, 0.0, 100.0);
}

Progress MakeDownloadProgress(const std::string& stage, const std::string& component,
                              int64_t bytesDone, int64_t received, int64_t baseTotal,
                              double elapsedSeconds, double minElapsedForSpeed) {
  Progress p;
  p.Stage = stage;
  p.Component = component;
  p.BytesDownloaded = SaturatingAdd(bytesDone, received);
  p.TotalBytes = std::max(baseTotal, p.BytesDownloaded);
  if (elapsedSeconds > minElapsedForSpeed) {
    p.SpeedMBps = (static_cast<double>(received) / (1024.0 * 1024.0)) / elapsedSeconds;
  }
  p.Percent = ProgressPercent(p.BytesDownloaded, p.TotalBytes);
  return p;
}

void RateMeter::Restart(Clock::time_point at, int64_t bytes) {
  samples_.clear();
  samples_.emplace_back(at, bytes);
}

void RateMeter::Add(Clock::time_point at, int64_t bytes) {
  if (!samples_.empty()) {
    at = std::max(at, samples_.back().first);
    bytes = std::max(bytes, samples_.back().second);
  }
  samples_.emplace_back(at, bytes);
  // Keep one sample at or before the window's start as its baseline.
  while (samples_.size() > 2 && samples_[1].first <= at - kWindow) samples_.pop_front();
}

double RateMeter::BytesPerSecond(Clock::time_point at) const {
  if (samples_.size() < 2) return 0;
  // The newest sample at or before the window's start, else the oldest.
  auto base = samples_.front();
  // With samples at 0, 1, 2 and 4 s and a query at 4 s, the window starts at 1.5 s, so the 1 s
  // sample becomes the base.
  for (const auto& s : samples_) {
    if (s.first > at - kWindow) break;
    base = s;
  }
  const int64_t bytes = samples_.back().second - base.second;
  // Time runs to the query, not to the last sample, so the rate sinks during a stall.
  const double seconds = std::chrono::duration<double>(at - base.first).count();
  if (bytes <= 0 || seconds <= 0.02) return 0;
  return static_cast<double>(bytes) / seconds;
}

int64_t SecondsLeft(int64_t remaining, double bytesPerSecond) {
  if (bytesPerSecond <= 0) return -1;
  if (remaining <= 0) return 0;
  const double s = std::ceil(static_cast<double>(remaining) / bytesPerSecond);
  // Capped before the cast, since converting a double too large for int64_t is undefined.
  return s > 1e12 ? int64_t{1'000'000'000'000} : static_cast<int64_t>(s);
}

}  // namespace dh
