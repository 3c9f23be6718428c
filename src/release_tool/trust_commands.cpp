// The root key's commands: `certify` (a release key), `revoke` (release keys
// by serial) and `rotate-root` (hand the root over to a new key). Their
// statements are published beside the manifest (update/release_trust.h).

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "platform/files.h"
#include "release_tool.h"
#include "signing.h"
#include "update/release/release_signature.h"
#include "update/release/release_trust.h"

namespace dh::release {
namespace {

// Accepts only text that is a decimal number from end to end. from_chars takes no sign or leading
// space for an unsigned type, so "", "-1", "+1", " 1" and "12x" all give nothing, as does a number
// that overflows or exceeds max.
std::optional<uint64_t> parseUnsigned(std::string_view text, uint64_t max) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v > max) {
    return std::nullopt;
  }
  return v;
}

// The value of an option, trimmed; empty when it is not given.
std::string get(const Options& opts, const std::string& name) {
  // An option given with a blank value looks the same as a missing one here. Where that matters
  // callers ask count() as well, so that a blank --serial in certify is an error and not the
  // default.
  auto it = opts.find(name);
  return it == opts.end() ? std::string() : TrimSpace(it->second);
}

// The public key named by a key file: a private key (PEM), or a public key
// as 64 hexadecimal digits, so that a release key's private half never has
// to reach the machine that holds the root.
Result<std::string> publicKeyOfFile(const std::string& path) {
  // Despite its name, this call checks only file kind and size, so it serves for a public key file
  // too.
  auto text = ReadPrivateKeyFile(path);
  if (!text) return Fail(text.error());
  // Failing to parse as hexadecimal is not an error yet; the text is then tried as PEM, and a file
  // that is neither reports the PEM error.
  if (auto raw = ParseReleasePublicKey(TrimSpace(*text)); raw) return raw;
  return ReleasePublicKey(*text);
}

// Writes a statement's text through a flushed temporary file (mode 0644).
Result<std::string> writeStatement(const std::string& out, std::string_view bytes) {
  // Takes the encoded statement bytes and stores their text form, the one ReadCertificateFor
  // decodes again for certificates.
  auto path = AbsPath(out);
  if (!path) return Fail(path.error());
  if (auto r = atomicWriteFile(*path, EncodeStatementText(bytes), 0644); !r) return Fail(r.error());
  return *path;
}

}  // namespace

// Option values are checked before a key file is opened, and the output is written last, so a
// refused command leaves no new certificate behind.
int RunCertifyCommand(const std::vector<std::string>& args) {
  auto opts = ParseOptions(args, {"root", "key", "until", "serial", "out"});
  if (!opts) return UsageError(opts.error().Message());
  for (const char* required : {"root", "key", "out"}) {
    if (get(*opts, required).empty()) {
      return UsageError(std::string("certify: --") + required + " is required");
    }
  }
  // One clock reading serves as the default serial, the base for a duration and the time handed to
  // IssueCertificate, so they agree. At 1700000000 the defaults are serial 1700000000 and an end
  // of 1700000000 + 365 * 86400 = 1731536000.
  const int64_t now = NowSeconds();
  uint64_t serial = static_cast<uint64_t>(now);
  // Revocation names serials, so certificates that must be revocable separately need different
  // ones; two issued in the same second need --serial to differ.
  if (opts->count("serial")) {
    auto v = parseUnsigned(get(*opts, "serial"), std::numeric_limits<uint64_t>::max());
    if (!v) return UsageError("certify: --serial must be a whole number of 0 or more");
    serial = *v;
  }
  auto until = ParseTimeOrDuration(opts->count("until") ? get(*opts, "until") : "365d", now);
  if (!until) return UsageError("certify: --until: " + until.error().Message());
  // ParseTimeOrDuration lets past times through, so they are caught here, along with an end equal
  // to now.
  if (*until <= now) return UsageError("certify: --until lies in the past");

  auto rootPEM = ReadPrivateKeyFile(get(*opts, "root"));
  if (!rootPEM) return Failure(rootPEM.error().Message());
  auto releaseKey = publicKeyOfFile(get(*opts, "key"));
  if (!releaseKey) return Failure(releaseKey.error().Message());
  auto cert = IssueCertificate(*rootPEM, *releaseKey, serial, now, *until);
  if (!cert) return Failure(cert.error().Message());
  // The issued certificate carries the root's public key, which makes this comparison possible
  // without deriving it separately. Nothing is written yet, so the certificate is simply dropped.
  if (cert->RootKey == cert->ReleaseKey) {
    return Failure("certify: --key names the root key itself; sign with it directly instead");
  }
  auto path = writeStatement(get(*opts, "out"), EncodeCertificate(*cert));
  if (!path) return Failure(path.error().Message());
  std::printf("wrote %s (release key %s, serial %llu, valid until %s, root %s)\n", path->c_str(),
              HexEncode(cert->ReleaseKey).c_str(), static_cast<unsigned long long>(serial),
              FormatStatementTime(cert->ValidUntil).c_str(), HexEncode(cert->RootKey).c_str());
  return kExitOk;
}

// Builds the new list from the serials on the command line plus those of the earlier list, picks
// its number, then issues and writes it.
int RunRevokeCommand(const std::vector<std::string>& args) {
  auto opts = ParseOptions(args, {"root", "serial", "from", "number", "out"});
  if (!opts) return UsageError(opts.error().Message());
  for (const char* required : {"root", "out"}) {
    if (get(*opts, required).empty()) {
      return UsageError(std::string("revoke: --") + required + " is required");
    }
  }
  if (get(*opts, "serial").empty() && get(*opts, "from").empty()) {
    return UsageError("revoke: name the serials to revoke (--serial N[,M...]) or --from a list");
  }
  std::vector<uint64_t> serials;
  if (const std::string list = get(*opts, "serial"); !list.empty()) {
    size_t start = 0;
    // The <= matters for a trailing comma. In "3,5," the last start is 4, equal to the length, so
    // an empty item is parsed and refused. In "3,5" start ends at 4, past the length of 3, and the
    // loop stops.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      auto v = parseUnsigned(TrimSpace(list.substr(start, comma - start)),
                             std::numeric_limits<uint64_t>::max());
      if (!v) return UsageError("revoke: --serial takes whole numbers separated by commas");
      serials.push_back(*v);
      start = comma + 1;
    }
  }

  auto rootPEM = ReadPrivateKeyFile(get(*opts, "root"));
  if (!rootPEM) return Failure(rootPEM.error().Message());
  // The earlier list is read against this public key, so it must be derived before --from is
  // handled.
  auto root = ReleasePublicKey(*rootPEM);
  if (!root) return Failure(root.error().Message());

  // The earlier list's serials stay revoked, and the new list comes after it.
  std::optional<uint64_t> after;
  if (const std::string from = get(*opts, "from"); !from.empty()) {
    auto text = ReadFile(from);
    if (!text) return Failure(text.error().Message());
    auto earlier = ReadRevocationListText(*text, *root);
    if (!earlier) return Failure("revoke: " + from + ": " + earlier.error().Message());
    serials.insert(serials.end(), earlier->Serials.begin(), earlier->Serials.end());
    after = earlier->Number;
  }
  // A list that follows number 7 gets 8 by default; without an earlier list the current time in
  // seconds is the number.
  uint64_t number = after ? *after + 1 : static_cast<uint64_t>(NowSeconds());
  if (opts->count("number")) {
    auto v = parseUnsigned(get(*opts, "number"), std::numeric_limits<uint64_t>::max());
    if (!v) return UsageError("revoke: --number must be a whole number of 0 or more");
    // Order can be checked only against a list given with --from; after number 7, both 7 and 6 are
    // refused.
    if (after && *v <= *after) {
      return UsageError("revoke: --number must be higher than the earlier list's " +
                        std::to_string(*after));
    }
    number = *v;
  }
  auto list = IssueRevocationList(*rootPEM, number, std::move(serials));
  if (!list) return Failure(list.error().Message());
  auto path = writeStatement(get(*opts, "out"), EncodeRevocationList(*list));
  if (!path) return Failure(path.error().Message());
  std::string names;
  // `serials` was moved into the call above, so the names are taken from the issued list.
  for (uint64_t s : list->Serials) names += (names.empty() ? "" : ",") + std::to_string(s);
  std::printf(
      "wrote %s (revocation list %llu revoking serials %s; publish it as "
      "<manifest>.revoked)\n",
      path->c_str(), static_cast<unsigned long long>(list->Number), names.c_str());
  return kExitOk;
}

// Both private keys are needed here, unlike in certify, where the public half of the release key
// is enough.
int RunRotateRootCommand(const std::vector<std::string>& args) {
  auto opts = ParseOptions(args, {"root", "new-root", "number", "out"});
  if (!opts) return UsageError(opts.error().Message());
  for (const char* required : {"root", "new-root", "out"}) {
    if (get(*opts, required).empty()) {
      return UsageError(std::string("rotate-root: --") + required + " is required");
    }
  }
  // The default suits the first handover. The command does not look at earlier rotations, so a
  // later one must give its place itself, such as --number 3 for the next.
  uint32_t number = 2;
  if (opts->count("number")) {
    // The 32-bit limit makes the cast below lossless: 4294967295 passes and 4294967296 is refused.
    auto v = parseUnsigned(get(*opts, "number"), std::numeric_limits<uint32_t>::max());
    if (!v || *v < 2) {
      return UsageError("rotate-root: --number is the new root's place in the chain, 2 or more");
    }
    number = static_cast<uint32_t>(*v);
  }
  auto oldPEM = ReadPrivateKeyFile(get(*opts, "root"));
  if (!oldPEM) return Failure(oldPEM.error().Message());
  auto newPEM = ReadPrivateKeyFile(get(*opts, "new-root"));
  if (!newPEM) return Failure(newPEM.error().Message());
  auto rotation = IssueRootRotation(*oldPEM, *newPEM, number);
  if (!rotation) return Failure("rotate-root: " + rotation.error().Message());
  auto path = writeStatement(get(*opts, "out"), EncodeRootRotation(*rotation));
  if (!path) return Failure(path.error().Message());
  // The number is printed twice because it is also part of the name to publish under: root 3 goes
  // to <manifest>.root-3.
  std::printf("wrote %s (root %u: %s after %s; publish it as <manifest>.root-%u)\n", path->c_str(),
              number, HexEncode(rotation->NewRoot).c_str(), HexEncode(rotation->OldRoot).c_str(),
              number);
  return kExitOk;
}

}  // namespace dh::release
