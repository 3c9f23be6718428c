#include "update/updater.h"

// The facade: settings, the cached results, and the forwarding of each
// operation to its unit.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/build_info.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "update/installation/install_state.h"
#include "update/operations/apply.h"
#include "update/operations/check.h"
#include "update/operations/launch.h"
#include "update/operations/self_update.h"
#include "update/operations/update_services.h"
#include "update/operations/verify.h"
#include "update/release/manifest.h"

namespace dh {

namespace {

// The limiter the caller gave, else the updater's own.
RateLimiter* limiterOf(const HttpClientOptions& http, RateLimiter* own) {
  return http.Limiter != nullptr ? http.Limiter : own;
}

HttpClientOptions limitedBy(HttpClientOptions http, RateLimiter* own) {
  http.Limiter = limiterOf(http, own);
  return http;
}

DownloadTimings withGate(DownloadTimings t, TransferGate* gate) {
  if (t.Gate == nullptr) t.Gate = gate;
  return t;
}

// The manifest is fetched with the downloads' retries.
ManifestFetchOptions manifestFetch(const DownloadTimings& t) {
  return ManifestFetchOptions{.Retry = t.Retry, .TimeSource = t.TimeSource, .Announce = {}};
}

}  // namespace

Updater::Updater(UpdaterOptions o)
    : httpClient_(o.HTTPClient ? std::move(o.HTTPClient)
                               : NewHttpClient(limitedBy(o.HTTP, &ownLimiter_))),
      limiter_(limiterOf(o.HTTP, &ownLimiter_)),
      configPath_(std::move(o.ConfigPath)),
      platform_(std::move(o.Platform)),
      executablePath_(std::move(o.ExecutablePath)),
      skipSelfUpdate_(o.SkipSelfUpdate),
      relaunchFunc_(std::move(o.RelaunchFunc)),
      downloadTimings_(withGate(o.Download, &gate_)),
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
  u->applyDownloadLimit();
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
  applyDownloadLimit();
  return SaveConfig();
}

void Updater::applyDownloadLimit() {
  // A file may hold a value the settings endpoint would refuse; the nearest
  // valid one applies.
  const int64_t kib = std::clamp<int64_t>(Config().DownloadLimitKiBs, 0, kMaxDownloadLimitKiBs);
  limiter_->SetRate(kib * 1024);
}

namespace {

// Takes the group's and others' access away from the settings file, unless it
// is not a regular file of its own (a link is left as it is).
void restrictToOwner(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 0700);
}

}  // namespace

Result<void> Updater::LoadConfig() {
  auto data = ReadRecordFile(configPath_);
  if (!data) {
    if (data.error().Is(ErrorKind::kNotFound)) return Ok();
    return Fail(data.error());
  }
  auto parsed = ParseConfigJson(*data);
  if (!parsed) return Fail(Error::Wrap("parse " + configPath_, parsed.error()));
  // A file written before credentials made it private.
  if (HoldsCredentials(*parsed)) restrictToOwner(configPath_);
  // The rules look at the file system (links of the install directory): not
  // under the lock.
  const std::string fallback = Config().InstallDir;
  std::vector<std::string> leftOut;
  dh::Config loaded =
      LeaveOutInvalidSettings(normalizeConfig(std::move(*parsed), fallback), fallback, leftOut);
  {
    WriterLock lock(mu_);
    config_ = std::move(loaded);
    settingsLeftOut_ = std::move(leftOut);
  }
  applyDownloadLimit();
  return Ok();
}

std::vector<std::string> Updater::SettingsLeftOut() const {
  ReaderLock lock(mu_);
  return settingsLeftOut_;
}

Result<void> Updater::SaveConfig() {
  MutexLock saveLock(saveMu_);
  // Copy inside the save lock so that the last save writes the newest settings.
  dh::Config c = Config();
  if (auto r = MkdirAll(DirName(configPath_), 0755); !r) return r;
  return atomicWriteFile(configPath_, EncodeConfigFile(c), HoldsCredentials(c) ? 0600 : 0644);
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

Installation Updater::Snapshot() const {
  return Installation{
      .Settings = Config(),
      .Platform = effectivePlatform(),
      .ConfigPath = configPath_,
      .ExecutablePath = executablePath_,
  };
}

std::string Updater::PCKPath() const { return Snapshot().PCKPath(); }

std::string Updater::KnownDigestsPath() const { return Snapshot().KnownDigestsPath(); }

std::string Updater::InstallStatePath() const { return Snapshot().InstallStatePath(); }

std::string Updater::effectivePlatform() const {
  return platform_.empty() ? std::string(kPlatformKey) : platform_;
}

ServerAddress Updater::EffectiveServer() const {
  dh::Config c = Config();
  auto m = LastManifest();
  return dh::EffectiveServer(c, m.get());
}

std::string Updater::resolveEnginePath(std::string_view manifestExecutable,
                                       const InstallState* state) const {
  return Snapshot().ResolveEnginePath(manifestExecutable, state);
}

Result<std::string> Updater::CurrentExecutablePath() const {
  return Snapshot().CurrentExecutablePath();
}

Result<std::shared_ptr<InstallState>> Updater::LoadInstallState() const {
  return Snapshot().LoadInstallState();
}

Result<void> Updater::SaveInstallState(const InstallState& s) const {
  return Snapshot().SaveInstallState(s);
}

Result<std::shared_ptr<const Manifest>> Updater::FetchManifest(const Context& ctx) const {
  return dh::FetchManifest(ctx, *httpClient_, Snapshot(), manifestFetch(downloadTimings_));
}

Result<std::shared_ptr<const CheckResult>> Updater::CheckUpdate(const Context& ctx) {
  auto checked = CheckForUpdate(ctx, *httpClient_, Snapshot(), skipSelfUpdate_,
                                manifestFetch(downloadTimings_));
  if (checked) storeLastCheckAndManifest(*checked, (*checked)->Manifest);
  return checked;
}

UpdateServices Updater::updateServices() {
  return UpdateServices{
      .Client = httpClient_.get(),
      .Download = downloadTimings_,
      .FreeSpace = freeSpace_,
      .Check = [this](const Context& ctx) { return CheckUpdate(ctx); },
      .RecordCheck = [this](std::shared_ptr<const CheckResult> c) { storeLastCheck(std::move(c)); },
  };
}

Result<InstallState> Updater::ApplyUpdate(const Context& ctx, const ProgressSink& sink) {
  return ApplyGameUpdate(ctx, Snapshot(), updateServices(), sink);
}

VerifyOutcome Updater::VerifyLocalFiles(const Context& ctx) {
  return VerifyInstalledPack(
      ctx, Snapshot(),
      VerifyOptions{
          .Client = httpClient_.get(),
          .Fetch = manifestFetch(downloadTimings_),
          .Cached = LastManifest(),
          .RecordManifest =
              [this](std::shared_ptr<const Manifest> m) { storeLastManifest(std::move(m)); },
      });
}

Result<std::string> Updater::ApplyLauncherUpdate(const Context& ctx, const ProgressSink& sink) {
  if (skipSelfUpdate_) return Fail("launcher self-update is disabled");
  return UpdateLauncher(ctx, Snapshot(), updateServices(), sink);
}

Result<void> Updater::Relaunch(const std::string& exe, const std::vector<std::string>& args) {
  if (relaunchFunc_) return relaunchFunc_(exe, args);
  return StartLauncher(exe, args);
}

LaunchOutcome Updater::LaunchGame() {
  return LaunchInstalledGame(Snapshot(), LastManifest().get());
}

ServerProbeResult Updater::ProbeServer(const Context& ctx) {
  ServerProbeResult r = ProbeGameServer(ctx, ProbeRequest{
                                                 .Server = EffectiveServer(),
                                                 .Timings = probeTimings_,
                                                 .Resolver = probeResolver_,
                                                 .ManifestURL = Config().ManifestURL,
                                                 .Client = httpClient_.get(),
                                             });
  storeProbe(r);
  return r;
}

}  // namespace dh
