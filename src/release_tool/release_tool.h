#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dh::release {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The options of one subcommand, by name without the leading dashes.
using Options = std::map<std::string, std::string>;

// Parses "--name value" and "--name=value" pairs, and bare "--name" for the
// options listed in `flags` (recorded with an empty value; a flag given a
// value with "=" is an error). Every other option takes a value; an option in
// neither list or a missing value is an error (a usage error for the caller).
// Other arguments are collected in `positional` when it is given and are an
// error otherwise. A repeated option keeps its last value.
Result<Options> ParseOptions(const std::vector<std::string>& args,
                             const std::vector<std::string_view>& known,
                             std::vector<std::string>* positional = nullptr,
                             const std::vector<std::string_view>& flags = {});

// Prints "duskharbor-release: message" and the usage text to stderr, and
// returns kExitUsage.
int UsageError(std::string_view message);
// Prints "duskharbor-release: message" to stderr and returns kExitFailure.
int Failure(std::string_view message);
// The usage text, ending in a line feed.
std::string UsageText();

// `manifest`: places the artifacts beside the manifest, hashes them, writes
// the pack's block index beside the pack (unless --no-index) and a validated
// manifest with URLs relative to it. Returns the exit status.
int RunManifestCommand(const std::vector<std::string>& args);

// `index PACK [--out FILE]`: writes the pack's block index to FILE (by
// default PACK followed by ".idx"). Returns the exit status.
int RunIndexCommand(const std::vector<std::string>& args);

// `keygen --out FILE`: makes an Ed25519 release key pair, writes the private
// key to a new file of mode 0600 (never replacing one) and prints the public
// key as 64 hexadecimal digits. Returns the exit status.
int RunKeygenCommand(const std::vector<std::string>& args);

// `public-key --key FILE`: prints the public key of a private key file.
int RunPublicKeyCommand(const std::vector<std::string>& args);

// `sign --key FILE [--cert CERT] MANIFEST`: checks the manifest and writes
// MANIFEST.sig (with the release key's certificate when given).
// Returns the exit status.
int RunSignCommand(const std::vector<std::string>& args);

// `certify --root ROOTKEY --key KEYFILE [--until DURATION|TIME] [--serial N]
// --out FILE`: the root's certificate of a release key (KEYFILE a private key
// or the public key's 64 hexadecimal digits).
int RunCertifyCommand(const std::vector<std::string>& args);

// `revoke --root ROOTKEY --serial N[,M...] [--from LIST] [--number N] --out
// FILE`: a revocation list signed by the root.
int RunRevokeCommand(const std::vector<std::string>& args);

// `rotate-root --root OLDKEY --new-root NEWKEY [--number N] --out FILE`: the
// hand-over from one root to the next, signed by both.
int RunRotateRootCommand(const std::vector<std::string>& args);

// `serve`: serves a release directory over HTTP until SIGINT or SIGTERM.
// Returns the exit status.
int RunServeCommand(const std::vector<std::string>& args);

}  // namespace dh::release
