#pragma once

#include <string>
#include <vector>

#include "support/test_util.h"

// The openssl command as a peer implementation of Ed25519 signing, for tests
// that check our keys and signatures against it.
namespace dh::test {

// Runs openssl (the first one on PATH, else /usr/bin/openssl) with args.
ProcessOutput OpenSSL(std::vector<std::string> args);

// The raw 32-byte public key of a PEM private key, as openssl derives it, in
// lower-case hex; empty when openssl gives no key. Uses dir for its scratch file.
std::string OpenSSLPublicHex(const TempDir& dir, const std::string& keyFile);

// Whether openssl accepts sigFile (a base64 text file) as KeyFile's signature
// of dataFile. Uses dir for its scratch files.
bool OpenSSLVerifies(const TempDir& dir, const std::string& keyFile, const std::string& dataFile,
                     const std::string& sigFile);

}  // namespace dh::test
