#include "base/build_info.h"

namespace dh {

const std::string_view kLauncherVersion = DUSKHARBOR_VERSION;
const std::string_view defaultManifestURL = DUSKHARBOR_DEFAULT_MANIFEST_URL;
// The public half of support/release_test_key.pem.
const std::string_view kReleasePublicKey = DH_TEST_RELEASE_PUBLIC_KEY;

}  // namespace dh
