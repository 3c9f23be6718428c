#include "server/status_snapshot.h"

#include "base/build_info.h"
#include "base/json_write.h"
#include "platform/files.h"
#include "update/check.h"
#include "update/known_digest.h"

namespace dh {

void WriteStatusSnapshotJson(JsonWriter& w, const StatusSnapshot& s) {
  w.BeginObject();
  w.Field("platform", s.Platform);
  w.Key("config");
  WriteConfigJson(w, s.Config);
  if (s.LocalState) {
    w.Key("local_state");
    WriteInstallStateJson(w, *s.LocalState);
  }
  w.Field("local_pck_sha256", s.LocalPCKSHA256);
  w.Field("local_pck_size", s.LocalPCKSize);
  w.Field("pck_exists", s.PCKExists);
  w.Field("executable_exists", s.ExecutableExists);
  if (s.Manifest) {
    w.Key("manifest");
    WriteManifestJson(w, *s.Manifest);
  }
  if (s.Check) {
    w.Key("check");
    WriteCheckResultJson(w, *s.Check);
  }
  if (s.Probe) {
    w.Key("probe");
    WriteServerProbeResultJson(w, *s.Probe);
  }
  w.Field("busy", s.Busy);
  if (!s.BusyOp.empty()) w.Field("busy_op", s.BusyOp);
  w.Field("paused", s.Paused);
  w.Key("progress");
  WriteProgressJson(w, s.Progress);
  if (!s.LastError.empty()) w.Field("last_error", s.LastError);
  if (!s.LastErrorOp.empty()) w.Field("last_error_op", s.LastErrorOp);
  if (!s.LastError.empty()) {
    w.Field("last_error_class",
            s.LastErrorClass.Name.empty() ? std::string("other") : s.LastErrorClass.Name);
    if (s.LastErrorClass.Name == "disk_space" && s.LastErrorClass.NeededBytes >= 0 &&
        s.LastErrorClass.FreeBytes >= 0) {
      w.Field("last_error_needed_bytes", s.LastErrorClass.NeededBytes);
      w.Field("last_error_free_bytes", s.LastErrorClass.FreeBytes);
    }
  }
  w.Field("server_host", s.ServerHost);
  w.Field("server_port", s.ServerPort);
  w.Field("launcher_version", s.LauncherVersion);
  w.Field("launcher_update_available", s.LauncherUpdateAvailable);
  if (!s.LauncherRemoteVersion.empty()) {
    w.Field("launcher_remote_version", s.LauncherRemoteVersion);
  }
  if (s.LauncherDownloadBytes != 0) w.Field("launcher_download_bytes", s.LauncherDownloadBytes);
  if (!s.LogPath.empty()) w.Field("log_path", s.LogPath);
  if (s.DownloadBytesEstimate > 0) {
    w.Field("download_bytes_estimate", s.DownloadBytesEstimate);
    if (s.DownloadBytesEstimateUpperBound) w.Field("download_bytes_estimate_upper_bound", true);
  }
  w.EndObject();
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
