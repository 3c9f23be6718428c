/*
 * Runs the openssl command to derive public keys and check signatures. The two key helpers build
 * argument lists for OpenSSL, which puts the program's path in front, and they leave their scratch
 * files in the folder the caller passes.
 */
#include "support/openssl_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/base64.h"

namespace dh::test {
namespace {

constexpr size_t kPublicKeyBytes = 32;

std::string opensslPath() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // For "/a:/b" start takes the values 0 and 3, then 6, which is past the size of 5 and ends the
  // loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/openssl";
    if (PathExists(candidate)) return candidate;
    start = end + 1;
  }
  return "/usr/bin/openssl";
}

}  // namespace

ProcessOutput OpenSSL(std::vector<std::string> args) {
  args.insert(args.begin(), opensslPath());
  return RunProcess(args);
}

std::string OpenSSLPublicHex(const TempDir& dir, const std::string& keyFile) {
  auto r = OpenSSL({"pkey", "-in", keyFile, "-pubout", "-outform", "DER", "-out", dir / "pub.der"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  const std::string der = ReadFileOrEmpty(dir / "pub.der");
  if (der.size() < kPublicKeyBytes) return "";
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  // An Ed25519 public key in DER ends with its 32 raw bytes, so the header before them is skipped.
  for (unsigned char c : der.substr(der.size() - kPublicKeyBytes)) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

bool OpenSSLVerifies(const TempDir& dir, const std::string& keyFile, const std::string& dataFile,
                     const std::string& sigFile) {
  // pkeyutl takes the signature as raw bytes; text that does not decode counts as not verified.
  auto raw = DecodeBase64(ReadFileOrEmpty(sigFile));
  if (!raw) return false;
  WriteFileOrDie(dir / "sig.bin", *raw);
  auto pub = OpenSSL({"pkey", "-in", keyFile, "-pubout", "-out", dir / "pub.pem"});
  EXPECT_EQ(pub.ExitCode, 0) << pub.Err;
  auto v = OpenSSL({"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", dir / "pub.pem", "-sigfile",
                    dir / "sig.bin", "-in", dataFile});
  return v.ExitCode == 0;
}

}  // namespace dh::test
