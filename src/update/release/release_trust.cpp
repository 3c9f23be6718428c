/*
 * Encodes, parses, issues and verifies the binary statements by which a root key vouches for
 * release keys, revokes them and hands over to a new root. Each statement is a fixed little-endian
 * layout opened by a magic and a version, and its signatures cover the bytes that the matching
 * SignedBytes function builds. The Issue functions fill in a statement and sign those bytes; the
 * verifying functions rebuild them from the parsed fields. Parsing checks form alone, so a parsed
 * statement proves nothing until it is verified. VerifyManifestSignature joins the parts, going
 * from root to certificate to manifest body.
 */
#include "update/release/release_trust.h"

#include <algorithm>
#include <chrono>

#include "base/base64.h"
#include "base/json_write.h"
#include "base/text.h"
#include "update/release/release_signature.h"

namespace dh {
namespace {

// Each magic is 8 bytes long, so the version sits at offset 8 and the fields begin at 12 in all
// three layouts. Because the magic is part of the signed bytes, a signature made for one kind of
// statement cannot serve for another.
constexpr std::string_view kCertificateMagic = "DHRLSCRT";
constexpr std::string_view kRevocationMagic = "DHREVOKE";
constexpr std::string_view kRotationMagic = "DHROOTRT";
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kKey = kReleasePublicKeyBytes;
constexpr size_t kSig = kReleaseSignatureBytes;
// 8 + 4 + 32 + 8 + 4 = 56; the serials start at this offset.
constexpr size_t kRevocationHead = 56;  // magic, version, root, number, count

// Appends the lowest `bytes` bytes of v, least significant first: v = 258 with bytes = 4 gives 02
// 01 00 00. Higher bytes are dropped, so v must fit.
void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Reads back what putLE wrote, starting from the most significant byte. It does no bounds check:
// callers establish the size first. The cast to unsigned char keeps a byte of 0x80 or more from
// being sign-extended over the bits already gathered.
uint64_t getLE(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(in[at + i]);
  return v;
}

// The magic and version every statement starts with.
Result<void> checkHead(std::string_view bytes, std::string_view magic, std::string_view what) {
  // A text shorter than the magic fails this comparison, but the version read below needs four
  // bytes more, which the callers' size checks guarantee.
  if (bytes.substr(0, magic.size()) != magic) return Fail("not a " + std::string(what));
  const uint64_t version = getLE(bytes, magic.size(), 4);
  if (version != kFormatVersion) {
    return Fail("unsupported " + std::string(what) + " version " + std::to_string(version));
  }
  return Ok();
}

// Must come before the fixed offsets are read; after an exact match, every field of a fixed-size
// statement lies inside the input.
Result<void> checkSize(std::string_view bytes, size_t want, std::string_view what) {
  if (bytes.size() != want) {
    return Fail("a " + std::string(what) + " has " + std::to_string(want) + " bytes, got " +
                std::to_string(bytes.size()));
  }
  return Ok();
}

}  // namespace

// The binary search needs Serials in ascending order. ParseRevocationList refuses any other order
// and IssueRevocationList sorts; a list filled by hand must keep the same rule.
bool RevocationList::Revokes(uint64_t serial) const {
  return std::binary_search(Serials.begin(), Serials.end(), serial);
}

std::string FormatStatementTime(int64_t seconds) {
  // Only what the clock's time point holds (some 292 years either side of
  // 1970 in nanoseconds); a statement may name any second.
  using Clock = std::chrono::system_clock;
  // The cast drops the fraction and one more second is taken off, so converting back to the
  // clock's finer unit cannot overflow. With a nanosecond clock kLast is 9223372035; seconds
  // beyond it on either side are printed as a plain count.
  constexpr int64_t kLast =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  if (seconds < -kLast || seconds > kLast) {
    return std::to_string(seconds) + " seconds after 1970-01-01T00:00:00Z";
  }
  return FormatRFC3339WholeSeconds(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds))));
}

// Layout: magic at 0, version at 8, root key at 12, release key at 44, serial at 76, the two times
// at 84 and 92, 100 bytes in all. ParseCertificate reads these same offsets, so the two must
// change together. The keys are appended without a length, so each must be exactly 32 raw bytes.
// Negative times survive the cast to unsigned and back.
std::string CertificateSignedBytes(const ReleaseKeyCertificate& c) {
  std::string out(kCertificateMagic);
  putLE(out, kFormatVersion, 4);
  out += c.RootKey;
  out += c.ReleaseKey;
  putLE(out, c.Serial, 8);
  putLE(out, static_cast<uint64_t>(c.ValidFrom), 8);
  putLE(out, static_cast<uint64_t>(c.ValidUntil), 8);
  return out;
}

std::string EncodeCertificate(const ReleaseKeyCertificate& c) {
  return CertificateSignedBytes(c) + c.Signature;
}

// Checks form and field values, not the signature; VerifyManifestSignature does that.
Result<ReleaseKeyCertificate> ParseCertificate(std::string_view b) {
  if (auto r = checkSize(b, kCertificateBytes, "release key certificate"); !r) {
    return Fail(r.error());
  }
  if (auto r = checkHead(b, kCertificateMagic, "release key certificate"); !r) {
    return Fail(r.error());
  }
  ReleaseKeyCertificate c;
  c.RootKey = b.substr(12, kKey);
  c.ReleaseKey = b.substr(44, kKey);
  c.Serial = getLE(b, 76, 8);
  c.ValidFrom = static_cast<int64_t>(getLE(b, 84, 8));
  c.ValidUntil = static_cast<int64_t>(getLE(b, 92, 8));
  c.Signature = b.substr(100, kSig);
  // ValidUntil is itself outside the validity, so equal times would leave no second in which the
  // certificate holds.
  if (c.ValidUntil <= c.ValidFrom) return Fail("release key certificate has an empty validity");
  return c;
}

// Writes the serials in the order they are held, without sorting, so the caller's order becomes
// part of what is signed.
std::string RevocationListSignedBytes(const RevocationList& l) {
  std::string out(kRevocationMagic);
  putLE(out, kFormatVersion, 4);
  out += l.RootKey;
  putLE(out, l.Number, 8);
  putLE(out, l.Serials.size(), 4);
  for (uint64_t s : l.Serials) putLE(out, s, 8);
  return out;
}

std::string EncodeRevocationList(const RevocationList& l) {
  return RevocationListSignedBytes(l) + l.Signature;
}

// The length varies with the count: an empty list takes 56 + 64 = 120 bytes, one of two serials 56
// + 16 + 64 = 136. The lower limit makes the fixed head readable before the count is known.
Result<RevocationList> ParseRevocationList(std::string_view b) {
  if (b.size() < kRevocationHead + kSig || b.size() > kMaxRevocationListBytes) {
    return Fail("a revocation list has " + std::to_string(kRevocationHead + kSig) + " to " +
                std::to_string(kMaxRevocationListBytes) + " bytes, got " +
                std::to_string(b.size()));
  }
  if (auto r = checkHead(b, kRevocationMagic, "revocation list"); !r) return Fail(r.error());
  RevocationList l;
  l.RootKey = b.substr(12, kKey);
  l.Number = getLE(b, 44, 8);
  const uint64_t count = getLE(b, 52, 4);
  // The count comes from the input, so it is limited and matched against the real length before it
  // drives the loop. Requiring equality also refuses trailing bytes.
  if (count > kMaxRevokedSerials || b.size() != kRevocationHead + 8 * count + kSig) {
    return Fail("revocation list of " + std::to_string(count) + " serials has " +
                std::to_string(b.size()) + " bytes");
  }
  // The comparison is strict, so duplicates fail as well: 3, 7 passes while 3, 7, 7 stops at the
  // third serial. Revokes relies on this order for its binary search.
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t s = getLE(b, kRevocationHead + 8 * i, 8);
    // One order only, so that every list has exactly one encoding.
    if (!l.Serials.empty() && s <= l.Serials.back()) {
      return Fail("revocation list serials are not in ascending order");
    }
    l.Serials.push_back(s);
  }
  l.Signature = b.substr(kRevocationHead + 8 * count, kSig);
  return l;
}

// Layout: magic at 0, version at 8, number at 12, old root at 16, new root at 48, 80 bytes in all.
// The old root's signature follows at 80 and the new root's at 144. Both keys sign these same
// bytes.
std::string RootRotationSignedBytes(const RootRotation& r) {
  std::string out(kRotationMagic);
  putLE(out, kFormatVersion, 4);
  putLE(out, r.Number, 4);
  out += r.OldRoot;
  out += r.NewRoot;
  return out;
}

std::string EncodeRootRotation(const RootRotation& r) {
  return RootRotationSignedBytes(r) + r.OldSignature + r.NewSignature;
}

Result<RootRotation> ParseRootRotation(std::string_view b) {
  if (auto r = checkSize(b, kRootRotationBytes, "root rotation"); !r) return Fail(r.error());
  if (auto r = checkHead(b, kRotationMagic, "root rotation"); !r) return Fail(r.error());
  RootRotation r;
  r.Number = static_cast<uint32_t>(getLE(b, 12, 4));
  r.OldRoot = b.substr(16, kKey);
  r.NewRoot = b.substr(48, kKey);
  r.OldSignature = b.substr(80, kSig);
  r.NewSignature = b.substr(144, kSig);
  // The built-in root counts as number 1, so the first handover leads to root 2.
  if (r.Number < 2) return Fail("root rotation number " + std::to_string(r.Number) + " below 2");
  return r;
}

// The root's public key is derived from the private key rather than passed in, so the certificate
// cannot name a root other than its signer. The signature is made while c.Signature is still
// empty, which is harmless because the signed bytes leave it out.
Result<ReleaseKeyCertificate> IssueCertificate(std::string_view rootPEM,
                                               std::string_view releaseKey, uint64_t serial,
                                               int64_t validFrom, int64_t validUntil) {
  if (validUntil <= validFrom) return Fail("the certificate's validity ends before it begins");
  auto root = ReleasePublicKey(rootPEM);
  if (!root) return Fail(root.error());
  ReleaseKeyCertificate c{*root, std::string(releaseKey), serial, validFrom, validUntil, {}};
  auto sig = SignEd25519(rootPEM, CertificateSignedBytes(c));
  if (!sig) return Fail(sig.error());
  c.Signature = std::move(*sig);
  return c;
}

// Sorting first brings equal serials together for unique to drop: 7, 3, 7 becomes 3, 7. The limit
// is applied afterwards, so duplicates do not count towards it, and the result has the strict
// order ParseRevocationList demands.
Result<RevocationList> IssueRevocationList(std::string_view rootPEM, uint64_t number,
                                           std::vector<uint64_t> serials) {
  std::sort(serials.begin(), serials.end());
  serials.erase(std::unique(serials.begin(), serials.end()), serials.end());
  if (serials.size() > kMaxRevokedSerials) {
    return Fail("a revocation list holds at most " + std::to_string(kMaxRevokedSerials) +
                " serials");
  }
  auto root = ReleasePublicKey(rootPEM);
  if (!root) return Fail(root.error());
  RevocationList l{*root, number, std::move(serials), {}};
  auto sig = SignEd25519(rootPEM, RevocationListSignedBytes(l));
  if (!sig) return Fail(sig.error());
  l.Signature = std::move(*sig);
  return l;
}

// Needs both private keys. The old root's signature authorises the handover, and the new root's
// shows that the new private key exists and agreed to this very number and pair of keys.
Result<RootRotation> IssueRootRotation(std::string_view oldRootPEM, std::string_view newRootPEM,
                                       uint32_t number) {
  if (number < 2) return Fail("the first rotation is number 2 (the built-in root is 1)");
  auto oldRoot = ReleasePublicKey(oldRootPEM);
  if (!oldRoot) return Fail(oldRoot.error());
  auto newRoot = ReleasePublicKey(newRootPEM);
  if (!newRoot) return Fail(newRoot.error());
  // A handover to the same key would raise the root number without replacing anything.
  if (*oldRoot == *newRoot) return Fail("the new root key is the old one");
  RootRotation r{number, *oldRoot, *newRoot, {}, {}};
  const std::string signedBytes = RootRotationSignedBytes(r);
  auto oldSig = SignEd25519(oldRootPEM, signedBytes);
  if (!oldSig) return Fail(oldSig.error());
  auto newSig = SignEd25519(newRootPEM, signedBytes);
  if (!newSig) return Fail(newSig.error());
  r.OldSignature = std::move(*oldSig);
  r.NewSignature = std::move(*newSig);
  return r;
}

// The text form of a statement is one line of base64; DecodeStatementText reverses it.
std::string EncodeStatementText(std::string_view bytes) { return EncodeBase64(bytes) + "\n"; }

Result<std::string> DecodeStatementText(std::string_view text) {
  auto bytes = DecodeBase64(text);
  if (!bytes) return Fail(Error::Wrap("not base64", bytes.error()));
  return bytes;
}

// Checks one link of the chain: root is the key trusted now and number the one after its own.
// Holding root 2, a caller passes 3, so a rotation numbered 4 is refused, which stops links from
// being skipped or replayed. To walk a longer chain, call it once per link and take NewRoot as the
// next root only after success.
Result<void> VerifyRootRotation(const RootRotation& r, std::string_view root, uint32_t number) {
  if (r.Number != number) {
    return Fail("names root " + std::to_string(r.Number) + " where root " + std::to_string(number) +
                " comes next");
  }
  // This comparison ties the link to the trusted key; without it, the signature check below would
  // merely show that the statement agrees with the key it names itself.
  if (r.OldRoot != root) {
    return Fail("hands over from root key " + HexEncode(r.OldRoot) + ", not from " +
                HexEncode(root));
  }
  const std::string signedBytes = RootRotationSignedBytes(r);
  if (!VerifyEd25519(r.OldRoot, signedBytes, r.OldSignature)) {
    return Fail("does not verify with the old root key");
  }
  if (!VerifyEd25519(r.NewRoot, signedBytes, r.NewSignature)) {
    return Fail("does not verify with the new root key");
  }
  return Ok();
}

// Numbers are compared within one root only. With the same root, number 6 replaces 5 but another 5
// does not; under a different root next wins whatever its number. The function cannot tell which
// root is newer, so callers must settle that first, as RecordReleaseTrust does.
bool Supersedes(const std::optional<RevocationList>& held, const RevocationList& next) {
  return !held || held->RootKey != next.RootKey || next.Number > held->Number;
}

// Runs decoding, parsing and verification in that order and returns the list only when all three
// succeed.
Result<RevocationList> ReadRevocationListText(std::string_view text, std::string_view root) {
  auto bytes = DecodeStatementText(text);
  if (!bytes) return Fail(bytes.error());
  auto list = ParseRevocationList(*bytes);
  if (!list) return Fail(list.error());
  if (auto r = VerifyRevocationList(*list, root); !r) return Fail(r.error());
  return list;
}

// Verifies against the list encoded anew from its fields, not the bytes received. That works
// because the parser accepts a single encoding per list, so both are identical.
Result<void> VerifyRevocationList(const RevocationList& l, std::string_view root) {
  if (l.RootKey != root) {
    return Fail("signed by another root key (" + HexEncode(l.RootKey) + ", not " + HexEncode(root) +
                ")");
  }
  if (!VerifyEd25519(root, RevocationListSignedBytes(l), l.Signature)) {
    return Fail("does not verify with the root key");
  }
  return Ok();
}

// Writes the signature on the first line and, when there is a certificate, the marker and the
// certificate on a second. Without one the result is the same text SignRelease makes.
std::string EncodeSignatureFile(std::string_view signature,
                                const std::optional<ReleaseKeyCertificate>& cert) {
  std::string out = EncodeBase64(signature) + "\n";
  if (cert) out += std::string(kCertificateMarker) + EncodeBase64(EncodeCertificate(*cert)) + "\n";
  return out;
}

Result<SignatureFile> ParseSignatureFile(std::string_view text) {
  SignatureFile f;
  std::string_view sigText = text;
  // The certificate's line: the marker at the start of a line.
  size_t at = text.starts_with(kCertificateMarker) ? 0 : std::string_view::npos;
  if (at == std::string_view::npos) {
    // Searching with the line feed in front ignores a marker in the middle of a line; adding 1
    // then moves from the line feed to the marker itself.
    const size_t nl = text.find("\n" + std::string(kCertificateMarker));
    if (nl != std::string_view::npos) at = nl + 1;
  }
  if (at != std::string_view::npos) {
    sigText = text.substr(0, at);
    auto certBytes = DecodeBase64(text.substr(at + kCertificateMarker.size()));
    if (!certBytes) {
      return Fail(Error::Wrap("release key certificate: not base64", certBytes.error()));
    }
    auto cert = ParseCertificate(*certBytes);
    if (!cert) return Fail(Error::Wrap("release key certificate", cert.error()));
    f.Certificate = std::move(*cert);
  }
  auto sig = DecodeBase64(sigText);
  if (!sig) return Fail(Error::Wrap("not base64", sig.error()));
  if (sig->size() != kSig) {
    return Fail("expected a " + std::to_string(kSig) + "-byte Ed25519 signature, got " +
                std::to_string(sig->size()) + " bytes");
  }
  f.Signature = std::move(*sig);
  return f;
}

// Accepts a body signed either by the root directly or by a release key that the root has
// certified. The time now is in seconds since 1970, like the certificate's times. A null revoked
// means that no serial is looked up; a list that is given is used as it stands, without checking
// its signature here.
Result<void> VerifyManifestSignature(std::string_view root, const RevocationList* revoked,
                                     std::string_view body, std::string_view signatureFile,
                                     int64_t now) {
  auto file = ParseSignatureFile(signatureFile);
  if (!file) return Fail(file.error());
  if (!file->Certificate) {
    if (VerifyEd25519(root, body, file->Signature)) return Ok();
    return Fail("does not verify with the root key (no release key certificate came with it)");
  }
  const ReleaseKeyCertificate& c = *file->Certificate;
  if (c.RootKey != root) {
    return Fail("release key certificate was issued by another root key (" + HexEncode(c.RootKey) +
                ", not " + HexEncode(root) + ")");
  }
  // The dates, the serial and the release key below are just claims until this check passes, so it
  // must stay ahead of them.
  if (!VerifyEd25519(root, CertificateSignedBytes(c), c.Signature)) {
    return Fail("release key certificate does not verify with the root key");
  }
  if (now >= c.ValidUntil) {
    return Fail("release key certificate expired at " + FormatStatementTime(c.ValidUntil));
  }
  constexpr int64_t kAhead = 24 * 3600;
  // A start up to 24 hours ahead is tolerated, the same margin as kMaxPublishedAhead. With now =
  // 1000, a ValidFrom of 87400 is exactly 86400 ahead and passes, while 87401 is refused. The end
  // of the validity has no such margin.
  if (c.ValidFrom > now && c.ValidFrom - now > kAhead) {
    return Fail("release key certificate is not valid before " + FormatStatementTime(c.ValidFrom));
  }
  // Revocation goes by certificate serial, not by key, so another certificate for the same release
  // key under a different serial is unaffected.
  if (revoked && revoked->Revokes(c.Serial)) {
    return Fail("release key (certificate serial " + std::to_string(c.Serial) +
                ") is revoked by revocation list " + std::to_string(revoked->Number));
  }
  // The last link: the body is checked with the certified key, not the root, so a manifest signed
  // by the root itself fails here if a certificate came with it.
  if (!VerifyEd25519(c.ReleaseKey, body, file->Signature)) {
    return Fail("does not verify with the certified release key (certificate serial " +
                std::to_string(c.Serial) + ")");
  }
  return Ok();
}

}  // namespace dh
