#pragma once

#include <string>

#include "error.h"

namespace dh {

// The running executable's path as the operating system reports it (may be
// relative). Platform variants: executable_path_linux.cpp, executable_path_mac.cpp.
Result<std::string> osExecutablePath();

}  // namespace dh
