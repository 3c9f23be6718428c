#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "update/operations/update_services.h"
#include "update/transfer/progress.h"

namespace dh {

class Context;
struct Installation;

// Updates the launcher at inst's executable path (CurrentExecutablePath)
// from the manifest's launcher section: runs the check, and when the check
// found another build, takes the launcher lock beside the executable, checks
// the free space, downloads and verifies the build next to it and swaps it
// in (ReplaceLauncherBinary); the check, brought up to date, goes to
// RecordCheck. The sink may be empty. The executable path on success
// (holding the new build after a swap). Errors: those of the check, of the
// launcher's platform entry, of the launcher lock and of the swap as they
// are; "manifest does not include a launcher update"; "resolve launcher
// executable: %w"; "launcher self-update failed: %w" for the room check and
// the download, whose partial file stays when it can be continued.
Result<std::string> UpdateLauncher(const Context& ctx, const Installation& inst,
                                   const UpdateServices& services, const ProgressSink& sink);

// Starts the launcher build at exe with args, detached in a session of its
// own, with the launcher's environment ("relaunch <exe>: %w").
Result<void> StartLauncher(const std::string& exe, const std::vector<std::string>& args);

// Removes "<exe>.old" and "<exe dir>/.duskharbor-launcher.new.tmp"; an empty
// path stands for the current executable. Never fails.
void CleanupStaleSelfUpdateFiles(const std::string& executablePath);

// Makes newPath rwxr-xr-x and renames it over targetPath (platform variant:
// self_update_unix.cpp).
Result<void> ReplaceLauncherBinary(const std::string& newPath, const std::string& targetPath);

}  // namespace dh
