#pragma once

#include <string>

#include "base/error.h"

namespace dh {

struct Installation;
struct Manifest;

// A started game client.
struct LaunchedGame {
  int PID = 0;             // 0 when nothing was started
  std::string Executable;  // the client's path, also when starting it failed
};

// Updater::LaunchGame's result: the error is set when the client could not be
// found or started.
using LaunchOutcome = Outcome<LaunchedGame>;

// Starts inst's game client detached, in the install directory, with the
// pack ("--main-pack <absolute pack path>") and the effective server in its
// environment. The executable is resolved with the manifest's hint for
// inst's platform (lastManifest may be null) and the install state's.
// Fails when the pack or the client is missing or the client cannot start.
LaunchOutcome LaunchInstalledGame(const Installation& inst, const Manifest* lastManifest);

}  // namespace dh
