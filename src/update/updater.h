#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "update/config.h"
#include "update/install_state.h"
#include "update/manifest.h"
#include "update/progress.h"

namespace dh {

class HttpClient;
class JsonWriter;

// Result of an update check. Never changed after it is published.
struct CheckResult {
  std::shared_ptr<const dh::Manifest> Manifest;     // "manifest"
  std::string Platform;                             // "platform"
  PlatformArtifact Artifact;                        // "artifact"
  std::optional<InstallState> LocalState;           // "local_state", omitted when absent
  std::string LocalPCKSHA256;                       // "local_pck_sha256"
  int64_t LocalPCKSize = 0;                         // "local_pck_size"
  std::string LocalEngineSHA256;                    // "local_engine_sha256", omitted when empty
  bool ExecutableExists = false;                    // "executable_exists"
  bool NeedsPCK = false;                            // "needs_pck"
  bool NeedsEngine = false;                         // "needs_engine"
  bool UpdateAvailable = false;                     // "update_available"
  bool UpToDate = false;                            // "up_to_date"
  int64_t TotalDownloadBytes = 0;                   // "total_download_bytes"
  std::string LauncherVersion;                      // "launcher_version"
  std::string LauncherRemoteVersion;                // "launcher_remote_version", omitted when empty
  std::string LauncherLocalSHA256;                  // "launcher_local_sha256", omitted when empty
  std::string LauncherRemoteSHA256;                 // "launcher_remote_sha256", omitted when empty
  int64_t LauncherDownloadBytes = 0;                // "launcher_download_bytes", omitted when 0
  bool LauncherUpdateAvailable = false;             // "launcher_update_available"
  std::chrono::system_clock::time_point CheckedAt;  // "checked_at"
};
void WriteCheckResultJson(JsonWriter& w, const CheckResult& c);

// Result of local file verification.
struct VerifyResult {
  bool Valid = false;             // "valid"
  bool PCKExists = false;         // "pck_exists"
  std::string LocalSHA256;        // "local_sha256"
  std::string ExpectedSHA256;     // "expected_sha256"
  int64_t PCKSize = 0;            // "pck_size"
  bool ExecutableExists = false;  // "executable_exists"
  std::string ExecutablePath;     // "executable_path"
  std::string Source;             // "source"
  std::string Error;              // "error", omitted when empty
};
void WriteVerifyResultJson(JsonWriter& w, const VerifyResult& v);

// Result of a game server reachability probe.
struct ServerProbeResult {
  std::string Host;                                 // "host"
  int64_t Port = 0;                                 // "port"
  std::string Status;                               // "status"
  int64_t LatencyMS = -1;                           // "latency_ms"
  std::chrono::system_clock::time_point CheckedAt;  // "checked_at"
  std::string Detail;                               // "detail", omitted when empty
};
void WriteServerProbeResultJson(JsonWriter& w, const ServerProbeResult& p);

struct ServerAddress {
  std::string host;
  int64_t port = 0;
};

// What downloadAndVerifyWithStages did: the bytes written to the file in this
// call, and the failure, if any.
struct DownloadResult {
  int64_t bytesReceived = 0;
  std::optional<Error> error;
};

struct VerifyOutcome {
  VerifyResult result;
  std::optional<Error> error;  // only for an unexpected failure to read the pack
};

struct LaunchResult {
  int pid = 0;
  std::string executable;
  std::optional<Error> error;
};

// The one central object of the process: settings, paths, the shared HTTP
// client, the cached results and every operation on the installation.
//
// Thread safety: the fields above the lock are set during construction (and
// SkipSelfUpdate right after it) and only read afterwards. The settings and
// the three cached results are guarded by a read-write lock that is never
// held during file or network work. Cached records are immutable once
// published; readers may keep the shared pointers.
class Updater {
 public:
  // Builds the client and loads the settings file (its errors are ignored).
  // An empty install directory means DefaultInstallDir(); an empty
  // configuration path means <install dir>/launcher_config.json.
  static std::unique_ptr<Updater> NewUpdater(std::string configPath, std::string installDir);

  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  std::shared_ptr<HttpClient> HTTPClient;
  std::string ConfigPath;
  std::string Platform;
  // Optional override of the launcher's own executable path (tests).
  std::string ExecutablePath;
  bool SkipSelfUpdate = false;
  // When set, Relaunch calls it instead of starting a process (tests).
  std::function<Result<void>(const std::string& exe, const std::vector<std::string>& args)>
      RelaunchFunc;

  // ---- settings and paths ----
  dh::Config Config() const;
  // Normalises with the current InstallDir as fallback, makes the result
  // current, then saves; the new settings stay current even if saving fails.
  Result<void> SetConfig(dh::Config c);
  // Missing file: success, nothing changes. Parse failure: "parse %s: %w".
  Result<void> LoadConfig();
  // Saves are serialised; errors are returned without a prefix.
  Result<void> SaveConfig();

  std::shared_ptr<const Manifest> LastManifest() const;
  std::shared_ptr<const CheckResult> LastCheck() const;
  std::shared_ptr<const ServerProbeResult> LastProbe() const;
  void storeLastManifest(std::shared_ptr<const Manifest> m);
  void storeLastCheck(std::shared_ptr<const CheckResult> c);
  void storeLastCheckAndManifest(std::shared_ptr<const CheckResult> c,
                                 std::shared_ptr<const Manifest> m);

  std::string PCKPath() const;
  std::string InstallStatePath() const;
  std::string effectivePlatform() const;
  ServerAddress EffectiveServer() const;
  std::string resolveEnginePath(std::string_view manifestExecutable,
                                const InstallState* state) const;
  Result<std::string> CurrentExecutablePath() const;

  // ---- install state ----
  // nullptr with no error when nothing is installed yet.
  Result<std::shared_ptr<InstallState>> LoadInstallState() const;
  Result<void> SaveInstallState(const InstallState& s) const;

  // ---- manifest fetch and update check ----
  Result<std::shared_ptr<const Manifest>> FetchManifest(const Context& ctx) const;
  // On success the result and its manifest are the last check and manifest.
  Result<std::shared_ptr<const CheckResult>> CheckUpdate(const Context& ctx);

  // ---- download ----
  DownloadResult downloadAndVerifyWithStages(const Context& ctx, const std::string& url,
                                             const std::string& destPath,
                                             const std::string& expectedSHA256,
                                             int64_t expectedSize, const std::string& component,
                                             const std::string& downloadStage,
                                             const std::string& verifyStage, int64_t bytesDone,
                                             int64_t overallTotal, const ProgressSink& sink);

  // ---- game update ----
  // The sink may be empty. On success the returned record is the one saved.
  Result<InstallState> ApplyUpdate(const Context& ctx, const ProgressSink& sink);
  InstallState buildInstallState(const CheckResult& check) const;

  // ---- local verification ----
  VerifyOutcome VerifyLocalFiles(const Context& ctx);

  // ---- launcher self-update ----
  // The executable path on success (holding the new build after a swap).
  Result<std::string> ApplyLauncherUpdate(const Context& ctx, const ProgressSink& sink);
  Result<void> Relaunch(const std::string& exe, const std::vector<std::string>& args);

  // ---- launch and probe ----
  LaunchResult LaunchGame();
  ServerProbeResult ProbeServer(const Context& ctx);
  // Round-trip milliseconds of a HEAD to the manifest URL when its host is `host`.
  std::optional<int64_t> probeManifestHostRTT(const Context& ctx, const std::string& host);
  void storeProbe(const ServerProbeResult& r);

 private:
  Updater() = default;

  mutable std::shared_mutex mu_;
  dh::Config config_;
  std::shared_ptr<const Manifest> lastManifest_;
  std::shared_ptr<const CheckResult> lastCheck_;
  std::shared_ptr<const ServerProbeResult> lastProbe_;

  // Serialises saves of the settings file (they share one temporary name).
  std::mutex saveMu_;
};

// Removes "<exe>.old" and "<exe dir>/.duskharbor-launcher.new.tmp"; an empty
// path stands for the current executable. Never fails.
void CleanupStaleSelfUpdateFiles(const std::string& executablePath);

// Makes newPath rwxr-xr-x and renames it over targetPath.
Result<void> replaceLauncherBinary(const std::string& newPath, const std::string& targetPath);

// Puts a downloaded engine artifact in place: a ZIP archive is extracted into
// installDir, a single executable is moved to its name.
Result<void> installEngineArtifact(const std::string& downloadedPath, const std::string& engineURL,
                                   const std::string& installDir, const std::string& executable);
// Extracts an archive below destDir, refusing anything that would land or
// point outside it.
Result<void> extractZipSafe(const std::string& archivePath, const std::string& destDir);
// True when the file starts with the ZIP local-header signature.
bool hasZipMagic(const std::string& path);

}  // namespace dh
