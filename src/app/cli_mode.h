#pragma once

#include <string>
#include <vector>

namespace dh {

class Updater;

// Runs the whole launcher job in the terminal: self-update (restarting into
// the new build), game update with progress lines, then the game launch
// unless UpdateOnly. `args` are the arguments this process was started with,
// after the program name (passed on to a restarted build). Returns the
// process exit status.
int runCLI(Updater& updater, bool updateOnly, const std::vector<std::string>& args);

}  // namespace dh
