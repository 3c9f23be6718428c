#include "update/check.h"

// Manifest fetch and update check.

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/build_info.h"
#include "base/json_write.h"
#include "base/paths.h"
#include "base/saturating.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/url_redaction.h"
#include "platform/files.h"
#include "update/file_names.h"
#include "update/installation.h"
#include "update/known_digest.h"
#include "update/release_record.h"
#include "update/release_signature.h"

namespace dh {
namespace {

const std::vector<std::pair<std::string, std::string>> kManifestHeaders = {
    {"Accept", "application/json"}, {"Cache-Control", "no-cache"}};

// The detached signature's URL: ".sig" appended to the manifest URL's path.
// A query stays after it; a fragment is dropped, since it is never sent and
// appending to it would name the manifest itself.
std::string signatureURL(std::string_view manifestURL) {
  auto parsed = boost::urls::parse_uri(manifestURL);
  if (!parsed) return std::string(manifestURL) + std::string(file_name::kSignatureSuffix);
  boost::urls::url u(*parsed);
  u.set_encoded_path(std::string(u.encoded_path()) + std::string(file_name::kSignatureSuffix));
  u.remove_fragment();
  return std::string(u.buffer());
}

// Fetches the signature file published beside the manifest, through the same
// client and with the same headers, and checks it over the exact manifest
// bytes. Errors are the causes of "fetch manifest: signature: %w".
Result<void> checkManifestSignature(HttpClient& client, const Context& ctx,
                                    std::string_view manifestURL, std::string_view body) {
  auto key = ParseReleasePublicKey(kReleasePublicKey);
  if (!key) return Fail(Error::Wrap("built-in release key", key.error()));

  HttpRequest req;
  req.Method = "GET";
  req.URL = signatureURL(manifestURL);
  req.Headers = kManifestHeaders;

  std::string sig;
  bool tooLarge = false;
  auto head = client.Do(
      ctx, req,
      [&](const HttpResponseHead& h) {
        if (h.Status != 200) return false;
        // Refused unread when the server already says it is too long.
        if (h.ContentLength > static_cast<int64_t>(kMaxSignatureFileBytes)) {
          tooLarge = true;
          return false;
        }
        return true;
      },
      [&](const char* data, size_t len) -> Result<void> {
        if (len > kMaxSignatureFileBytes - sig.size()) {
          tooLarge = true;
          return Fail("signature file too large");
        }
        sig.append(data, len);
        return Ok();
      });
  if (tooLarge) {
    return Fail("signature file is larger than " + std::to_string(kMaxSignatureFileBytes) +
                " bytes");
  }
  if (!head) return Fail(head.error());
  if (head->Status != 200) {
    return Fail("HTTP " + std::to_string(head->Status) + " " + head->StatusText + " for " +
                RedactURL(req.URL));
  }
  return VerifyReleaseSignature(*key, body, sig);
}

}  // namespace

Result<std::shared_ptr<const Manifest>> FetchManifest(const Context& ctx, HttpClient& client,
                                                      const Installation& inst) {
  const std::string& manifestURL = inst.Settings.ManifestURL;
  if (manifestURL.empty()) return Fail("manifest URL is not configured");

  // The client would reject such a URL too, but only once sending.
  if (auto parsed = boost::urls::parse_uri(manifestURL); !parsed) {
    return Fail(Error::Wrap(
        "build manifest request",
        Error("parse " + Quote(RedactURL(manifestURL)) + ": " + parsed.error().message())));
  }

  HttpRequest req;
  req.Method = "GET";
  req.URL = manifestURL;
  req.Headers = kManifestHeaders;

  std::string body;
  bool bodyStarted = false;  // the status was 200 and reading began
  bool capped = false;       // stopped at the cap on purpose
  auto head = client.Do(
      ctx, req,
      [&bodyStarted](const HttpResponseHead& h) {
        // Any other status fails below; its body is of no interest.
        bodyStarted = h.Status == 200;
        return bodyStarted;
      },
      [&](const char* data, size_t len) -> Result<void> {
        size_t room = kMaxManifestBytes - body.size();
        body.append(data, std::min(len, room));
        if (body.size() < kMaxManifestBytes) return Ok();
        // The rest would be cut anyway: stop the transfer here.
        capped = true;
        return Fail("manifest size limit reached");
      });
  if (!head && !capped) {
    return Fail(Error::Wrap(bodyStarted ? "read manifest" : "fetch manifest", head.error()));
  }
  if (head && head->Status != 200) {
    return Fail("fetch manifest: HTTP " + std::to_string(head->Status) + " " + head->StatusText);
  }
  // Without a built-in key the manifest is taken as it comes.
  if (kReleasePublicKey.empty()) return ParseManifest(body, manifestURL);

  // With one, nothing of the document is looked at before its signature
  // verifies, and a validly signed but older release is refused.
  if (auto r = checkManifestSignature(client, ctx, manifestURL, body); !r) {
    return Fail(Error::Wrap("fetch manifest", Error::Wrap("signature", r.error())));
  }
  auto manifest = ParseManifest(body, manifestURL);
  if (!manifest) return manifest;
  if (auto r = AcceptSignedRelease(JoinPath(inst.Settings.InstallDir, file_name::kReleaseRecord),
                                   **manifest, std::chrono::system_clock::now());
      !r) {
    return Fail(Error::Wrap("fetch manifest", r.error()));
  }
  return manifest;
}

Result<std::shared_ptr<const CheckResult>> CheckForUpdate(const Context& ctx, HttpClient& client,
                                                          const Installation& inst,
                                                          bool skipSelfUpdate) {
  auto manifest = FetchManifest(ctx, client, inst);
  if (!manifest) return Fail(manifest.error());
  return CompareInstallation(inst, *manifest, skipSelfUpdate);
}

Result<std::shared_ptr<const CheckResult>> CompareInstallation(
    const Installation& inst, const std::shared_ptr<const Manifest>& m, bool skipSelfUpdate) {
  const std::string& key = inst.Platform;
  auto artifact = m->Platform(key);
  if (!artifact) return Fail(artifact.error());

  auto result = std::make_shared<CheckResult>();
  CheckResult& r = *result;
  r.Manifest = m;
  r.Platform = key;
  r.Artifact = *artifact;

  // An unreadable or unparsable record counts as nothing installed.
  std::shared_ptr<InstallState> state;
  if (auto loaded = inst.LoadInstallState(); loaded) state = *loaded;
  if (state) r.LocalState = *state;

  // Digests of unchanged files come from the record, without a read.
  KnownDigests digests(inst.KnownDigestsPath());
  if (auto pck = digests.Digest(inst.PCKPath()); pck) {
    r.LocalPCKSHA256 = pck->SHA256;
    r.LocalPCKSize = pck->Size;
  }
  r.NeedsPCK = r.LocalPCKSHA256.empty() || r.LocalPCKSHA256 != r.Artifact.PCKSHA256;

  const std::string enginePath = inst.resolveEnginePath(r.Artifact.Executable, state.get());
  r.ExecutableExists = !enginePath.empty() && fileExists(enginePath);

  if (r.Artifact.EngineURL.empty() || r.Artifact.EngineSHA256.empty()) {
    r.NeedsEngine = false;
  } else {
    bool current = false;
    if (r.ExecutableExists) {
      if (auto engine = digests.Digest(enginePath);
          engine && engine->SHA256 == r.Artifact.EngineSHA256) {
        r.LocalEngineSHA256 = engine->SHA256;
        current = true;
      }
    }
    // An engine delivered as an archive is recorded by the archive's digest;
    // it stays current for as long as its extracted executable exists.
    if (!current && state && r.ExecutableExists &&
        EqualFold(state->EngineSHA256, r.Artifact.EngineSHA256)) {
      r.LocalEngineSHA256 = ToLower(state->EngineSHA256);
      current = true;
    }
    // An engine install that was interrupted left files of two releases.
    if (fileExists(JoinPath(inst.Settings.InstallDir, file_name::kEngineIncomplete)))
      current = false;
    r.NeedsEngine = !current;
  }

  r.TotalDownloadBytes =
      SaturatingAdd(r.NeedsEngine && r.Artifact.EngineSize > 0 ? r.Artifact.EngineSize : 0,
                    r.NeedsPCK && r.Artifact.PCKSize > 0 ? r.Artifact.PCKSize : 0);
  r.UpdateAvailable = r.NeedsPCK || r.NeedsEngine;
  r.UpToDate = !r.UpdateAvailable;
  r.LauncherVersion = std::string(kLauncherVersion);
  r.CheckedAt = std::chrono::system_clock::now();

  if (!skipSelfUpdate && m->Launcher) {
    if (auto launcher = m->Launcher->Platform(key); launcher) {
      r.LauncherRemoteVersion = m->Launcher->Version;
      r.LauncherRemoteSHA256 = launcher->SHA256;
      r.LauncherDownloadBytes = launcher->Size;
      if (auto exe = inst.CurrentExecutablePath(); exe && !exe->empty()) {
        if (auto digest = digests.Digest(*exe); digest && !digest->SHA256.empty()) {
          r.LauncherLocalSHA256 = digest->SHA256;
          r.LauncherUpdateAvailable = digest->SHA256 != r.LauncherRemoteSHA256;
        }
      }
    }
  }

  return std::shared_ptr<const CheckResult>(std::move(result));
}

bool SameInstallation(const CheckResult& a, const CheckResult& b) {
  return a.LocalState == b.LocalState && a.LocalPCKSHA256 == b.LocalPCKSHA256 &&
         a.LocalPCKSize == b.LocalPCKSize && a.LocalEngineSHA256 == b.LocalEngineSHA256 &&
         a.ExecutableExists == b.ExecutableExists && a.NeedsPCK == b.NeedsPCK &&
         a.NeedsEngine == b.NeedsEngine;
}

void WriteCheckResultJson(JsonWriter& w, const CheckResult& c) {
  w.BeginObject();
  w.Key("manifest");
  if (c.Manifest) {
    WriteManifestJson(w, *c.Manifest);
  } else {
    w.Null();
  }
  w.Field("platform", c.Platform);
  w.Key("artifact");
  WritePlatformArtifactJson(w, c.Artifact);
  if (c.LocalState) {
    w.Key("local_state");
    WriteInstallStateJson(w, *c.LocalState);
  }
  w.Field("local_pck_sha256", c.LocalPCKSHA256);
  w.Field("local_pck_size", c.LocalPCKSize);
  if (!c.LocalEngineSHA256.empty()) w.Field("local_engine_sha256", c.LocalEngineSHA256);
  w.Field("executable_exists", c.ExecutableExists);
  w.Field("needs_pck", c.NeedsPCK);
  w.Field("needs_engine", c.NeedsEngine);
  w.Field("update_available", c.UpdateAvailable);
  w.Field("up_to_date", c.UpToDate);
  w.Field("total_download_bytes", c.TotalDownloadBytes);
  w.Field("launcher_version", c.LauncherVersion);
  if (!c.LauncherRemoteVersion.empty()) w.Field("launcher_remote_version", c.LauncherRemoteVersion);
  if (!c.LauncherLocalSHA256.empty()) w.Field("launcher_local_sha256", c.LauncherLocalSHA256);
  if (!c.LauncherRemoteSHA256.empty()) w.Field("launcher_remote_sha256", c.LauncherRemoteSHA256);
  if (c.LauncherDownloadBytes != 0) w.Field("launcher_download_bytes", c.LauncherDownloadBytes);
  w.Field("launcher_update_available", c.LauncherUpdateAvailable);
  w.Field("checked_at", FormatRFC3339Nano(c.CheckedAt));
  w.EndObject();
}

}  // namespace dh
