#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace dh {

class JsonWriter;

// A pack assembled from the installed one's unchanged pieces.
struct PatchFigures {
  // "path": "in_place" (a clone: only the changed blocks were written) or
  // "copied" (the unchanged pieces copied in the kernel); empty: no patch.
  std::string Path;
  int64_t WrittenBytes = 0;    // "written_bytes": bytes written into the new pack
  int64_t UnchangedBytes = 0;  // "unchanged_bytes": of the installed pack, kept as they were

  bool operator==(const PatchFigures&) const = default;
};

// One progress report of a long operation.
struct Progress {
  std::string Stage;      // "stage": see the stage texts below
  std::string Component;  // "component": "engine", "pck", "launcher" or empty; omitted when empty
  int64_t BytesDownloaded = 0;  // "bytes_downloaded"
  int64_t TotalBytes = 0;       // "total_bytes"
  double SpeedMBps = 0;         // "speed_mbps", MiB per second of the current download
  double Percent = 0;           // "percent", 0..100
  std::string Message;          // "message": error text for "error"; omitted when empty
  // "eta_seconds": seconds until the operation's bytes have arrived at the
  // recent rate; -1 while unknown (omitted).
  int64_t EtaSeconds = -1;
  // "patch": how the pack was assembled from the installed one, in the final
  // report of its download; omitted when it was not.
  PatchFigures Patch{};

  bool operator==(const Progress&) const = default;
};

// Called synchronously on the thread of the operation.
using ProgressSink = std::function<void(Progress)>;

namespace stage {
inline constexpr const char* kIdle = "idle";
inline constexpr const char* kChecking = "checking";
inline constexpr const char* kDownloading = "downloading";
inline constexpr const char* kVerifying = "verifying";
inline constexpr const char* kInstalling = "installing";
inline constexpr const char* kReady = "ready";
inline constexpr const char* kError = "error";
inline constexpr const char* kDownloadingLauncher = "downloading_launcher";
inline constexpr const char* kVerifyingLauncher = "verifying_launcher";
inline constexpr const char* kRestartingLauncher = "restarting_launcher";
// A download held by the player (the bytes so far kept), and an operation
// the player called off.
inline constexpr const char* kPaused = "paused";
inline constexpr const char* kCancelled = "cancelled";
}  // namespace stage

void WriteProgressJson(JsonWriter& w, const Progress& p);

}  // namespace dh
