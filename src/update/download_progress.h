#pragma once

#include <cstdint>
#include <string>

#include "update/progress.h"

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

// bytes ÷ total × 100 clamped to 0..100; 0 when total is 0 or below.
double ProgressPercent(int64_t bytes, int64_t total);

}  // namespace dh
