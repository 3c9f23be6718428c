#include "cli_mode.h"

#include <cstdio>

namespace dh {

int runCLI(Updater&, bool, const std::vector<std::string>&) {
  std::fprintf(stderr, "launcher error: headless mode is not available yet\n");
  return 1;
}

}  // namespace dh
