#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dh {

// Releases are signed with Ed25519: the publisher keeps the private key off
// the release host and publishes, next to each manifest, a detached signature
// over the manifest's exact bytes. A launcher built with the public key
// refuses any manifest whose signature does not verify, so taking over the
// host, its storage or a mirror is not enough to ship code to players.
//
// The signature file holds the base64 text of the 64-byte signature and a
// line feed. Public keys are written as 64 hexadecimal digits (the raw
// 32-byte key); private keys are PEM files (PKCS#8, unencrypted), the form
// `openssl genpkey -algorithm ed25519` writes.

inline constexpr size_t kReleasePublicKeyBytes = 32;
inline constexpr size_t kReleaseSignatureBytes = 64;
// A signature file longer than this is refused unread.
inline constexpr size_t kMaxSignatureFileBytes = 4096;

// The raw 32-byte public key from 64 hexadecimal digits (either letter case,
// nothing around them). Errors name what is wrong with the text.
Result<std::string> ParseReleasePublicKey(std::string_view hex);

// Succeeds when signatureFile (the text of a signature file: base64, white
// space and line breaks allowed) is a valid Ed25519 signature of data under
// publicKey (32 raw bytes). Errors: "not base64: %w", "expected a 64-byte
// Ed25519 signature, got %d bytes", "does not verify with the release key".
Result<void> VerifyReleaseSignature(std::string_view publicKey, std::string_view data,
                                    std::string_view signatureFile);

// Whether sig (64 raw bytes) is an Ed25519 signature of data under publicKey
// (32 raw bytes). Anything of the wrong size does not verify.
bool VerifyEd25519(std::string_view publicKey, std::string_view data, std::string_view sig);

struct ReleaseKeyPair {
  std::string PrivateKeyPEM;  // PKCS#8 PEM text
  std::string PublicKeyHex;   // 64 lower-case hexadecimal digits
};

// A fresh key pair from the system's random source.
Result<ReleaseKeyPair> GenerateReleaseKey();

// The public key (64 lower-case hexadecimal digits) of a PEM private key.
// A key of another type, an encrypted key or anything unreadable fails.
Result<std::string> ReleasePublicKeyHex(std::string_view privateKeyPEM);

// The raw 32-byte public key of a PEM private key.
Result<std::string> ReleasePublicKey(std::string_view privateKeyPEM);

// The raw 64-byte Ed25519 signature of data with a PEM private key.
Result<std::string> SignEd25519(std::string_view privateKeyPEM, std::string_view data);

// Signs data with a PEM private key and returns the signature file's text
// (base64 and a line feed).
Result<std::string> SignRelease(std::string_view privateKeyPEM, std::string_view data);

}  // namespace dh
