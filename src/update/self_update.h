#pragma once

#include <string>

#include "base/error.h"

namespace dh {

// Removes "<exe>.old" and "<exe dir>/.duskharbor-launcher.new.tmp"; an empty
// path stands for the current executable. Never fails.
void CleanupStaleSelfUpdateFiles(const std::string& executablePath);

// Makes newPath rwxr-xr-x and renames it over targetPath (platform variant:
// self_update_unix.cpp).
Result<void> ReplaceLauncherBinary(const std::string& newPath, const std::string& targetPath);

}  // namespace dh
