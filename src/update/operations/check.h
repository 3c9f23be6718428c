#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "update/fetch/retry_policy.h"
#include "update/installation/install_state.h"
#include "update/release/manifest.h"

namespace dh {

class Context;
class HttpClient;
class JsonWriter;
struct Installation;

// A manifest fetch reads the body up to this size; the rest is cut without
// an error (a cut document then fails to parse, or its signature to verify).
inline constexpr size_t kMaxManifestBytes = 2 * 1024 * 1024;

// Result of an update check (Updater::CheckUpdate). Never changed after it
// is published.
struct CheckResult {
  std::shared_ptr<const dh::Manifest> Manifest;  // "manifest"
  std::string Platform;                          // "platform"
  PlatformArtifact Artifact;                     // "artifact"
  std::optional<InstallState> LocalState;        // "local_state", omitted when absent
  std::string LocalPCKSHA256;                    // "local_pck_sha256"
  int64_t LocalPCKSize = 0;                      // "local_pck_size"
  std::string LocalEngineSHA256;                 // "local_engine_sha256", omitted when empty
  bool ExecutableExists = false;                 // "executable_exists"
  bool NeedsPCK = false;                         // "needs_pck"
  bool NeedsEngine = false;                      // "needs_engine"
  bool UpdateAvailable = false;                  // "update_available"
  bool UpToDate = false;                         // "up_to_date"
  int64_t TotalDownloadBytes = 0;                // "total_download_bytes"
  // "download_bytes_estimate", omitted when 0: what the update is expected
  // to fetch (download_estimate.h); "download_bytes_estimate_upper_bound",
  // omitted when false: the figure is only a bound.
  int64_t DownloadBytesEstimate = 0;
  bool DownloadBytesEstimateUpperBound = false;
  std::string LauncherVersion;                      // "launcher_version"
  std::string LauncherRemoteVersion;                // "launcher_remote_version", omitted when empty
  std::string LauncherLocalSHA256;                  // "launcher_local_sha256", omitted when empty
  std::string LauncherRemoteSHA256;                 // "launcher_remote_sha256", omitted when empty
  int64_t LauncherDownloadBytes = 0;                // "launcher_download_bytes", omitted when 0
  bool LauncherUpdateAvailable = false;             // "launcher_update_available"
  std::chrono::system_clock::time_point CheckedAt;  // "checked_at"
};

// Writes the JSON object of a check result (keys as commented above).
void WriteCheckResultJson(JsonWriter& w, const CheckResult& c);

// How a manifest fetch retries the passing failures of the manifest's own
// GET (retry_policy.h: no answer, a drop, a stall, a server too slow, 408,
// 429, 5xx), and where it says so. The files beside the manifest are fetched once.
struct ManifestFetchOptions {
  // The downloads' policy (DownloadTimings::Retry) in the launcher.
  RetryPolicy Retry{};
  // nullptr: SteadyClock().
  const Clock* TimeSource = nullptr;
  // Takes each retry's announcement before its pause ("retry 1 of 3 in
  // 1.0 s after: fetch manifest: HTTP 503 503 Service Unavailable"). Empty: the
  // activity log, as "check: <announcement>".
  std::function<void(const std::string&)> Announce{};
};

// Fetches and validates the manifest at inst's manifest URL through client.
// A passing failure of the manifest's GET is retried as options say, each
// pause waited under ctx (a cancellation ends it at once); the failure that
// remains is the last one.
// In a build with a release key (kReleasePublicKey, the root) it then fetches,
// beside the manifest, the root rotations after the newest root reached
// (".root-N", until one is not there), the revocation list (".revoked") and
// the signature file (".sig"), records a newer root or list in the release
// record, checks the signature over the exact body under the newest root
// ("fetch manifest: signature: %w"), refuses a manifest past its "expires"
// (ErrorKind::kStaleRelease), and applies the rollback rule of
// AcceptSignedRelease, which may write the release record in the install
// directory. "manifest URL is not configured" when there is none.
Result<std::shared_ptr<const Manifest>> FetchManifest(const Context& ctx, HttpClient& client,
                                                      const Installation& inst,
                                                      const ManifestFetchOptions& options = {});

// The update check: fetches the manifest (FetchManifest, with options), then compares the
// installation with it (CompareInstallation). Records nothing; the result's
// Manifest is the one fetched.
Result<std::shared_ptr<const CheckResult>> CheckForUpdate(const Context& ctx, HttpClient& client,
                                                          const Installation& inst,
                                                          bool skipSelfUpdate,
                                                          const ManifestFetchOptions& options = {});

// The check's second half, without the network: compares the installation
// with manifest's artifact for inst's platform, taking the local digests
// through the known-digest record. With skipSelfUpdate the launcher fields
// stay empty. Fails only when the manifest has no entry for the platform.
Result<std::shared_ptr<const CheckResult>> CompareInstallation(
    const Installation& inst, const std::shared_ptr<const Manifest>& manifest, bool skipSelfUpdate);

// Whether two checks found the same installation: the same install state,
// pack, engine and needs. What a check tells about the launcher is left out.
bool SameInstallation(const CheckResult& a, const CheckResult& b);

}  // namespace dh
