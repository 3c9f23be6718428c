#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_info.h"
#include "base/error.h"
#include "base/mutex.h"
#include "net/http_client.h"
#include "update/fetch/transfer_gate.h"
#include "update/installation/config.h"
#include "update/installation/disk_space.h"
#include "update/installation/installation.h"
#include "update/operations/game_server.h"
#include "update/operations/probe.h"
#include "update/transfer/download.h"
#include "update/transfer/progress.h"

namespace dh {

class Context;
struct CheckResult;
struct InstallState;
struct LaunchedGame;
struct Manifest;
struct UpdateServices;
struct VerifyResult;

// Starts the launcher build at exe with args (Updater::Relaunch).
using RelaunchFunction =
    std::function<Result<void>(const std::string& exe, const std::vector<std::string>& args)>;

// Everything an Updater is built from. Fields left at their defaults give the
// launcher's own behaviour; tests set the others.
struct UpdaterOptions {
  // Empty: <InstallDir>/launcher_config.json. Does not follow later changes
  // of the install directory in the settings.
  std::string ConfigPath{};
  // The install directory used until the settings file names another one.
  // Empty: DefaultInstallDir().
  std::string InstallDir{};
  // The key looked up in the manifest's platform tables; empty stands for
  // kPlatformKey.
  std::string Platform = std::string(kPlatformKey);
  // Override of the launcher's own executable path; empty: the running one.
  std::string ExecutablePath{};
  // No launcher self-update: checks leave the launcher fields empty and
  // ApplyLauncherUpdate fails.
  bool SkipSelfUpdate = false;
  // The client every network operation uses. Empty: NewHttpClient(HTTP),
  // with HTTP.Limiter (the Updater's own when empty) as its budget. A client
  // given here should take its bodies from HTTP.Limiter (set it, and keep it
  // alive) for the settings' download limit to reach it.
  std::shared_ptr<HttpClient> HTTPClient{};
  HttpClientOptions HTTP{};
  // When set, Relaunch calls it instead of starting a process.
  RelaunchFunction RelaunchFunc{};
  DownloadTimings Download{};
  ProbeTimings Probe{};
  // How the probe resolves the game server's name. Empty: the system
  // resolver.
  HostResolver ProbeResolver{};
  // How updates read the free space of the install directory's file system.
  // Empty: FreeDiskSpace.
  FreeSpaceFunction FreeSpace{};
};

// The one central object of the process: settings, paths, the shared HTTP
// client and the cached results, and the entry to every operation on the
// installation. Each operation lives in a unit of its own, which takes what
// it needs as plain values (an Installation snapshot, the client, timings)
// and knows nothing of the Updater:
//   check.h        FetchManifest, CheckForUpdate
//   apply.h        ApplyGameUpdate
//   verify.h       VerifyInstalledPack
//   self_update.h  UpdateLauncher, StartLauncher
//   launch.h       LaunchInstalledGame
//   probe.h        ProbeGameServer
// The Updater takes the snapshot, forwards, and records the results.
//
// Thread safety: every operation may be called from any thread at any time.
// What the options fixed is never changed after construction. The settings
// and the three cached results are kept under a read-write lock that is never
// held during file or network work, and only the Updater's own operations
// write them. Cached records are immutable once published; readers may keep
// the shared pointers.
class Updater {
 public:
  // Builds the client (unless one is given) and loads the settings file (its
  // errors are ignored).
  static std::unique_ptr<Updater> NewUpdater(UpdaterOptions options);
  // NewUpdater with only the two paths set.
  static std::unique_ptr<Updater> NewUpdater(std::string configPath, std::string installDir);

  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // ---- fixed at construction ----
  const std::shared_ptr<HttpClient>& HTTPClient() const { return httpClient_; }
  // The budget of every transfer; its rate follows the settings'
  // download_limit_kib_s.
  RateLimiter& DownloadLimiter() const { return *limiter_; }
  // Holds and releases the downloads of the running update or launcher
  // update (the options' Download.Gate when one was given).
  TransferGate& Transfers() const { return *downloadTimings_.Gate; }
  const std::string& ConfigPath() const { return configPath_; }
  const std::string& Platform() const { return platform_; }
  // The override given at construction; empty when there is none.
  const std::string& ExecutablePath() const { return executablePath_; }
  bool SkipSelfUpdate() const { return skipSelfUpdate_; }

  // ---- settings and paths ----
  dh::Config Config() const DH_EXCLUDES(mu_);
  // Normalises with the current InstallDir as fallback; settings that fail
  // ValidateConfig are refused with its error, and nothing changes.
  // Otherwise makes the result current, then saves; the new settings stay
  // current even if saving fails.
  Result<void> SetConfig(dh::Config c) DH_EXCLUDES(mu_);
  // Missing file: success, nothing changes. Parse failure: "parse %s: %w".
  // Settings of the file that break their rules are left out of what is used
  // (LeaveOutInvalidSettings) and listed by SettingsLeftOut; the file keeps
  // them until the next save. A file holding credentials that others may
  // read is made readable by its owner alone.
  Result<void> LoadConfig() DH_EXCLUDES(mu_);
  // What the last LoadConfig left out, one named problem each ("invalid
  // server_host_override: not a host name or IP address").
  std::vector<std::string> SettingsLeftOut() const DH_EXCLUDES(mu_);
  // Saves are serialised; errors are returned without a prefix. The file is
  // written 0600 when it holds credentials (HoldsCredentials), else 0644.
  Result<void> SaveConfig() DH_EXCLUDES(mu_, saveMu_);

  // The most recent successful manifest fetch, check and probe; nullptr
  // before the first.
  std::shared_ptr<const Manifest> LastManifest() const DH_EXCLUDES(mu_);
  std::shared_ptr<const CheckResult> LastCheck() const DH_EXCLUDES(mu_);
  std::shared_ptr<const ServerProbeResult> LastProbe() const DH_EXCLUDES(mu_);

  // The current settings with the fixed choices, as the operations take
  // them when they start.
  Installation Snapshot() const DH_EXCLUDES(mu_);
  // The accessors below are those of Snapshot().
  std::string PCKPath() const;
  std::string InstallStatePath() const;
  // The known-digest record of the install directory (known_digest.h), which
  // the check, the status snapshot and verification take digests through.
  std::string KnownDigestsPath() const;
  // Platform(), or kPlatformKey when it is empty.
  std::string effectivePlatform() const;
  // The settings' host and port overrides, else the last manifest's server;
  // port 24567 when a host is known but no port.
  ServerAddress EffectiveServer() const;
  // The engine override, else the manifest's executable, else the install
  // state's, else the built-in bundle path; relative ones below InstallDir.
  std::string resolveEnginePath(std::string_view manifestExecutable,
                                const InstallState* state) const;
  // ExecutablePath() when set, else the running executable.
  Result<std::string> CurrentExecutablePath() const;

  // ---- install state ----
  // nullptr with no error when nothing is installed yet.
  Result<std::shared_ptr<InstallState>> LoadInstallState() const;
  Result<void> SaveInstallState(const InstallState& s) const;

  // ---- manifest fetch and update check (check.h) ----
  // The configured manifest (dh::FetchManifest); caches nothing.
  Result<std::shared_ptr<const Manifest>> FetchManifest(const Context& ctx) const;
  // CheckForUpdate; on success the result and its manifest are the last
  // check and manifest.
  Result<std::shared_ptr<const CheckResult>> CheckUpdate(const Context& ctx);

  // ---- game update (apply.h) ----
  // ApplyGameUpdate with CheckUpdate as its check. The sink may be empty. On
  // success the returned record is the one saved.
  Result<InstallState> ApplyUpdate(const Context& ctx, const ProgressSink& sink);

  // ---- local verification (verify.h) ----
  // VerifyInstalledPack; a manifest it fetches becomes the last manifest.
  // The result (VerifyOutcome) is always filled in.
  Outcome<VerifyResult> VerifyLocalFiles(const Context& ctx);

  // ---- launcher self-update (self_update.h) ----
  // UpdateLauncher with CheckUpdate as its check; fails with "launcher
  // self-update is disabled" under SkipSelfUpdate(). The executable path on
  // success (holding the new build after a swap).
  Result<std::string> ApplyLauncherUpdate(const Context& ctx, const ProgressSink& sink);
  // The options' RelaunchFunc when set, else StartLauncher.
  Result<void> Relaunch(const std::string& exe, const std::vector<std::string>& args);

  // ---- launch and probe (launch.h, probe.h) ----
  // LaunchInstalledGame with the last manifest (LaunchOutcome).
  Outcome<LaunchedGame> LaunchGame();
  // ProbeGameServer on EffectiveServer(); the result is also the last probe.
  ServerProbeResult ProbeServer(const Context& ctx);

 private:
  explicit Updater(UpdaterOptions options);
  // Gives the limiter the rate of the current settings.
  void applyDownloadLimit() DH_EXCLUDES(mu_);

  // Each takes the writer lock for the one assignment.
  void storeLastManifest(std::shared_ptr<const Manifest> m) DH_EXCLUDES(mu_);
  void storeLastCheck(std::shared_ptr<const CheckResult> c) DH_EXCLUDES(mu_);
  void storeLastCheckAndManifest(std::shared_ptr<const CheckResult> c,
                                 std::shared_ptr<const Manifest> m) DH_EXCLUDES(mu_);
  void storeProbe(const ServerProbeResult& r) DH_EXCLUDES(mu_);

  // What the game and launcher updates work with: this Updater's client,
  // timings and free-space reader, CheckUpdate, and storeLastCheck.
  UpdateServices updateServices();

  mutable TransferGate gate_;
  RateLimiter ownLimiter_;
  const std::shared_ptr<HttpClient> httpClient_;
  RateLimiter* const limiter_;  // HTTP.Limiter of the options, else ownLimiter_
  const std::string configPath_;
  const std::string platform_;
  const std::string executablePath_;
  const bool skipSelfUpdate_;
  const RelaunchFunction relaunchFunc_;
  const DownloadTimings downloadTimings_;
  const ProbeTimings probeTimings_;
  const HostResolver probeResolver_;
  const FreeSpaceFunction freeSpace_;

  mutable SharedMutex mu_;
  dh::Config config_ DH_GUARDED_BY(mu_);
  std::vector<std::string> settingsLeftOut_ DH_GUARDED_BY(mu_);
  std::shared_ptr<const Manifest> lastManifest_ DH_GUARDED_BY(mu_);
  std::shared_ptr<const CheckResult> lastCheck_ DH_GUARDED_BY(mu_);
  std::shared_ptr<const ServerProbeResult> lastProbe_ DH_GUARDED_BY(mu_);

  // Serialises saves of the settings file (they share one temporary name).
  Mutex saveMu_;
};

}  // namespace dh
