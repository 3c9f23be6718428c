#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dh {

// Who may sign releases. The key built into a launcher is the root: the
// publisher keeps it offline and uses it only to certify release keys, to
// revoke them and to hand the root over to a new one. Releases are signed
// with a release key that the root certified, or with the root itself.
//
// Three small statements carry this, each a fixed binary layout (integers
// little-endian) followed by Ed25519 signatures over all the bytes before the
// first signature, and each published as base64 text and a line feed:
//
// - a release key certificate (164 bytes), sent in the manifest's signature
//   file after the signature: magic "DHRLSCRT", version 1, the root's public
//   key, the release public key, a serial, the first and the last second of
//   its validity (seconds since 1970), the root's signature;
// - a revocation list (at most 32,888 bytes), beside the manifest as
//   "<manifest>.revoked": magic "DHREVOKE", version 1, the root's public key,
//   the list's number (a later list has a higher one), the count of revoked
//   serials, the serials in ascending order (8 bytes each), the root's
//   signature;
// - a root rotation (208 bytes), beside the manifest as "<manifest>.root-N":
//   magic "DHROOTRT", version 1, N (the new root's place in the chain: the
//   built-in root is 1, so the first rotation is 2), the old and the new
//   root's public keys, the old root's signature, the new root's signature.
//
// Keys are raw 32-byte Ed25519 public keys, signatures raw 64 bytes.

inline constexpr size_t kCertificateBytes = 164;
inline constexpr size_t kRootRotationBytes = 208;
inline constexpr size_t kMaxRevokedSerials = 4096;
inline constexpr size_t kMaxRevocationListBytes = 56 + 8 * kMaxRevokedSerials + 64;
// Published files larger than these are refused unread.
inline constexpr size_t kMaxRootRotationFileBytes = 4096;
inline constexpr size_t kMaxRevocationFileBytes = 64 * 1024;
// A chain longer than this is followed over several fetches.
inline constexpr int kMaxRootStepsPerFetch = 16;

struct ReleaseKeyCertificate {
  std::string RootKey;     // the root that certified the key
  std::string ReleaseKey;  // the certified key
  uint64_t Serial = 0;     // what a revocation list names it by
  int64_t ValidFrom = 0;   // seconds since 1970-01-01T00:00:00Z
  int64_t ValidUntil = 0;  // the first second it is no longer valid
  std::string Signature;   // the root's, over the bytes before it
};

struct RevocationList {
  std::string RootKey;
  uint64_t Number = 0;
  std::vector<uint64_t> Serials;  // strictly ascending
  std::string Signature;

  bool Revokes(uint64_t serial) const;
};

struct RootRotation {
  uint32_t Number = 0;  // the new root's place in the chain, 2 or more
  std::string OldRoot;
  std::string NewRoot;
  std::string OldSignature;  // both over the bytes before the first signature
  std::string NewSignature;
};

// The bytes each statement's signatures cover, and the whole statement.
std::string CertificateSignedBytes(const ReleaseKeyCertificate& c);
std::string EncodeCertificate(const ReleaseKeyCertificate& c);
std::string RevocationListSignedBytes(const RevocationList& l);
std::string EncodeRevocationList(const RevocationList& l);
std::string RootRotationSignedBytes(const RootRotation& r);
std::string EncodeRootRotation(const RootRotation& r);

// The layouts read back: the size, magic, version and (for a list) the
// order of the serials are checked, the signatures are not. Errors say what
// is malformed.
Result<ReleaseKeyCertificate> ParseCertificate(std::string_view bytes);
Result<RevocationList> ParseRevocationList(std::string_view bytes);
Result<RootRotation> ParseRootRotation(std::string_view bytes);

// Statements signed with PEM private keys, for the release tool. Serials of
// a list are sorted and made unique.
Result<ReleaseKeyCertificate> IssueCertificate(std::string_view rootPEM,
                                               std::string_view releaseKey, uint64_t serial,
                                               int64_t validFrom, int64_t validUntil);
Result<RevocationList> IssueRevocationList(std::string_view rootPEM, uint64_t number,
                                           std::vector<uint64_t> serials);
Result<RootRotation> IssueRootRotation(std::string_view oldRootPEM, std::string_view newRootPEM,
                                       uint32_t number);

// The published text form: base64 and a line feed; read back with white
// space and line breaks allowed anywhere.
std::string EncodeStatementText(std::string_view bytes);
Result<std::string> DecodeStatementText(std::string_view text);

// The step from root number root.Number - 1 with key `root` to r's new root:
// r must name that root as its old one, have the next number, and carry both
// roots' valid signatures.
Result<void> VerifyRootRotation(const RootRotation& r, std::string_view root, uint32_t number);

// A list the root signed. Errors: "signed by another root key (%s, not %s)",
// "does not verify with the root key".
Result<void> VerifyRevocationList(const RevocationList& l, std::string_view root);

// Whether the list next replaces the one held: when none is held, when the
// held one is of another root key, or when next is numbered higher.
bool Supersedes(const std::optional<RevocationList>& held, const RevocationList& next);

// A revocation list in its published text form, read and verified against
// root; the errors are those of DecodeStatementText, ParseRevocationList and
// VerifyRevocationList, unwrapped.
Result<RevocationList> ReadRevocationListText(std::string_view text, std::string_view root);

// The manifest's signature file: the signature in base64 (white space and
// line breaks allowed), and optionally, on a line of its own after it,
// "certificate " and the release key's certificate in base64.
struct SignatureFile {
  std::string Signature;  // 64 raw bytes
  std::optional<ReleaseKeyCertificate> Certificate;
};
inline constexpr std::string_view kCertificateMarker = "certificate ";
std::string EncodeSignatureFile(std::string_view signature,
                                const std::optional<ReleaseKeyCertificate>& cert);
Result<SignatureFile> ParseSignatureFile(std::string_view text);

// Whether the manifest bytes `body` carry a valid signature under `root` (the
// newest root this launcher reached) at `now` (seconds since 1970): made by
// the root itself, or by a release key whose certificate the root signed,
// whose validity covers now (a certificate valid from up to 24 hours ahead
// passes, as clocks drift) and whose serial `revoked` (when given) does not
// name. The errors name what failed: "does not verify with the root key (no
// release key certificate came with it)", "release key certificate expired at
// %s", "release key certificate is not valid before %s", "release key
// certificate was issued by another root key (%s, not %s)", "release key
// certificate does not verify with the root key", "release key (certificate
// serial %d) is revoked by revocation list %d", "does not verify with the
// certified release key (certificate serial %d)", and the reader's.
Result<void> VerifyManifestSignature(std::string_view root, const RevocationList* revoked,
                                     std::string_view body, std::string_view signatureFile,
                                     int64_t now);

// Times of statements in messages: RFC 3339 in UTC, whole seconds.
std::string FormatStatementTime(int64_t seconds);

}  // namespace dh
