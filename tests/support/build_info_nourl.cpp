/*
 * Defines the launcher's build constants, the version coming from a macro.
 */
#include "base/build_info.h"

namespace dh {

const std::string_view kLauncherVersion = DUSKHARBOR_VERSION;
const std::string_view defaultManifestURL = "";
const std::string_view kReleasePublicKey = "";

}  // namespace dh
