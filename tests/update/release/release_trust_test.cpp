// The root's statements (release key certificates, revocation lists, root
// rotations) and the signature check that uses them, on their own.
#include "update/release/release_trust.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "support/test_util.h"
#include "update/release/release_signature.h"

namespace dh {
namespace {

using test::ReadFileOrEmpty;

const std::string kRootPEM = ReadFileOrEmpty(DH_TEST_RELEASE_KEY_FILE);
constexpr int64_t kNow = 1800000000;  // 2027-01-15T08:00:00Z

std::string rawKey(const std::string& pem) {
  auto k = ReleasePublicKey(pem);
  EXPECT_TRUE(k) << k.error().Message();
  return k ? *k : std::string();
}

ReleaseKeyPair newKey() {
  auto k = GenerateReleaseKey();
  EXPECT_TRUE(k) << k.error().Message();
  return k ? *k : ReleaseKeyPair{};
}

ReleaseKeyCertificate certify(const std::string& rootPEM, const std::string& keyPEM,
                              uint64_t serial, int64_t from, int64_t until) {
  auto c = IssueCertificate(rootPEM, rawKey(keyPEM), serial, from, until);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : ReleaseKeyCertificate{};
}

std::string signatureFile(const std::string& pem, std::string_view body,
                          const std::optional<ReleaseKeyCertificate>& cert = {}) {
  auto sig = SignEd25519(pem, body);
  EXPECT_TRUE(sig) << sig.error().Message();
  return EncodeSignatureFile(sig ? *sig : std::string(), cert);
}

TEST(ReleaseTrust, StatementsHaveTheirFixedLayoutAndReadBackExactly) {
  const ReleaseKeyPair release = newKey();
  const ReleaseKeyCertificate cert = certify(kRootPEM, release.PrivateKeyPEM, 7, kNow, kNow + 60);
  const std::string certBytes = EncodeCertificate(cert);
  ASSERT_EQ(certBytes.size(), kCertificateBytes);
  EXPECT_EQ(certBytes.substr(0, 12), std::string("DHRLSCRT\x01\0\0\0", 12));
  EXPECT_EQ(certBytes.substr(12, 32), rawKey(kRootPEM));
  EXPECT_EQ(certBytes.substr(44, 32), rawKey(release.PrivateKeyPEM));
  EXPECT_EQ(certBytes.substr(76, 8), std::string("\x07\0\0\0\0\0\0\0", 8));
  auto certBack = ParseCertificate(certBytes);
  ASSERT_TRUE(certBack) << certBack.error().Message();
  EXPECT_EQ(EncodeCertificate(*certBack), certBytes);
  EXPECT_EQ(certBack->ValidUntil, kNow + 60);

  auto list = IssueRevocationList(kRootPEM, 3, {9, 2, 9, 5});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Serials, (std::vector<uint64_t>{2, 5, 9}));  // sorted, once each
  const std::string listBytes = EncodeRevocationList(*list);
  EXPECT_EQ(listBytes.size(), 56u + 3 * 8 + 64);
  auto listBack = ParseRevocationList(listBytes);
  ASSERT_TRUE(listBack) << listBack.error().Message();
  EXPECT_EQ(EncodeRevocationList(*listBack), listBytes);
  EXPECT_TRUE(listBack->Revokes(5));
  EXPECT_FALSE(listBack->Revokes(6));
  EXPECT_TRUE(VerifyRevocationList(*listBack, rawKey(kRootPEM)));

  const ReleaseKeyPair next = newKey();
  auto rotation = IssueRootRotation(kRootPEM, next.PrivateKeyPEM, 2);
  ASSERT_TRUE(rotation) << rotation.error().Message();
  const std::string rotationBytes = EncodeRootRotation(*rotation);
  ASSERT_EQ(rotationBytes.size(), kRootRotationBytes);
  auto rotationBack = ParseRootRotation(rotationBytes);
  ASSERT_TRUE(rotationBack) << rotationBack.error().Message();
  EXPECT_EQ(EncodeRootRotation(*rotationBack), rotationBytes);
  EXPECT_TRUE(VerifyRootRotation(*rotationBack, rawKey(kRootPEM), 2));

  // The published text is base64 and a line feed; wrapped text reads too.
  const std::string text = EncodeStatementText(rotationBytes);
  EXPECT_EQ(text.back(), '\n');
  std::string wrapped = text;
  wrapped.insert(64, "\n");
  auto decoded = DecodeStatementText(wrapped);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, rotationBytes);
}

TEST(ReleaseTrust, MalformedStatementsAreRefused) {
  const ReleaseKeyPair release = newKey();
  const std::string cert =
      EncodeCertificate(certify(kRootPEM, release.PrivateKeyPEM, 1, kNow, kNow + 60));
  auto list = IssueRevocationList(kRootPEM, 1, {4, 8});
  ASSERT_TRUE(list);
  const std::string listBytes = EncodeRevocationList(*list);
  std::string unordered = listBytes;
  std::swap_ranges(unordered.begin() + 56, unordered.begin() + 64, unordered.begin() + 64);
  std::string wrongCount = listBytes;
  wrongCount[52] = 3;
  std::string badVersion = cert;
  badVersion[8] = 2;
  std::string emptyValidity = cert;
  emptyValidity.replace(92, 8, cert.substr(84, 8));
  auto rotation = IssueRootRotation(kRootPEM, newKey().PrivateKeyPEM, 2);
  ASSERT_TRUE(rotation);
  std::string numberOne = EncodeRootRotation(*rotation);
  numberOne[12] = 1;

  auto certError = [](std::string_view b) {
    auto r = ParseCertificate(b);
    return r ? std::string() : r.error().Message();
  };
  auto listError = [](std::string_view b) {
    auto r = ParseRevocationList(b);
    return r ? std::string() : r.error().Message();
  };
  auto rotationError = [](std::string_view b) {
    auto r = ParseRootRotation(b);
    return r ? std::string() : r.error().Message();
  };
  EXPECT_EQ(certError(cert.substr(1)), "a release key certificate has 164 bytes, got 163");
  EXPECT_EQ(certError(listBytes + std::string(28, '\0')), "not a release key certificate");
  EXPECT_EQ(certError(badVersion), "unsupported release key certificate version 2");
  EXPECT_EQ(certError(emptyValidity), "release key certificate has an empty validity");
  EXPECT_EQ(listError(unordered), "revocation list serials are not in ascending order");
  EXPECT_EQ(listError(wrongCount), "revocation list of 3 serials has 136 bytes");
  EXPECT_EQ(listError(std::string(kMaxRevocationListBytes + 1, 'x')),
            "a revocation list has 120 to 32888 bytes, got 32889");
  EXPECT_EQ(rotationError(numberOne), "root rotation number 1 below 2");
  EXPECT_EQ(rotationError(cert), "a root rotation has 208 bytes, got 164");
}

TEST(ReleaseTrust, AManifestSignatureVerifiesUnderTheRootOrACertifiedKeyOnly) {
  const std::string root = rawKey(kRootPEM);
  const ReleaseKeyPair release = newKey();
  const ReleaseKeyPair otherRoot = newKey();
  const std::string body = "{\"the\":\"manifest\"}";
  const ReleaseKeyCertificate good =
      certify(kRootPEM, release.PrivateKeyPEM, 7, kNow - 3600, kNow + 3600);
  ReleaseKeyCertificate forged = good;
  forged.ValidUntil += 86400 * 365;  // the root's signature no longer covers it
  auto revoking = IssueRevocationList(kRootPEM, 4, {7});
  auto notRevoking = IssueRevocationList(kRootPEM, 5, {8});
  ASSERT_TRUE(revoking && notRevoking);
  const std::string rootHex = HexEncode(reinterpret_cast<const unsigned char*>(root.data()), 32);
  const std::string otherHex = ReleasePublicKeyHex(otherRoot.PrivateKeyPEM).value_or("?");

  struct Case {
    const char* name;
    std::string sigFile;
    const RevocationList* revoked;
    std::string want;  // empty: verifies
  } cases[] = {
      {"signed by the root", signatureFile(kRootPEM, body), nullptr, ""},
      {"signed by a certified release key", signatureFile(release.PrivateKeyPEM, body, good),
       &*notRevoking, ""},
      {"a release key without its certificate", signatureFile(release.PrivateKeyPEM, body), nullptr,
       "does not verify with the root key (no release key certificate came with it)"},
      {"expired certificate",
       signatureFile(release.PrivateKeyPEM, body,
                     certify(kRootPEM, release.PrivateKeyPEM, 7, kNow - 7200, kNow)),
       nullptr, "release key certificate expired at 2027-01-15T08:00:00Z"},
      {"certificate valid from more than a day ahead",
       signatureFile(release.PrivateKeyPEM, body,
                     certify(kRootPEM, release.PrivateKeyPEM, 7, kNow + 90000, kNow + 99000)),
       nullptr, "release key certificate is not valid before 2027-01-16T09:00:00Z"},
      {"certificate valid from beyond the clock's range",
       signatureFile(release.PrivateKeyPEM, body,
                     certify(kRootPEM, release.PrivateKeyPEM, 7, INT64_MAX - 1, INT64_MAX)),
       nullptr,
       "release key certificate is not valid before 9223372036854775806 seconds after "
       "1970-01-01T00:00:00Z"},
      {"certificate valid from an hour ahead",
       signatureFile(release.PrivateKeyPEM, body,
                     certify(kRootPEM, release.PrivateKeyPEM, 7, kNow + 3600, kNow + 9000)),
       nullptr, ""},
      {"forged certificate", signatureFile(release.PrivateKeyPEM, body, forged), nullptr,
       "release key certificate does not verify with the root key"},
      {"certificate of another root",
       signatureFile(
           release.PrivateKeyPEM, body,
           certify(otherRoot.PrivateKeyPEM, release.PrivateKeyPEM, 7, kNow - 60, kNow + 60)),
       nullptr,
       "release key certificate was issued by another root key (" + otherHex + ", not " + rootHex +
           ")"},
      {"revoked release key", signatureFile(release.PrivateKeyPEM, body, good), &*revoking,
       "release key (certificate serial 7) is revoked by revocation list 4"},
      {"a certificate for another key than the one that signed",
       signatureFile(otherRoot.PrivateKeyPEM, body, good), nullptr,
       "does not verify with the certified release key (certificate serial 7)"},
      {"certificate not base64", EncodeBase64(std::string(64, 's')) + "\ncertificate ???\n",
       nullptr, "release key certificate: not base64: *"},
      {"certificate cut short",
       EncodeBase64(std::string(64, 's')) + "\ncertificate " +
           EncodeBase64(EncodeCertificate(good).substr(0, 100)) + "\n",
       nullptr, "release key certificate: a release key certificate has 164 bytes, got 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyManifestSignature(root, c.revoked, body, c.sigFile, kNow);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else if (c.want.back() == '*') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u)
          << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // The old signature file, a signature alone, still reads (wrapped too).
  std::string wrapped = signatureFile(kRootPEM, body);
  wrapped.insert(40, "\n  ");
  EXPECT_TRUE(VerifyManifestSignature(root, nullptr, body, wrapped, kNow));
}

TEST(ReleaseTrust, ARotationMustComeFromTheCurrentRootInOrderSignedByBoth) {
  const std::string root = rawKey(kRootPEM);
  const ReleaseKeyPair next = newKey();
  const ReleaseKeyPair stranger = newKey();
  auto good = IssueRootRotation(kRootPEM, next.PrivateKeyPEM, 2);
  auto fromStranger = IssueRootRotation(stranger.PrivateKeyPEM, next.PrivateKeyPEM, 2);
  ASSERT_TRUE(good && fromStranger);
  RootRotation onlyOld = *good;
  onlyOld.NewSignature = good->OldSignature;
  RootRotation retargeted = *good;
  retargeted.NewRoot = rawKey(stranger.PrivateKeyPEM);

  struct Case {
    const char* name;
    RootRotation rotation;
    uint32_t number;
    std::string want;  // prefix of the error; empty: verifies
  } cases[] = {
      {"the next step", *good, 2, ""},
      {"out of order", *good, 3, "names root 2 where root 3 comes next"},
      {"from another root", *fromStranger, 2, "hands over from root key "},
      {"without the new root's signature", onlyOld, 2, "does not verify with the new root key"},
      {"the new key changed after signing", retargeted, 2, "does not verify with the old root key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyRootRotation(c.rotation, root, c.number);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace dh
