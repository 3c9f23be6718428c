#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace dh {

class Updater;

// The windowed mode: the local control server and its app window. Returns an
// error when the mode could not run.
Result<void> runGUI(Updater& updater, bool noOpen, const std::vector<std::string>& args);

}  // namespace dh
