#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/release/manifest.h"
#include "update/release/release_trust.h"

namespace dh::release {

// Private key files larger than this are refused unread.
inline constexpr size_t kMaxKeyFileBytes = 64 * 1024;

// Reads a private key file (PEM).
Result<std::string> ReadPrivateKeyFile(const std::string& path);

// Checks that a manifest's text is one a launcher built with a release key
// accepts once signed: a valid manifest, within the launcher's size limit,
// with a published_at in RFC 3339 form and, when it has one, an "expires" in
// that form that has not passed. Errors say what to fix. Returns the
// manifest.
Result<std::shared_ptr<const Manifest>> CheckSignableManifest(std::string_view text);

// A point in time given as DURATION (a whole number and s, m, h or d, counted
// from `base`, seconds since 1970) or as an RFC 3339 TIME, in seconds since
// 1970 (a fraction is dropped).
Result<int64_t> ParseTimeOrDuration(std::string_view text, int64_t base);

// Reads a release key certificate file (the certify command's output) and
// checks that it certifies the key of privateKeyPEM and has not expired at
// `now`.
Result<ReleaseKeyCertificate> ReadCertificateFor(const std::string& path,
                                                 std::string_view privateKeyPEM, int64_t now);

// Signs the manifest text with the PEM key and writes the signature file
// manifestPath + ".sig" (through a flushed temporary file, mode 0644), with
// the release key's certificate after the signature when one is given.
// Returns the signature file's path.
Result<std::string> WriteManifestSignature(const std::string& manifestPath, std::string_view text,
                                           std::string_view privateKeyPEM,
                                           const std::optional<ReleaseKeyCertificate>& cert = {});

// Warnings (to standard error) about a manifest about to be signed: no
// "expires", or one after the certificate's end.
void WarnAboutSignedManifest(const Manifest& m, const std::optional<ReleaseKeyCertificate>& cert);

// The current time, seconds since 1970.
int64_t NowSeconds();

}  // namespace dh::release
