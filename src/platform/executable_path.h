#pragma once

#include <string>

#include "base/error.h"

namespace dh {

// The running executable's path as the operating system reports it (may be
// relative). Platform variants: executable_path_linux.cpp, executable_path_mac.cpp.
Result<std::string> OSExecutablePath();

// The running executable's path, made absolute and with symbolic links
// resolved (the unresolved path when resolution fails).
Result<std::string> resolveCurrentExecutable();

}  // namespace dh
