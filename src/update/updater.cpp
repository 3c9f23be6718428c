#include "update/updater.h"

#include "base/build_info.h"
#include "base/json_read.h"
#include "base/paths.h"
#include "base/text.h"
#include "net/http_client.h"
#include "platform/executable_path.h"
#include "platform/files.h"
#include "update/file_names.h"

namespace dh {

Updater::Updater(UpdaterOptions o)
    : httpClient_(o.HTTPClient ? std::move(o.HTTPClient) : NewHttpClient(o.HTTP)),
      configPath_(std::move(o.ConfigPath)),
      platform_(std::move(o.Platform)),
      executablePath_(std::move(o.ExecutablePath)),
      skipSelfUpdate_(o.SkipSelfUpdate),
      relaunchFunc_(std::move(o.RelaunchFunc)),
      downloadTimings_(o.Download),
      probeTimings_(o.Probe),
      probeResolver_(std::move(o.ProbeResolver)),
      freeSpace_(std::move(o.FreeSpace)) {}

std::unique_ptr<Updater> Updater::NewUpdater(UpdaterOptions options) {
  SettingsPaths paths =
      ResolveSettingsPaths(std::move(options.ConfigPath), std::move(options.InstallDir));
  options.ConfigPath = std::move(paths.ConfigPath);
  std::unique_ptr<Updater> u(new Updater(std::move(options)));
  {
    WriterLock lock(u->mu_);
    u->config_.ManifestURL = TrimSpace(defaultManifestURL);
    u->config_.InstallDir = std::move(paths.InstallDir);
    u->config_.Locale = "tr";
  }
  // A missing, unreadable or unparsable file leaves these defaults in place.
  (void)u->LoadConfig();
  return u;
}

std::unique_ptr<Updater> Updater::NewUpdater(std::string configPath, std::string installDir) {
  UpdaterOptions options;
  options.ConfigPath = std::move(configPath);
  options.InstallDir = std::move(installDir);
  return NewUpdater(std::move(options));
}

dh::Config Updater::Config() const {
  ReaderLock lock(mu_);
  return config_;
}

Result<void> Updater::SetConfig(dh::Config c) {
  dh::Config current = Config();
  dh::Config normalized = normalizeConfig(std::move(c), current.InstallDir);
  if (auto valid = ValidateConfig(normalized); !valid) return valid;
  {
    WriterLock lock(mu_);
    config_ = normalized;
  }
  return SaveConfig();
}

Result<void> Updater::LoadConfig() {
  auto data = ReadRecordFile(configPath_);
  if (!data) {
    if (data.error().Is(ErrorKind::kNotFound)) return Ok();
    return Fail(data.error());
  }
  auto parsed = ParseConfigJson(*data);
  if (!parsed) return Fail(Error::Wrap("parse " + configPath_, parsed.error()));
  WriterLock lock(mu_);
  config_ = normalizeConfig(std::move(*parsed), config_.InstallDir);
  return Ok();
}

Result<void> Updater::SaveConfig() {
  MutexLock saveLock(saveMu_);
  // Copy inside the save lock so that the last save writes the newest settings.
  dh::Config c = Config();
  if (auto r = MkdirAll(DirName(configPath_), 0755); !r) return r;
  return atomicWriteFile(configPath_, EncodeConfigFile(c), 0644);
}

std::shared_ptr<const Manifest> Updater::LastManifest() const {
  ReaderLock lock(mu_);
  return lastManifest_;
}

std::shared_ptr<const CheckResult> Updater::LastCheck() const {
  ReaderLock lock(mu_);
  return lastCheck_;
}

std::shared_ptr<const ServerProbeResult> Updater::LastProbe() const {
  ReaderLock lock(mu_);
  return lastProbe_;
}

void Updater::storeLastManifest(std::shared_ptr<const Manifest> m) {
  WriterLock lock(mu_);
  lastManifest_ = std::move(m);
}

void Updater::storeLastCheck(std::shared_ptr<const CheckResult> c) {
  WriterLock lock(mu_);
  lastCheck_ = std::move(c);
}

void Updater::storeLastCheckAndManifest(std::shared_ptr<const CheckResult> c,
                                        std::shared_ptr<const Manifest> m) {
  WriterLock lock(mu_);
  lastCheck_ = std::move(c);
  lastManifest_ = std::move(m);
}

void Updater::storeProbe(const ServerProbeResult& r) {
  auto copy = std::make_shared<const ServerProbeResult>(r);
  WriterLock lock(mu_);
  lastProbe_ = std::move(copy);
}

std::string Updater::PCKPath() const { return JoinPath(Config().InstallDir, file_name::kPack); }

std::string Updater::KnownDigestsPath() const {
  return JoinPath(Config().InstallDir, file_name::kKnownDigests);
}

std::string Updater::InstallStatePath() const {
  return JoinPath(Config().InstallDir, file_name::kInstallState);
}

std::string Updater::effectivePlatform() const {
  return platform_.empty() ? std::string(kPlatformKey) : platform_;
}

ServerAddress Updater::EffectiveServer() const {
  dh::Config c = Config();
  auto m = LastManifest();
  ServerAddress a;
  a.host = c.ServerHostOverride;
  if (a.host.empty() && m) a.host = m->Server.Host;
  if (c.ServerPortOverride != 0) {
    a.port = c.ServerPortOverride;
  } else if (m && m->Server.Port > 0) {
    a.port = m->Server.Port;
  } else {
    a.port = a.host.empty() ? 0 : 24567;
  }
  return a;
}

std::string Updater::resolveEnginePath(std::string_view manifestExecutable,
                                       const InstallState* state) const {
  dh::Config c = Config();
  if (!c.EngineOverridePath.empty()) return c.EngineOverridePath;
  std::string exe = TrimSpace(manifestExecutable);
  if (exe.empty() && state != nullptr) exe = TrimSpace(state->Executable);
  if (exe.empty()) exe = file_name::kDefaultEngineExecutable;
  // Cleaning could drop the element holding a NUL and name a real file; kept
  // whole, the path names nothing (fileExists is false for it) and nothing is
  // started.
  if (exe.find('\0') != std::string::npos) {
    return exe.front() == '/' ? exe : c.InstallDir + "/" + exe;
  }
  // Cleaned as the engine install cleans the name it installs under, so that
  // "/dir/game/" or "/dir/game/." is looked for where it was put.
  if (exe.front() == '/') return CleanPath(exe);
  return JoinPath(c.InstallDir, exe);
}

Result<std::string> Updater::CurrentExecutablePath() const {
  if (!TrimSpace(executablePath_).empty()) return executablePath_;
  return resolveCurrentExecutable();
}

DownloadResult Updater::downloadAndVerifyWithStages(const Context& ctx, const DownloadRequest& req,
                                                    const ProgressSink& sink) {
  return dh::downloadAndVerifyWithStages(ctx, *httpClient_, req, sink, downloadTimings_);
}

Result<std::shared_ptr<InstallState>> Updater::LoadInstallState() const {
  auto data = ReadRecordFile(InstallStatePath());
  if (!data) {
    if (data.error().Is(ErrorKind::kNotFound)) return std::shared_ptr<InstallState>();
    return Fail(data.error());
  }
  auto parsed = ParseInstallStateJson(*data);
  if (!parsed)
    return Fail(Error::Wrap("parse " + std::string(file_name::kInstallState), parsed.error()));
  return std::make_shared<InstallState>(std::move(*parsed));
}

Result<void> Updater::SaveInstallState(const InstallState& s) const {
  dh::Config c = Config();
  if (auto r = MkdirAll(c.InstallDir, 0755); !r) return r;
  return atomicWriteFile(JoinPath(c.InstallDir, file_name::kInstallState),
                         EncodeInstallStateFile(s), 0644);
}

}  // namespace dh
