#include "update/operations/check.h"

// Manifest fetch and update check.

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/build_info.h"
#include "base/json_record.h"
#include "base/paths.h"
#include "base/rfc3339.h"
#include "base/saturating.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/url_redaction.h"
#include "platform/activity_log.h"
#include "platform/files.h"
#include "update/digest/known_digest.h"
#include "update/installation/file_names.h"
#include "update/installation/installation.h"
#include "update/operations/download_estimate.h"
#include "update/release/release_record.h"
#include "update/release/release_signature.h"
#include "update/release/release_trust.h"

namespace dh {
namespace {

const std::vector<std::pair<std::string, std::string>> kManifestHeaders = {
    {"Accept", "application/json"}, {"Cache-Control", "no-cache"}};

// The URL of a file published beside the manifest: the suffix (".sig",
// ".revoked", ".root-2") appended to the manifest URL's path. A query stays
// after it; a fragment is dropped, since it is never sent and appending to it
// would name the manifest itself.
std::string besideURL(std::string_view manifestURL, std::string_view suffix) {
  auto parsed = boost::urls::parse_uri(manifestURL);
  if (!parsed) return std::string(manifestURL) + std::string(suffix);
  boost::urls::url u(*parsed);
  u.set_encoded_path(std::string(u.encoded_path()) + std::string(suffix));
  u.remove_fragment();
  return std::string(u.buffer());
}

// Fetches a small file published beside the manifest, through the same
// client and with the same headers. `what` names it in the errors. An
// optional file that the server says is not there (404, 410, or 403 as some
// storage answers for a missing object) is nothing: a host can always hide a
// file, so its absence is never trusted more than that.
Result<std::optional<std::string>> fetchBeside(HttpClient& client, const Context& ctx,
                                               std::string_view manifestURL,
                                               std::string_view suffix, size_t maxBytes,
                                               std::string_view what, bool optional) {
  HttpRequest req;
  req.Method = "GET";
  req.URL = besideURL(manifestURL, suffix);
  req.Headers = kManifestHeaders;

  std::string text;
  bool tooLarge = false;
  auto head = client.Do(
      ctx, req,
      [&](const HttpResponseHead& h) {
        if (h.Status != 200) return false;
        // Refused unread when the server already says it is too long.
        if (h.ContentLength > static_cast<int64_t>(maxBytes)) {
          tooLarge = true;
          return false;
        }
        return true;
      },
      [&](const char* data, size_t len) -> Result<void> {
        if (len > maxBytes - text.size()) {
          tooLarge = true;
          return Fail(std::string(what) + " too large");
        }
        text.append(data, len);
        return Ok();
      });
  if (tooLarge) {
    return Fail(std::string(what) + " is larger than " + std::to_string(maxBytes) + " bytes");
  }
  if (!head) return Fail(head.error());
  if (optional && (head->Status == 404 || head->Status == 410 || head->Status == 403)) {
    return std::optional<std::string>();
  }
  if (head->Status != 200) {
    return Fail("HTTP " + std::to_string(head->Status) + " " + head->StatusText + " for " +
                RedactURL(req.URL));
  }
  return std::optional<std::string>(std::move(text));
}

Error fetchError(Error cause) { return Error::Wrap("fetch manifest", std::move(cause)); }

// One GET of the manifest document, and whether its failure is a passing one.
struct ManifestAnswer {
  Result<std::string> Body;
  bool Passing = false;
  std::optional<std::chrono::seconds> RetryAfter;
};

ManifestAnswer getManifest(const Context& ctx, HttpClient& client, const std::string& url) {
  HttpRequest req;
  req.Method = "GET";
  req.URL = url;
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
    return ManifestAnswer{
        .Body = Fail(Error::Wrap(bodyStarted ? "read manifest" : "fetch manifest", head.error())),
        .Passing = RetriesManifestFailure(head.error(), ctx.Err().has_value()),
        .RetryAfter = std::nullopt};
  }
  if (head && head->Status != 200) {
    return ManifestAnswer{.Body = Fail("fetch manifest: HTTP " + std::to_string(head->Status) +
                                       " " + head->StatusText),
                          .Passing = RetriesStatus(head->Status),
                          .RetryAfter = RetryAfterSeconds(head->RetryAfter)};
  }
  return ManifestAnswer{.Body = std::move(body), .Passing = false, .RetryAfter = std::nullopt};
}

// The manifest document, its passing failures retried as options say.
Result<std::string> getManifestRetried(const Context& ctx, HttpClient& client,
                                       const std::string& url,
                                       const ManifestFetchOptions& options) {
  const Clock& clock = options.TimeSource != nullptr ? *options.TimeSource : SteadyClock();
  const std::function<void(const std::string&)> announce =
      options.Announce ? options.Announce
                       : [](const std::string& text) { LogActivity("check: " + text); };
  RetrySchedule retries(options.Retry, clock);
  for (;;) {
    ManifestAnswer got = getManifest(ctx, client, url);
    if (got.Body || !got.Passing) return std::move(got.Body);
    std::optional<RetryStep> step = retries.Next(got.RetryAfter);
    if (!step) return std::move(got.Body);
    if (!AwaitRetry(ctx, retries, *step, got.Body.error().Message(), announce)) {
      return Fail(fetchError(ctx.Err().value_or(CanceledError())));
    }
  }
}

// The launcher's trust brought up to date from what the host publishes
// beside the manifest: the root rotations that follow the newest root
// reached, in order, each verified from the one before, and the revocation
// list, verified with the newest root. What is newer than the record is
// recorded before anything of the manifest is judged, so a list is
// remembered even when it refuses the very manifest it came with.
Result<ReleaseTrust> updateTrust(HttpClient& client, const Context& ctx,
                                 std::string_view manifestURL, const std::string& recordPath,
                                 std::string_view builtinRoot) {
  auto held = LoadReleaseTrust(recordPath, builtinRoot);
  if (!held) return Fail(fetchError(held.error()));
  ReleaseTrust trust = std::move(*held);
  bool learnt = false;

  for (int step = 0; step < kMaxRootStepsPerFetch; ++step) {
    const uint32_t next = trust.RootNumber + 1;
    auto rotationError = [&](Error cause) {
      return fetchError(Error::Wrap("root rotation " + std::to_string(next), std::move(cause)));
    };
    auto text = fetchBeside(client, ctx, manifestURL, ".root-" + std::to_string(next),
                            kMaxRootRotationFileBytes, "root rotation file", true);
    if (!text) return Fail(rotationError(text.error()));
    if (!*text) break;
    auto bytes = DecodeStatementText(**text);
    if (!bytes) return Fail(rotationError(bytes.error()));
    auto rotation = ParseRootRotation(*bytes);
    if (!rotation) return Fail(rotationError(rotation.error()));
    if (auto r = VerifyRootRotation(*rotation, trust.Root, next); !r) {
      return Fail(rotationError(r.error()));
    }
    trust.Root = rotation->NewRoot;
    trust.RootNumber = next;
    learnt = true;
  }

  auto listError = [](Error cause) {
    return fetchError(Error::Wrap("revocation list", std::move(cause)));
  };
  auto listText = fetchBeside(client, ctx, manifestURL, file_name::kRevocationSuffix,
                              kMaxRevocationFileBytes, "revocation list file", true);
  if (!listText) return Fail(listError(listText.error()));
  if (*listText) {
    auto list = ReadRevocationListText(**listText, trust.Root);
    if (!list) return Fail(listError(list.error()));
    // An older list than the one remembered changes nothing: the newer one
    // still applies.
    if (Supersedes(trust.Revoked, *list)) {
      trust.Revoked = std::move(*list);
      learnt = true;
    }
  }
  if (learnt) {
    if (auto r = RecordReleaseTrust(recordPath, trust); !r) return Fail(fetchError(r.error()));
  }
  return trust;
}

// A signed manifest's "expires", when it has one, must lie after now.
Result<void> checkExpiry(const Manifest& m, std::chrono::system_clock::time_point now) {
  const std::string expires = TrimSpace(m.Expires);
  if (expires.empty()) return Ok();
  auto at = ParseRFC3339(expires);
  if (!at) return Fail(Error::Wrap("signed manifest has no valid expires", at.error()));
  if (InstantOf(now) < *at) return Ok();
  return Fail(
      Error("manifest expired at " + expires + "; the release host may be serving a stale release",
            ErrorKind::kStaleRelease));
}

}  // namespace

Result<std::shared_ptr<const Manifest>> FetchManifest(const Context& ctx, HttpClient& client,
                                                      const Installation& inst,
                                                      const ManifestFetchOptions& options) {
  const std::string& manifestURL = inst.Settings.ManifestURL;
  if (manifestURL.empty()) return Fail("manifest URL is not configured");

  // The client would reject such a URL too, but only once sending.
  if (auto parsed = boost::urls::parse_uri(manifestURL); !parsed) {
    return Fail(Error::Wrap(
        "build manifest request",
        Error("parse " + Quote(RedactURL(manifestURL)) + ": " + parsed.error().message())));
  }

  auto fetched = getManifestRetried(ctx, client, manifestURL, options);
  if (!fetched) return Fail(fetched.error());
  const std::string& body = *fetched;
  // Without a built-in key the manifest is taken as it comes.
  if (kReleasePublicKey.empty()) return ParseManifest(body, manifestURL);

  // With one, nothing of the document is looked at before its signature
  // verifies, under the newest root this installation reached; then an
  // expired or older release is refused.
  auto builtinRoot = ParseReleasePublicKey(kReleasePublicKey);
  if (!builtinRoot) {
    return Fail(fetchError(
        Error::Wrap("signature", Error::Wrap("built-in release key", builtinRoot.error()))));
  }
  const std::string recordPath = JoinPath(inst.Settings.InstallDir, file_name::kReleaseRecord);
  auto trust = updateTrust(client, ctx, manifestURL, recordPath, *builtinRoot);
  if (!trust) return Fail(trust.error());

  const auto now = std::chrono::system_clock::now();
  auto signature = fetchBeside(client, ctx, manifestURL, file_name::kSignatureSuffix,
                               kMaxSignatureFileBytes, "signature file", false);
  if (!signature) return Fail(fetchError(Error::Wrap("signature", signature.error())));
  const RevocationList* revoked =
      trust->Revoked && trust->Revoked->RootKey == trust->Root ? &*trust->Revoked : nullptr;
  if (auto r =
          VerifyManifestSignature(trust->Root, revoked, body, **signature, InstantOf(now).Seconds);
      !r) {
    return Fail(fetchError(Error::Wrap("signature", r.error())));
  }
  auto manifest = ParseManifest(body, manifestURL);
  if (!manifest) return manifest;
  if (auto r = checkExpiry(**manifest, now); !r) return Fail(fetchError(r.error()));
  if (auto r = AcceptSignedRelease(recordPath, **manifest, now); !r) {
    return Fail(fetchError(r.error()));
  }
  return manifest;
}

Result<std::shared_ptr<const CheckResult>> CheckForUpdate(const Context& ctx, HttpClient& client,
                                                          const Installation& inst,
                                                          bool skipSelfUpdate,
                                                          const ManifestFetchOptions& options) {
  auto manifest = FetchManifest(ctx, client, inst, options);
  if (!manifest) return Fail(manifest.error());
  auto compared = CompareInstallation(inst, *manifest, skipSelfUpdate);
  if (!compared || !(*compared)->UpdateAvailable) return compared;
  // What the update would fetch: may take the new block index from the
  // release (download_estimate.h).
  auto result = std::make_shared<CheckResult>(**compared);
  DownloadEstimate estimate = EstimateDownload(ctx, client, inst, *result);
  result->DownloadBytesEstimate = estimate.Bytes;
  result->DownloadBytesEstimateUpperBound = estimate.Bytes > 0 && estimate.UpperBound;
  return std::shared_ptr<const CheckResult>(std::move(result));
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

  const std::string enginePath = inst.ResolveEnginePath(r.Artifact.Executable, state.get());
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

namespace {

const JsonFields<CheckResult, 22> kCheckResultFields = {{
    {"manifest", JsonWrittenPointee(&CheckResult::Manifest, WriteManifestJson)},
    {"platform", &CheckResult::Platform},
    {"artifact", JsonWrittenMember(&CheckResult::Artifact, WritePlatformArtifactJson)},
    {"local_state", JsonWrittenPointee(&CheckResult::LocalState, WriteInstallStateJson), true},
    {"local_pck_sha256", &CheckResult::LocalPCKSHA256},
    {"local_pck_size", &CheckResult::LocalPCKSize},
    {"local_engine_sha256", &CheckResult::LocalEngineSHA256, true},
    {"executable_exists", &CheckResult::ExecutableExists},
    {"needs_pck", &CheckResult::NeedsPCK},
    {"needs_engine", &CheckResult::NeedsEngine},
    {"update_available", &CheckResult::UpdateAvailable},
    {"up_to_date", &CheckResult::UpToDate},
    {"total_download_bytes", &CheckResult::TotalDownloadBytes},
    {"download_bytes_estimate", &CheckResult::DownloadBytesEstimate, false,
     NoDownloadEstimate<CheckResult>},
    {"download_bytes_estimate_upper_bound", &CheckResult::DownloadBytesEstimateUpperBound, false,
     NoDownloadEstimateBound<CheckResult>},
    {"launcher_version", &CheckResult::LauncherVersion},
    {"launcher_remote_version", &CheckResult::LauncherRemoteVersion, true},
    {"launcher_local_sha256", &CheckResult::LauncherLocalSHA256, true},
    {"launcher_remote_sha256", &CheckResult::LauncherRemoteSHA256, true},
    {"launcher_download_bytes", &CheckResult::LauncherDownloadBytes, true},
    {"launcher_update_available", &CheckResult::LauncherUpdateAvailable},
    {"checked_at", JsonTimeMember(&CheckResult::CheckedAt)},
}};

}  // namespace

void WriteCheckResultJson(JsonWriter& w, const CheckResult& c) {
  WriteJsonRecord(w, c, kCheckResultFields);
}

}  // namespace dh
