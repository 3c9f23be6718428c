#include "app/gui_mode.h"

namespace dh {

Result<void> runGUI(Updater&, bool, const std::vector<std::string>&) {
  return Fail("windowed mode is not available in this build; run with --cli or --update-only");
}

}  // namespace dh
