#pragma once

#include <string>

#include "base/error.h"

namespace dh {

// A started game client.
struct LaunchedGame {
  int PID = 0;             // 0 when nothing was started
  std::string Executable;  // the client's path, also when starting it failed
};

// Updater::LaunchGame's result: the error is set when the client could not be
// found or started.
using LaunchOutcome = Outcome<LaunchedGame>;

}  // namespace dh
