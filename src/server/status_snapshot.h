#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "update/error_class.h"
#include "update/installation/config.h"
#include "update/installation/install_state.h"
#include "update/release/manifest.h"
#include "update/transfer/progress.h"
#include "update/updater.h"

namespace dh {

class JsonWriter;

// One picture of the launcher for the page, assembled afresh each time.
struct StatusSnapshot {
  std::string Platform;                            // "platform"
  dh::Config Config;                               // "config"
  std::shared_ptr<const InstallState> LocalState;  // "local_state", omitted when absent
  std::string LocalPCKSHA256;                      // "local_pck_sha256"
  int64_t LocalPCKSize = 0;                        // "local_pck_size"
  bool PCKExists = false;                          // "pck_exists"
  bool ExecutableExists = false;                   // "executable_exists"
  std::shared_ptr<const dh::Manifest> Manifest;    // "manifest", omitted when absent
  std::shared_ptr<const CheckResult> Check;        // "check", omitted when absent
  std::shared_ptr<const ServerProbeResult> Probe;  // "probe", omitted when absent
  bool Busy = false;                               // "busy"
  std::string BusyOp;                              // "busy_op", omitted when empty
  bool Paused = false;                             // "paused": the downloads are held
  dh::Progress Progress;                           // "progress", always written
  std::string LastError;                           // "last_error", omitted when empty
  std::string LastErrorOp;                         // "last_error_op", omitted when empty
  // "last_error_class" (omitted without a last error); with "disk_space"
  // also "last_error_needed_bytes" and "last_error_free_bytes" when known.
  ErrorClass LastErrorClass;
  std::string ServerHost;                // "server_host"
  int64_t ServerPort = 0;                // "server_port"
  std::string LauncherVersion;           // "launcher_version"
  bool LauncherUpdateAvailable = false;  // "launcher_update_available"
  std::string LauncherRemoteVersion;     // "launcher_remote_version", omitted when empty
  int64_t LauncherDownloadBytes = 0;     // "launcher_download_bytes", omitted when 0
  std::string LogPath;                   // "log_path", omitted when empty
  // The cached check's figure of the bytes an update would fetch
  // ("download_bytes_estimate", omitted when 0) and whether it is only a
  // bound ("download_bytes_estimate_upper_bound", omitted when false).
  int64_t DownloadBytesEstimate = 0;
  bool DownloadBytesEstimateUpperBound = false;
};

void WriteStatusSnapshotJson(JsonWriter& w, const StatusSnapshot& s);

// The server's own part of a snapshot, copied under its lock.
struct OperationState {
  bool busy = false;
  std::string busyOp;
  dh::Progress progress;
  std::string lastError;
};

// Fills everything the Updater knows: settings, the install state read now,
// the pack hashed now (the whole file), the cached manifest, check and probe,
// whether the engine executable exists and the effective game server. Never
// fails: unreadable inputs show as absent or empty.
StatusSnapshot ReadUpdaterStatus(const Updater& updater);

}  // namespace dh
