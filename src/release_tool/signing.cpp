// Release signing for publishers: `keygen`, `sign` and `public-key`, and the
// signature step shared with `manifest --sign`.

#include "signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "platform/files.h"
#include "release_tool.h"
#include "update/installation/file_names.h"
#include "update/operations/check.h"
#include "update/release/manifest.h"
#include "update/release/release_signature.h"
#include "update/release/release_trust.h"

namespace dh::release {
namespace {

// Writes a new file readable by its owner only, never replacing an existing
// one: the text goes to a temporary sibling (mode 0600), is flushed, and is
// then linked to its name, which fails when the name is taken.
Result<void> writeNewPrivateFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(Error::FromErrno("create " + tmp, errno));
  auto fail = [&](Error e) -> Result<void> {
    fd.reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // The umask can only take bits away; make the mode exact anyway.
  if (::fchmod(fd.get(), 0600) != 0) return fail(Error::FromErrno("chmod " + tmp, errno));
  if (auto r = WriteAll(fd.get(), data.data(), data.size(), tmp); !r) return fail(r.error());
  if (auto r = SyncFileDescriptor(fd.get(), tmp); !r) return fail(r.error());
  if (auto r = fd.close(tmp); !r) return fail(r.error());
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) return Fail(path + " already exists; a key is never overwritten");
    return Fail(Error::FromErrno("create " + path, err));
  }
  ::unlink(tmp.c_str());
  return Ok();
}

int printPublicKey(const std::string& hex) {
  std::printf("%s\n", hex.c_str());
  return kExitOk;
}

}  // namespace

Result<std::string> ReadPrivateKeyFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("key " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("key " + path + " is not a regular file");
  if (st.st_size > static_cast<off_t>(kMaxKeyFileBytes)) {
    return Fail("key " + path + " is too large for a private key file");
  }
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return text;
}

int64_t NowSeconds() { return InstantOf(std::chrono::system_clock::now()).Seconds; }

Result<std::shared_ptr<const Manifest>> CheckSignableManifest(std::string_view text) {
  if (text.size() > kMaxManifestBytes) {
    return Fail("manifest is larger than the " + std::to_string(kMaxManifestBytes) +
                " bytes a launcher reads");
  }
  auto m = ParseManifest(text, "");
  if (!m) return Fail(Error::Wrap("manifest is invalid", m.error()));
  auto published = ParseRFC3339(TrimSpace((*m)->PublishedAt));
  if (!published) {
    return Fail(Error::Wrap(
        "published_at must be an RFC 3339 date and time (launchers refuse older releases by it)",
        published.error()));
  }
  if (const std::string expires = TrimSpace((*m)->Expires); !expires.empty()) {
    auto at = ParseRFC3339(expires);
    if (!at) {
      return Fail(Error::Wrap("expires must be an RFC 3339 date and time", at.error()));
    }
    if (at->Seconds <= NowSeconds()) {
      return Fail("the manifest expired at " + expires + ": launchers refuse it");
    }
    if (*at <= *published) return Fail("the manifest expires before it is published");
  }
  return *m;
}

Result<int64_t> ParseTimeOrDuration(std::string_view text, int64_t base) {
  if (text.size() >= 2 && std::string_view("smhd").find(text.back()) != std::string_view::npos) {
    const std::string_view digits = text.substr(0, text.size() - 1);
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && ptr == digits.data() + digits.size() && n > 0) {
      const int64_t unit = text.back() == 's'   ? 1
                           : text.back() == 'm' ? 60
                           : text.back() == 'h' ? 3600
                                                : 86400;
      // Nothing a publisher means lies more than 100 years ahead.
      if (n > int64_t{100} * 366 * 86400 / unit) return Fail(Quote(text) + " is too long");
      return base + n * unit;
    }
  }
  auto t = ParseRFC3339(text);
  if (!t) {
    return Fail(Quote(text) +
                " is neither a duration (a whole number and s, m, h or d, such as 30d) nor an "
                "RFC 3339 date and time");
  }
  return t->Seconds;
}

Result<ReleaseKeyCertificate> ReadCertificateFor(const std::string& path,
                                                 std::string_view privateKeyPEM, int64_t now) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("certificate " + path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxSignatureFileBytes)) {
    return Fail("certificate " + path + " is not a certificate file");
  }
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto bytes = DecodeStatementText(*text);
  if (!bytes) return Fail(Error::Wrap("certificate " + path, bytes.error()));
  auto cert = ParseCertificate(*bytes);
  if (!cert) return Fail(Error::Wrap("certificate " + path, cert.error()));
  auto key = ReleasePublicKey(privateKeyPEM);
  if (!key) return Fail(key.error());
  if (cert->ReleaseKey != *key) {
    return Fail("certificate " + path + " certifies release key " + HexEncode(cert->ReleaseKey) +
                ", not the signing key " + HexEncode(*key));
  }
  if (now >= cert->ValidUntil) {
    return Fail("certificate " + path + " expired at " + FormatStatementTime(cert->ValidUntil) +
                "; certify the release key again");
  }
  return cert;
}

Result<std::string> WriteManifestSignature(const std::string& manifestPath, std::string_view text,
                                           std::string_view privateKeyPEM,
                                           const std::optional<ReleaseKeyCertificate>& cert) {
  auto sig = SignEd25519(privateKeyPEM, text);
  if (!sig) return Fail(sig.error());
  const std::string sigPath = manifestPath + std::string(file_name::kSignatureSuffix);
  if (auto r = atomicWriteFile(sigPath, EncodeSignatureFile(*sig, cert), 0644); !r) {
    return Fail(r.error());
  }
  return sigPath;
}

void WarnAboutSignedManifest(const Manifest& m, const std::optional<ReleaseKeyCertificate>& cert) {
  const std::string expires = TrimSpace(m.Expires);
  if (expires.empty()) {
    std::fprintf(stderr,
                 "duskharbor-release: warning: the signed manifest has no \"expires\": a host or "
                 "mirror can keep serving it after the next release without launchers noticing "
                 "(--expires 30d)\n");
    return;
  }
  auto at = ParseRFC3339(expires);
  if (cert && at && at->Seconds > cert->ValidUntil) {
    std::fprintf(stderr,
                 "duskharbor-release: warning: the manifest expires at %s, after its release key "
                 "certificate (%s): launchers refuse it from then\n",
                 expires.c_str(), FormatStatementTime(cert->ValidUntil).c_str());
  }
}

int RunKeygenCommand(const std::vector<std::string>& args) {
  auto opts = ParseOptions(args, {"out"});
  if (!opts) return UsageError(opts.error().Message());
  auto it = opts->find("out");
  const std::string out = it == opts->end() ? std::string() : TrimSpace(it->second);
  if (out.empty()) return UsageError("keygen: --out is required");
  auto path = AbsPath(out);
  if (!path) return Failure(path.error().Message());

  auto pair = GenerateReleaseKey();
  if (!pair) return Failure(pair.error().Message());
  if (auto r = writeNewPrivateFile(*path, pair->PrivateKeyPEM); !r) {
    return Failure(r.error().Message());
  }
  std::fprintf(stderr,
               "duskharbor-release: wrote private key %s (mode 0600); keep it off the release "
               "server.\nBuild launchers with -DDUSKHARBOR_RELEASE_PUBLIC_KEY=%s\n",
               path->c_str(), pair->PublicKeyHex.c_str());
  return printPublicKey(pair->PublicKeyHex);
}

int RunPublicKeyCommand(const std::vector<std::string>& args) {
  auto opts = ParseOptions(args, {"key"});
  if (!opts) return UsageError(opts.error().Message());
  if (!opts->count("key")) return UsageError("public-key: --key is required");
  auto pem = ReadPrivateKeyFile(TrimSpace(opts->at("key")));
  if (!pem) return Failure(pem.error().Message());
  auto hex = ReleasePublicKeyHex(*pem);
  if (!hex) return Failure(hex.error().Message());
  return printPublicKey(*hex);
}

int RunSignCommand(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  auto opts = ParseOptions(args, {"key", "cert"}, &positional);
  if (!opts) return UsageError(opts.error().Message());
  if (!opts->count("key")) return UsageError("sign: --key is required");
  if (positional.size() != 1) return UsageError("sign: name exactly one manifest file");
  auto manifestPath = AbsPath(positional[0]);
  if (!manifestPath) return Failure(manifestPath.error().Message());

  auto pem = ReadPrivateKeyFile(TrimSpace(opts->at("key")));
  if (!pem) return Failure(pem.error().Message());
  std::optional<ReleaseKeyCertificate> cert;
  if (opts->count("cert")) {
    auto read = ReadCertificateFor(TrimSpace(opts->at("cert")), *pem, NowSeconds());
    if (!read) return Failure("sign: " + read.error().Message());
    cert = std::move(*read);
  }
  auto text = ReadFile(*manifestPath);
  if (!text) return Failure(text.error().Message());
  auto m = CheckSignableManifest(*text);
  if (!m) return Failure("sign " + *manifestPath + ": " + m.error().Message());
  WarnAboutSignedManifest(**m, cert);
  auto sigPath = WriteManifestSignature(*manifestPath, *text, *pem, cert);
  if (!sigPath) return Failure(sigPath.error().Message());
  auto hex = ReleasePublicKeyHex(*pem);
  std::printf("wrote %s (public key %s)\n", sigPath->c_str(), hex ? hex->c_str() : "?");
  return kExitOk;
}

}  // namespace dh::release
