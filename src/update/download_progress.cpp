/*
 * Fills a Progress from byte counts and elapsed time, taking the percent from the total after it
 * has been raised.
 */
#include "update/download_progress.h"

#include <algorithm>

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
  // With bytesDone 100, received 50 and baseTotal 120, the total becomes 150 and the percent 100.
  p.TotalBytes = std::max(baseTotal, p.BytesDownloaded);
  // The strict comparison also keeps a zero time out of the division when the minimum is 0.
  if (elapsedSeconds > minElapsedForSpeed) {
    p.SpeedMBps = (static_cast<double>(received) / (1024.0 * 1024.0)) / elapsedSeconds;
  }
  p.Percent = ProgressPercent(p.BytesDownloaded, p.TotalBytes);
  return p;
}

}  // namespace dh
