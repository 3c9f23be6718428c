#pragma once

#include <string_view>

namespace dh {

// Fixed when the launcher is built (CMake cache variables). Defined in a
// separate object so that test builds can link a variant.
extern const std::string_view kLauncherVersion;
// The built-in manifest URL; may be empty in a build that has none. Use it
// trimmed.
extern const std::string_view defaultManifestURL;
// The Ed25519 public key that release manifests must be signed with, as 64
// hexadecimal digits; empty in a build that checks no signatures.
extern const std::string_view kReleasePublicKey;

// The platform key looked up in the manifest's platform tables.
inline constexpr std::string_view kPlatformKey = "darwin_arm64";

}  // namespace dh
