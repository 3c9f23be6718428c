#include "update/release/release_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "support/openssl_peer.h"
#include "support/test_util.h"

namespace dh {
namespace {

using test::OpenSSL;
using test::OpenSSLPublicHex;
using test::ReadFileOrEmpty;
using test::TempDir;
using test::WriteFileOrDie;

const std::string kTestKeyPEM = ReadFileOrEmpty(DH_TEST_RELEASE_KEY_FILE);
const std::string kManifest = "{\"schema_version\":1,\"version\":\"1.0.0\"}\n";

std::string rawKey(const std::string& hex) {
  auto k = ParseReleasePublicKey(hex);
  EXPECT_TRUE(k) << k.error().Message();
  return k ? *k : std::string();
}

TEST(ReleaseSignature, TestKeyMatchesTheBuiltInTestPublicKey) {
  TempDir dir;
  EXPECT_EQ(OpenSSLPublicHex(dir, DH_TEST_RELEASE_KEY_FILE), DH_TEST_RELEASE_PUBLIC_KEY);
  auto hex = ReleasePublicKeyHex(kTestKeyPEM);
  ASSERT_TRUE(hex) << hex.error().Message();
  EXPECT_EQ(*hex, DH_TEST_RELEASE_PUBLIC_KEY);
}

TEST(ReleaseSignature, OurSignaturesVerifyWithOpenSSL) {
  TempDir dir;
  auto sig = SignRelease(kTestKeyPEM, kManifest);
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(sig->back(), '\n');
  EXPECT_EQ(sig->size(), 89u);  // 88 base64 characters of 64 bytes, and a line feed
  auto raw = DecodeBase64(*sig);
  ASSERT_TRUE(raw);
  WriteFileOrDie(dir / "manifest.json", kManifest);
  WriteFileOrDie(dir / "sig.bin", *raw);
  auto pub = OpenSSL({"pkey", "-in", DH_TEST_RELEASE_KEY_FILE, "-pubout", "-out", dir / "pub.pem"});
  ASSERT_EQ(pub.ExitCode, 0) << pub.Err;
  auto verify = OpenSSL({"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", dir / "pub.pem",
                         "-sigfile", dir / "sig.bin", "-in", dir / "manifest.json"});
  EXPECT_EQ(verify.ExitCode, 0) << verify.Out << verify.Err;
  // Ed25519 is deterministic: the same key and message give the same bytes.
  EXPECT_EQ(*SignRelease(kTestKeyPEM, kManifest), *sig);
}

TEST(ReleaseSignature, OpenSSLSignaturesVerify) {
  TempDir dir;
  ASSERT_EQ(OpenSSL({"genpkey", "-algorithm", "ed25519", "-out", dir / "key.pem"}).ExitCode, 0);
  WriteFileOrDie(dir / "manifest.json", kManifest);
  auto sign = OpenSSL({"pkeyutl", "-sign", "-rawin", "-inkey", dir / "key.pem", "-in",
                       dir / "manifest.json", "-out", dir / "sig.bin"});
  ASSERT_EQ(sign.ExitCode, 0) << sign.Err;
  // openssl's own base64 wraps at 64 columns; the reader takes it as it is.
  auto b64 = OpenSSL({"base64", "-in", dir / "sig.bin"});
  ASSERT_EQ(b64.ExitCode, 0) << b64.Err;
  ASSERT_NE(b64.Out.find('\n'), b64.Out.size() - 1) << "expected a wrapped text";

  const std::string key = rawKey(OpenSSLPublicHex(dir, dir / "key.pem"));
  auto r = VerifyReleaseSignature(key, kManifest, b64.Out);
  EXPECT_TRUE(r) << r.error().Message();
  // And our reading of openssl's key file signs exactly as openssl does.
  auto ours = SignRelease(ReadFileOrEmpty(dir / "key.pem"), kManifest);
  ASSERT_TRUE(ours);
  EXPECT_EQ(*DecodeBase64(*ours), ReadFileOrEmpty(dir / "sig.bin"));
}

TEST(ReleaseSignature, RefusesEverythingButTheSignatureOfTheseBytes) {
  const std::string key = rawKey(DH_TEST_RELEASE_PUBLIC_KEY);
  const std::string good = *SignRelease(kTestKeyPEM, kManifest);
  auto other = GenerateReleaseKey();
  ASSERT_TRUE(other) << other.error().Message();
  std::string changed = kManifest;
  changed[changed.find("1.0.0")] = '2';
  std::string flipped = *DecodeBase64(good);
  flipped[10] = static_cast<char>(flipped[10] ^ 1);

  struct Case {
    const char* name;
    std::string data, sig, want;
  } cases[] = {
      {"one byte of the manifest changed", changed, good, "does not verify with the release key"},
      {"manifest with a byte appended", kManifest + " ", good,
       "does not verify with the release key"},
      {"signature of another key", kManifest, *SignRelease(other->PrivateKeyPEM, kManifest),
       "does not verify with the release key"},
      {"one bit of the signature flipped", kManifest, EncodeBase64(flipped),
       "does not verify with the release key"},
      {"empty file", kManifest, "", "expected a 64-byte Ed25519 signature, got 0 bytes"},
      {"63 bytes", kManifest, EncodeBase64(flipped.substr(0, 63)),
       "expected a 64-byte Ed25519 signature, got 63 bytes"},
      {"65 bytes", kManifest, EncodeBase64(flipped + "x"),
       "expected a 64-byte Ed25519 signature, got 65 bytes"},
      {"raw signature bytes", kManifest, *DecodeBase64(good), "not base64: *"},
      {"hexadecimal text", kManifest, std::string(128, 'a'),
       "expected a 64-byte Ed25519 signature, got 96 bytes"},
      {"an HTML error page", kManifest, "<html>not found</html>", "not base64: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyReleaseSignature(key, c.data, c.sig);
    ASSERT_FALSE(r);
    if (c.want.back() == '*') {
      EXPECT_EQ(r.error().Message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u)
          << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  EXPECT_TRUE(VerifyReleaseSignature(key, kManifest, good));
}

TEST(ReleaseSignature, PublicKeyText) {
  EXPECT_EQ(rawKey(std::string(64, 'A')), std::string(32, '\xaa'));
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "expected 64 hexadecimal digits, got 0 characters"},
      {std::string(63, 'a'), "expected 64 hexadecimal digits, got 63 characters"},
      {std::string(64, 'a') + "\n", "expected 64 hexadecimal digits, got 65 characters"},
      {std::string(63, 'a') + "g", "non-hexadecimal character in the public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = ParseReleasePublicKey(c.text);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Message(), c.want);
  }
}

TEST(ReleaseSignature, PrivateKeyFilesOfOtherKindsAreRefusedWithoutPrompting) {
  TempDir dir;
  ASSERT_EQ(OpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                     dir / "ec.pem"})
                .ExitCode,
            0);
  ASSERT_EQ(OpenSSL({"genpkey", "-algorithm", "ed25519", "-aes-128-cbc", "-pass", "pass:secret",
                     "-out", dir / "encrypted.pem"})
                .ExitCode,
            0);
  struct Case {
    const char* name;
    std::string pem, want;
  } cases[] = {
      {"an EC key", ReadFileOrEmpty(dir / "ec.pem"), "read private key: not an Ed25519 key"},
      {"an encrypted key", ReadFileOrEmpty(dir / "encrypted.pem"), "read private key (*"},
      {"a public key", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n",
       "read private key (*"},
      {"empty", "", "read private key (*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SignRelease(c.pem, kManifest);
    ASSERT_FALSE(s);
    const std::string& msg = s.error().Message();
    if (c.want.back() == '*') {
      EXPECT_EQ(msg.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    EXPECT_FALSE(ReleasePublicKeyHex(c.pem));
  }
}

TEST(ReleaseSignature, GeneratedKeysAreFreshAndReadBack) {
  auto a = GenerateReleaseKey();
  auto b = GenerateReleaseKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->PublicKeyHex, b->PublicKeyHex);
  EXPECT_EQ(a->PrivateKeyPEM.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(*ReleasePublicKeyHex(a->PrivateKeyPEM), a->PublicKeyHex);
  auto sig = SignRelease(a->PrivateKeyPEM, kManifest);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(VerifyReleaseSignature(rawKey(a->PublicKeyHex), kManifest, *sig));
}

}  // namespace
}  // namespace dh
