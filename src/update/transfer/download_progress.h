#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "base/clock.h"
#include "update/transfer/progress.h"

namespace dh {

// One progress report of a download that is part of a larger operation.
//
// bytesDone: bytes of the operation finished before this download;
// received: bytes of this download so far; baseTotal: the operation's
// expected size as known when the download started. The reported total never
// falls below the bytes done, so the percent stays within 0..100 (0 when the
// total is 0 or below). The speed is the average MiB/s of this download, or 0
// while elapsedSeconds is not above minElapsedForSpeed.
Progress MakeDownloadProgress(const std::string& stage, const std::string& component,
                              int64_t bytesDone, int64_t received, int64_t baseTotal,
                              double elapsedSeconds, double minElapsedForSpeed);

// The rate of a transfer's bytes over its last few seconds: what the speed
// and the time left are computed from. Without bytes for kWindow the rate is
// 0.
class RateMeter {
 public:
  static constexpr std::chrono::milliseconds kWindow{2500};

  // Forgets the samples; the measurement starts at `at` with `bytes` so far.
  void Restart(Clock::time_point at, int64_t bytes);
  // The bytes so far (never fewer than before) at a time (never earlier).
  void Add(Clock::time_point at, int64_t bytes);
  // Bytes per second over the window ending at `at`; 0 before two samples,
  // within 20 ms of the first, or when nothing arrived within the window.
  double BytesPerSecond(Clock::time_point at) const;

 private:
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;
};

// Whole seconds until `remaining` bytes have arrived at bytesPerSecond,
// rounded up; -1 (unknown) when the rate is 0 or below.
int64_t SecondsLeft(int64_t remaining, double bytesPerSecond);

// bytes ÷ total × 100 clamped to 0..100; 0 when total is 0 or below.
double ProgressPercent(int64_t bytes, int64_t total);

}  // namespace dh
