#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dh::release {

// Private key files larger than this are refused unread.
inline constexpr size_t kMaxKeyFileBytes = 64 * 1024;

// Reads a private key file (PEM).
Result<std::string> ReadPrivateKeyFile(const std::string& path);

// Checks that a manifest's text is one a launcher built with a release key
// accepts once signed: a valid manifest, within the launcher's size limit,
// with a published_at in RFC 3339 form. Errors say what to fix.
Result<void> CheckSignableManifest(std::string_view text);

// Signs the manifest text with the PEM key and writes the signature file
// manifestPath + ".sig" (through a flushed temporary file, mode 0644).
// Returns the signature file's path.
Result<std::string> WriteManifestSignature(const std::string& manifestPath, std::string_view text,
                                           std::string_view privateKeyPEM);

}  // namespace dh::release
