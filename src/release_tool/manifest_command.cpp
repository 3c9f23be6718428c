// The `manifest` subcommand: turns a set of artifact files into a release
// directory holding them and a manifest that names them by relative URL.

#include "update/release/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "base/json_write.h"
#include "base/paths.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "platform/files.h"
#include "release_tool.h"
#include "signing.h"
#include "update/digest/sha256.h"
#include "update/patch/block_index.h"
#include "update/release/release_signature.h"
#include "update/release/release_trust.h"

namespace dh::release {
namespace {

// A whole decimal integer in [min, max], or nothing.
std::optional<int64_t> parseInt(std::string_view text, int64_t min, int64_t max) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (v < min || v > max) return std::nullopt;
  return v;
}

// A file name as one URL path segment: unreserved characters stay, every
// other byte is percent-encoded.
std::string escapeSegment(std::string_view name) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Copies src to dest through a temporary sibling that is flushed and renamed
// into place, keeping the source's permission bits. The copy streams in
// bounded memory.
Result<void> copyFileAtomic(const std::string& src, const std::string& dest, mode_t mode) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Fail(Error::FromErrno("open " + src, errno));
  const std::string tmp = dest + ".tmp";
  return AtomicWriteStream(dest, mode & 0777, [&](int out) -> Result<void> {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno("read " + src, errno));
      if (n == 0) break;
      if (auto r = WriteAll(out, buf.data(), static_cast<size_t>(n), tmp); !r) return r;
    }
    // The creation mask must not narrow what the source allows.
    if (::fchmod(out, mode & 0777) != 0) return Fail(Error::FromErrno("chmod " + tmp, errno));
    return Ok();
  });
}

struct PlacedArtifact {
  std::string role;    // "pck", "engine", "launcher"
  std::string source;  // absolute path given
  std::string name;    // file name in the release directory
  FileDigest digest;
};

// Makes sure the artifact sits in dir under its own file name (copying it
// there when it lives elsewhere) and hashes the copy that will be served.
// With `index` set, the same read also computes the copy's block index (and
// its piece hashes, with `hashes`).
Result<PlacedArtifact> placeArtifact(const std::string& role, const std::string& given,
                                     const std::string& dir, BlockIndex* index = nullptr,
                                     PackHashes* hashes = nullptr) {
  auto abs = AbsPath(given);
  if (!abs) return Fail(abs.error());
  struct stat srcSt;
  if (::stat(abs->c_str(), &srcSt) != 0) return Fail(Error::FromErrno(role + " " + *abs, errno));
  if (!S_ISREG(srcSt.st_mode)) return Fail(role + " " + *abs + " is not a regular file");

  PlacedArtifact a{role, *abs, BaseName(*abs), {}};
  const std::string dest = JoinPath(dir, a.name);
  struct stat destSt;
  bool same = ::stat(dest.c_str(), &destSt) == 0 && destSt.st_dev == srcSt.st_dev &&
              destSt.st_ino == srcSt.st_ino;
  if (!same) {
    if (auto r = copyFileAtomic(*abs, dest, srcSt.st_mode); !r) {
      return Fail(Error::Wrap("copy " + role + " into " + dir, r.error()));
    }
  }
  if (index != nullptr) {
    auto built = BuildBlockIndex(dest, 0, hashes);
    if (!built) return Fail(Error::Wrap("index " + dest, built.error()));
    *index = std::move(*built);
    a.digest = FileDigest{index->PackSHA256, index->PackSize};
    return a;
  }
  auto digest = hashFile(dest);
  if (!digest) return Fail(Error::Wrap("hash " + dest, digest.error()));
  a.digest = *digest;
  return a;
}

}  // namespace

int RunIndexCommand(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  auto opts = ParseOptions(args, {"out"}, &positional);
  if (!opts) return UsageError(opts.error().Message());
  if (positional.size() != 1) return UsageError("index: name exactly one pack file");
  auto pack = AbsPath(positional[0]);
  if (!pack) return Failure(pack.error().Message());
  std::string out = *pack + ".idx";
  if (auto it = opts->find("out"); it != opts->end()) {
    if (TrimSpace(it->second).empty()) return UsageError("index: --out must name a file");
    auto abs = AbsPath(TrimSpace(it->second));
    if (!abs) return Failure(abs.error().Message());
    out = *abs;
  }
  if (out == *pack) return Failure("index: --out names the pack itself");
  auto index = BuildBlockIndex(*pack);
  if (!index) return Failure(Error::Wrap("index " + *pack, index.error()).Message());
  if (auto r = atomicWriteFile(out, EncodeBlockIndex(*index), 0644); !r) {
    return Failure(r.error().Message());
  }
  std::printf("wrote %s (%lld blocks of %u bytes for %lld bytes, pack sha256 %s)\n", out.c_str(),
              static_cast<long long>(index->BlockCount()), index->BlockSize,
              static_cast<long long>(index->PackSize), index->PackSHA256.c_str());
  return kExitOk;
}

namespace {}  // namespace

int RunManifestCommand(const std::vector<std::string>& rawArgs) {
  // --mirror may be rawArgs many times; the other options keep their last value.
  std::vector<std::string> args;
  std::vector<std::string> mirrors;
  for (size_t i = 0; i < rawArgs.size(); ++i) {
    if (rawArgs[i] == "--mirror") {
      if (i + 1 >= rawArgs.size()) return UsageError("option --mirror needs a value");
      mirrors.push_back(TrimSpace(rawArgs[++i]));
    } else if (rawArgs[i].starts_with("--mirror=")) {
      mirrors.push_back(TrimSpace(rawArgs[i].substr(9)));
    } else {
      args.push_back(rawArgs[i]);
    }
  }
  auto opts = ParseOptions(args,
                           {"out", "version", "protocol", "server-host", "server-port", "notes",
                            "published-at", "platform", "pck", "engine", "executable", "launcher",
                            "launcher-version", "sign", "expires", "cert"},
                           nullptr, {"no-index"});
  if (!opts) return UsageError(opts.error().Message());
  auto get = [&](const std::string& name) -> std::string {
    auto it = opts->find(name);
    return it == opts->end() ? std::string() : TrimSpace(it->second);
  };
  auto has = [&](const std::string& name) { return opts->count(name) != 0; };

  const std::string out = get("out");
  const std::string version = get("version");
  const std::string pck = get("pck");
  if (out.empty()) return UsageError("manifest: --out is required");
  if (version.empty()) return UsageError("manifest: --version is required");
  if (pck.empty()) return UsageError("manifest: --pck is required");

  int64_t protocol = 0;
  if (has("protocol")) {
    auto v = parseInt(get("protocol"), 0, std::numeric_limits<int64_t>::max());
    if (!v) return UsageError("manifest: --protocol must be a whole number of 0 or more");
    protocol = *v;
  }
  int64_t port = 0;
  if (has("server-port")) {
    auto v = parseInt(get("server-port"), 0, 65535);
    if (!v) return UsageError("manifest: --server-port must be a number from 0 to 65535");
    port = *v;
  }
  const std::string platform = has("platform") ? get("platform") : std::string(kPlatformKey);
  if (platform.empty()) return UsageError("manifest: --platform must not be empty");
  if (has("launcher") != has("launcher-version") || (has("launcher") && get("launcher").empty())) {
    return UsageError("manifest: --launcher and --launcher-version go together");
  }
  if (has("engine") && get("engine").empty()) {
    return UsageError("manifest: --engine must name a file");
  }
  for (size_t i = 0; i < mirrors.size(); ++i) {
    if (auto r = CheckMirrorURL(mirrors[i]); !r) {
      return UsageError("manifest: --mirror " + Quote(mirrors[i]) + ": " + r.error().Message());
    }
  }

  // The key is read first, so a run that cannot sign writes nothing.
  std::string signingKey;
  if (has("sign")) {
    if (get("sign").empty()) return UsageError("manifest: --sign must name a key file");
    auto pem = ReadPrivateKeyFile(get("sign"));
    if (!pem) return Failure(pem.error().Message());
    if (auto pub = ReleasePublicKeyHex(*pem); !pub) return Failure(pub.error().Message());
    signingKey = std::move(*pem);
    if (has("published-at")) {
      if (auto t = ParseRFC3339(get("published-at")); !t) {
        return UsageError("manifest: --published-at of a signed release: " + t.error().Message());
      }
    }
  }
  if (has("cert") && signingKey.empty()) return UsageError("manifest: --cert goes with --sign");
  std::optional<ReleaseKeyCertificate> cert;
  if (has("cert")) {
    auto read = ReadCertificateFor(get("cert"), signingKey, NowSeconds());
    if (!read) return Failure("manifest: " + read.error().Message());
    cert = std::move(*read);
  }
  const std::string publishedAt = has("published-at")
                                      ? get("published-at")
                                      : FormatRFC3339WholeSeconds(std::chrono::system_clock::now());
  std::string expires;
  if (has("expires")) {
    // A duration counts from the publication time (from now when that is
    // free text).
    auto published = ParseRFC3339(publishedAt);
    auto at = ParseTimeOrDuration(get("expires"), published ? published->Seconds : NowSeconds());
    if (!at) return UsageError("manifest: --expires: " + at.error().Message());
    auto given = ParseRFC3339(get("expires"));
    expires = given ? get("expires") : FormatStatementTime(*at);
  }

  auto outPath = AbsPath(out);
  if (!outPath) return Failure(outPath.error().Message());
  struct stat st;
  if (::stat(outPath->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Failure(*outPath + " is a directory; --out names the manifest file");
  }
  const std::string dir = DirName(*outPath);
  if (auto r = MkdirAll(dir, 0755); !r) return Failure(r.error().Message());

  std::vector<std::pair<std::string, std::string>> wanted = {{"pck", pck}};
  if (has("engine")) wanted.emplace_back("engine", get("engine"));
  if (has("launcher")) wanted.emplace_back("launcher", get("launcher"));
  const bool withIndex = !has("no-index");
  std::string indexName, hashesName;
  if (withIndex) {
    auto abs = AbsPath(pck);
    if (!abs) return Failure(abs.error().Message());
    indexName = BaseName(*abs) + ".idx";
    hashesName = BaseName(*abs) + ".hashes";
    for (const std::string& name : {indexName, hashesName}) {
      const std::string what = name == indexName ? "index " : "piece hashes ";
      if (name == BaseName(*outPath)) {
        return Failure("the pack's " + what + name + " would have the manifest's own file name");
      }
      for (size_t i = 1; i < wanted.size(); ++i) {
        auto other = AbsPath(wanted[i].second);
        if (other && BaseName(*other) == name) {
          return Failure(wanted[i].first + " has the file name of the pack's " + what +
                         Quote(name) + " (or pass --no-index)");
        }
      }
    }
  }

  // Names are checked before anything is copied, so a refused run leaves the
  // release directory as it was.
  for (size_t i = 0; i < wanted.size(); ++i) {
    auto abs = AbsPath(wanted[i].second);
    if (!abs) return Failure(abs.error().Message());
    const std::string name = BaseName(*abs);
    if (name == BaseName(*outPath)) {
      return Failure(wanted[i].first + " " + *abs + " has the manifest's own file name");
    }
    for (size_t j = 0; j < i; ++j) {
      auto other = AbsPath(wanted[j].second);
      if (other && BaseName(*other) == name) {
        return Failure(wanted[i].first + " and " + wanted[j].first + " share the file name " +
                       Quote(name));
      }
    }
  }

  std::vector<PlacedArtifact> placed;
  BlockIndex index;
  PackHashes hashes;
  for (const auto& [role, path] : wanted) {
    bool indexThis = withIndex && role == "pck";
    auto a =
        placeArtifact(role, path, dir, indexThis ? &index : nullptr, indexThis ? &hashes : nullptr);
    if (!a) return Failure(a.error().Message());
    placed.push_back(std::move(*a));
  }
  // The index goes out before the manifest that names it, so a launcher
  // that reads the new manifest finds the index in place.
  FileDigest indexDigest;
  if (withIndex) {
    const std::string encoded = EncodeBlockIndex(index);
    if (auto r = atomicWriteFile(JoinPath(dir, indexName), encoded, 0644); !r) {
      return Failure(r.error().Message());
    }
    indexDigest = FileDigest{Sha256Hex(encoded), static_cast<int64_t>(encoded.size())};
  }
  FileDigest hashesDigest;
  if (withIndex) {
    const std::string encoded = EncodePackHashes(hashes);
    if (auto r = atomicWriteFile(JoinPath(dir, hashesName), encoded, 0644); !r) {
      return Failure(r.error().Message());
    }
    hashesDigest = FileDigest{Sha256Hex(encoded), static_cast<int64_t>(encoded.size())};
  }

  Manifest m;
  m.SchemaVersion = 1;
  m.Version = version;
  m.ProtocolVersion = protocol;
  m.PublishedAt = publishedAt;
  m.Expires = expires;
  m.Server.Host = get("server-host");
  m.Server.Port = port;
  m.Notes = has("notes") ? opts->at("notes") : std::string();
  m.Mirrors = mirrors;
  PlatformArtifact& game = m.Platforms[platform];
  game.Executable = get("executable");
  for (const auto& a : placed) {
    const std::string url = escapeSegment(a.name);
    if (a.role == "pck") {
      game.PCKURL = url;
      game.PCKSHA256 = a.digest.SHA256;
      game.PCKSize = a.digest.Size;
      if (withIndex) {
        game.PCKIndex =
            PackIndexRef{escapeSegment(indexName), indexDigest.SHA256, indexDigest.Size};
        game.PCKHashes =
            PackIndexRef{escapeSegment(hashesName), hashesDigest.SHA256, hashesDigest.Size};
      }
    } else if (a.role == "engine") {
      game.EngineURL = url;
      game.EngineSHA256 = a.digest.SHA256;
      game.EngineSize = a.digest.Size;
    } else {
      LauncherManifest& l = m.Launcher.emplace();
      l.Version = get("launcher-version");
      l.Platforms[platform] = LauncherArtifact{url, a.digest.SHA256, a.digest.Size};
    }
  }

  JsonWriter w(true);
  WriteManifestJson(w, m);
  const std::string text = w.Finish();

  // The launcher reads this document with the same rules; never publish one
  // it would refuse, or one that reads back differently.
  auto check = ParseManifest(text, "");
  if (!check) return Failure("generated manifest is invalid: " + check.error().Message());
  if ((*check)->Mirrors.size() != mirrors.size()) {
    return Failure("generated manifest does not read back as written");
  }
  auto back = (*check)->Platform(platform);
  if (!back || *back != game) {
    return Failure("generated manifest does not read back as written");
  }

  if (!signingKey.empty()) {
    auto signable = CheckSignableManifest(text);
    if (!signable) return Failure(signable.error().Message());
    WarnAboutSignedManifest(**signable, cert);
  }

  if (auto r = atomicWriteFile(*outPath, text, 0644); !r) return Failure(r.error().Message());
  std::string sigPath;
  if (!signingKey.empty()) {
    auto written = WriteManifestSignature(*outPath, text, signingKey, cert);
    if (!written) return Failure(written.error().Message());
    sigPath = *written;
  }

  for (const auto& a : placed) {
    std::printf("%-8s %s  %12lld  %s\n", a.role.c_str(), a.digest.SHA256.c_str(),
                static_cast<long long>(a.digest.Size), a.name.c_str());
  }
  if (withIndex) {
    std::printf("%-8s %s  %12lld  %s\n", "index", indexDigest.SHA256.c_str(),
                static_cast<long long>(indexDigest.Size), indexName.c_str());
  }
  std::printf("wrote %s (version %s, platform %s)\n", outPath->c_str(), m.Version.c_str(),
              platform.c_str());
  if (!sigPath.empty()) std::printf("wrote %s\n", sigPath.c_str());
  return kExitOk;
}

}  // namespace dh::release
