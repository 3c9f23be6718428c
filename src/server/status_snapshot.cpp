#include "server/status_snapshot.h"

#include "base/build_info.h"
#include "base/json_record.h"
#include "platform/files.h"
#include "update/digest/known_digest.h"
#include "update/operations/check.h"
#include "update/operations/download_estimate.h"

namespace dh {

namespace {

bool noLastError(const StatusSnapshot& s) { return s.LastError.empty(); }

// The disk figures of a "disk_space" failure, when it named them.
bool noDiskFigures(const StatusSnapshot& s) {
  return noLastError(s) || s.LastErrorClass.Name != "disk_space" ||
         s.LastErrorClass.NeededBytes < 0 || s.LastErrorClass.FreeBytes < 0;
}

const JsonFields<StatusSnapshot, 28> kStatusSnapshotFields = {{
    {"platform", &StatusSnapshot::Platform},
    {"config", JsonWrittenMember(&StatusSnapshot::Config, WriteConfigJson)},
    {"local_state", JsonWrittenPointee(&StatusSnapshot::LocalState, WriteInstallStateJson), true},
    {"local_pck_sha256", &StatusSnapshot::LocalPCKSHA256},
    {"local_pck_size", &StatusSnapshot::LocalPCKSize},
    {"pck_exists", &StatusSnapshot::PCKExists},
    {"executable_exists", &StatusSnapshot::ExecutableExists},
    {"manifest", JsonWrittenPointee(&StatusSnapshot::Manifest, WriteManifestJson), true},
    {"check", JsonWrittenPointee(&StatusSnapshot::Check, WriteCheckResultJson), true},
    {"probe", JsonWrittenPointee(&StatusSnapshot::Probe, WriteServerProbeResultJson), true},
    {"busy", &StatusSnapshot::Busy},
    {"busy_op", &StatusSnapshot::BusyOp, true},
    {"paused", &StatusSnapshot::Paused},
    {"progress", JsonWrittenMember(&StatusSnapshot::Progress, WriteProgressJson)},
    {"last_error", &StatusSnapshot::LastError, true},
    {"last_error_op", &StatusSnapshot::LastErrorOp, true},
    {"last_error_class",
     JsonWrittenValue<StatusSnapshot>([](JsonWriter& w, const StatusSnapshot& s) {
       w.String(s.LastErrorClass.Name.empty() ? std::string_view("other") : s.LastErrorClass.Name);
     }),
     false, noLastError},
    {"last_error_needed_bytes",
     JsonWrittenValue<StatusSnapshot>(
         [](JsonWriter& w, const StatusSnapshot& s) { w.Int(s.LastErrorClass.NeededBytes); }),
     false, noDiskFigures},
    {"last_error_free_bytes",
     JsonWrittenValue<StatusSnapshot>(
         [](JsonWriter& w, const StatusSnapshot& s) { w.Int(s.LastErrorClass.FreeBytes); }),
     false, noDiskFigures},
    {"server_host", &StatusSnapshot::ServerHost},
    {"server_port", &StatusSnapshot::ServerPort},
    {"launcher_version", &StatusSnapshot::LauncherVersion},
    {"launcher_update_available", &StatusSnapshot::LauncherUpdateAvailable},
    {"launcher_remote_version", &StatusSnapshot::LauncherRemoteVersion, true},
    {"launcher_download_bytes", &StatusSnapshot::LauncherDownloadBytes, true},
    {"log_path", &StatusSnapshot::LogPath, true},
    {"download_bytes_estimate", &StatusSnapshot::DownloadBytesEstimate, false,
     NoDownloadEstimate<StatusSnapshot>},
    {"download_bytes_estimate_upper_bound", &StatusSnapshot::DownloadBytesEstimateUpperBound, false,
     NoDownloadEstimateBound<StatusSnapshot>},
}};

}  // namespace

void WriteStatusSnapshotJson(JsonWriter& w, const StatusSnapshot& s) {
  WriteJsonRecord(w, s, kStatusSnapshotFields);
}

StatusSnapshot ReadUpdaterStatus(const Updater& updater) {
  StatusSnapshot s;
  s.Platform = updater.effectivePlatform();
  s.Config = updater.Config();
  if (auto state = updater.LoadInstallState(); state && *state) s.LocalState = *state;
  s.Manifest = updater.LastManifest();
  s.Check = updater.LastCheck();
  s.Probe = updater.LastProbe();
  // An unchanged pack's digest comes from the record, without a read.
  if (auto digest = KnownDigests(updater.KnownDigestsPath()).Digest(updater.PCKPath())) {
    s.LocalPCKSHA256 = digest->SHA256;
    s.LocalPCKSize = digest->Size;
    s.PCKExists = true;
  }
  std::string executable;
  if (s.Manifest) {
    if (auto entry = s.Manifest->Platform(s.Platform)) executable = entry->Executable;
  }
  std::string enginePath = updater.resolveEnginePath(executable, s.LocalState.get());
  s.ExecutableExists = !enginePath.empty() && fileExists(enginePath);
  auto server = updater.EffectiveServer();
  s.ServerHost = server.Host;
  s.ServerPort = server.Port;
  s.LauncherVersion = std::string(kLauncherVersion);
  if (s.Check) {
    s.LauncherUpdateAvailable = s.Check->LauncherUpdateAvailable;
    s.LauncherRemoteVersion = s.Check->LauncherRemoteVersion;
    s.LauncherDownloadBytes = s.Check->LauncherDownloadBytes;
    s.DownloadBytesEstimate = s.Check->DownloadBytesEstimate;
    s.DownloadBytesEstimateUpperBound = s.Check->DownloadBytesEstimateUpperBound;
  }
  return s;
}

}  // namespace dh
