#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "update/installation/disk_space.h"
#include "update/transfer/download.h"

namespace dh {

class Context;
class HttpClient;
struct CheckResult;

// The update check an update starts with; the Updater's also records what it
// returns as the last check and manifest.
using CheckFunction = std::function<Result<std::shared_ptr<const CheckResult>>(const Context&)>;
// Takes a check result an update brought up to date after it changed what is
// installed (the Updater's last check).
using CheckRecorder = std::function<void(std::shared_ptr<const CheckResult>)>;

// What a game or launcher update works with besides the installation.
struct UpdateServices {
  // Downloads go through it with these timings; never null.
  HttpClient* Client = nullptr;
  DownloadTimings Download{};
  // Empty: FreeDiskSpace.
  FreeSpaceFunction FreeSpace{};
  // Runs the check; never empty.
  CheckFunction Check{};
  // May be empty.
  CheckRecorder RecordCheck{};
};

}  // namespace dh
