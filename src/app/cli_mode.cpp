#include "app/cli_mode.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "base/build_info.h"
#include "base/context.h"
#include "base/text.h"
#include "net/url_redaction.h"
#include "platform/activity_log.h"
#include "platform/broken_pipe.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "update/installation/install_state.h"
#include "update/operations/check.h"
#include "update/operations/launch.h"
#include "update/operations/progress_log.h"
#include "update/updater.h"

namespace dh {
namespace {

// Every text of ours that can carry something a server sent (versions, error
// messages with status texts, paths from the manifest) is written with its
// control characters escaped, so that it cannot drive the terminal.
std::string shown(std::string_view text) { return EscapeControls(text); }

constexpr double kMiB = 1048576.0;

// "  12 s left", "  3 min left", "  1 h 05 min left", padded so that a shorter
// text clears a longer one on the same in-place line; nothing while the time
// left is unknown.
std::string timeLeft(int64_t seconds) {
  char text[64] = "";
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "  %lld h %02lld min left",
                  static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60));
  } else if (seconds >= 60) {
    std::snprintf(text, sizeof text, "  %lld min left",
                  static_cast<long long>((seconds + 30) / 60));
  } else if (seconds >= 0) {
    std::snprintf(text, sizeof text, "  %lld s left", static_cast<long long>(seconds));
  }
  std::string out = text;
  if (!out.empty()) out.resize(std::max<size_t>(out.size(), 20), ' ');
  return out;
}

// Prints game update progress: in-place lines while downloading, one line
// per stage otherwise.
class GameProgressPrinter {
 public:
  void operator()(const Progress& p) {
    if (p.Stage == stage::kDownloading && !p.Message.empty() && p.Message != said_) {
      // What a download reuses, or that it retries: a line of its own, once.
      if (last_ == stage::kDownloading) std::fputs("\n", stdout);
      std::printf("[%-11s] %s  %s\n", ToUpperASCII(p.Stage).c_str(), shown(p.Component).c_str(),
                  shown(p.Message).c_str());
      std::fflush(stdout);
      said_ = p.Message;
      if (last_ == stage::kDownloading) last_.clear();
    }
    if (p.Stage == stage::kDownloading && p.TotalBytes > 0) {
      std::printf("\r[%-11s] %s  %.1f / %.1f MB  (%.1f MB/s)  %5.1f%%%s",
                  ToUpperASCII(p.Stage).c_str(), shown(p.Component).c_str(),
                  static_cast<double>(p.BytesDownloaded) / kMiB,
                  static_cast<double>(p.TotalBytes) / kMiB, p.SpeedMBps, p.Percent,
                  timeLeft(p.EtaSeconds).c_str());
      std::fflush(stdout);
      last_ = p.Stage;
      return;
    }
    if (p.Stage == last_) return;
    if (last_ == stage::kDownloading) std::fputs("\n", stdout);
    std::string text = shown(TrimSpace(p.Component + " " + p.Message));
    std::printf("[%-11s] %s\n", ToUpperASCII(p.Stage).c_str(), text.c_str());
    std::fflush(stdout);
    last_ = p.Stage;
  }
  const std::string& lastStage() const { return last_; }

 private:
  std::string last_;
  std::string said_;  // the last download message printed
};

void printLauncherProgress(const Progress& p) {
  static std::string said;  // the last download message printed
  if (p.Stage == stage::kDownloadingLauncher && !p.Message.empty() && p.Message != said) {
    std::printf("\n[LAUNCHER   ] %s\n", shown(p.Message).c_str());
    said = p.Message;
  }
  if (p.Stage != stage::kDownloadingLauncher || p.TotalBytes <= 0) return;
  std::printf("\r[LAUNCHER   ] %.1f / %.1f MB  (%.1f MB/s)  %5.1f%%%s",
              static_cast<double>(p.BytesDownloaded) / kMiB,
              static_cast<double>(p.TotalBytes) / kMiB, p.SpeedMBps, p.Percent,
              timeLeft(p.EtaSeconds).c_str());
  std::fflush(stdout);
}

}  // namespace

int runCLI(Updater& updater, bool updateOnly, const std::vector<std::string>& args) {
  Context ctx = Context::Background().WithCancel();
  // Without the guard (no pipe or thread to be had) a signal ends the process
  // as it would any program.
  auto signals = SignalGuard::CancelOnSignal(ctx);
  // A reader of our output that goes away must not stop the update; the
  // progress lines are then simply lost.
  IgnoreBrokenPipe brokenPipe;

  const dh::Config cfg = updater.Config();
  if (cfg.ManifestURL.empty()) {
    std::fputs("error: manifest URL is required in CLI mode (pass --manifest <url>)\n", stderr);
    return 2;
  }

  std::printf("DUSKHARBOR // FORGE LAUNCHER v%s (platform=%s)\n",
              std::string(kLauncherVersion).c_str(), updater.effectivePlatform().c_str());
  // The settings keep the URL as given; what is printed and logged names it
  // without its credentials.
  const std::string manifestURL = RedactURL(cfg.ManifestURL);
  std::printf("manifest: %s\ninstall:  %s\n", shown(manifestURL).c_str(),
              shown(cfg.InstallDir).c_str());
  std::fflush(stdout);
  LogActivity("headless: manifest " + manifestURL + ", install " + cfg.InstallDir);

  if (!updater.SkipSelfUpdate()) {
    // A failed check is not reported here: the game update checks again.
    auto check = updater.CheckUpdate(ctx);
    if (check && (*check)->LauncherUpdateAvailable) {
      std::printf("launcher update available: v%s -> v%s\n", std::string(kLauncherVersion).c_str(),
                  shown((*check)->LauncherRemoteVersion).c_str());
      std::fflush(stdout);
      LogActivity("launcher update available: v" + std::string(kLauncherVersion) + " -> v" +
                  (*check)->LauncherRemoteVersion);
      ProgressLogger logged("update-launcher");
      auto exe = updater.ApplyLauncherUpdate(ctx, [&logged](Progress p) {
        logged(p);
        printLauncherProgress(p);
      });
      std::fputs("\n", stdout);
      std::fflush(stdout);
      if (!exe) {
        LogActivity("launcher self-update failed: " + exe.error().Message());
        std::fprintf(stderr, "launcher self-update failed: %s\n",
                     shown(exe.error().Message()).c_str());
        return 1;
      }
      std::fputs("restarting updated launcher...\n", stdout);
      std::fflush(stdout);
      std::vector<std::string> restartArgs = args;
      restartArgs.push_back("--skip-self-update");
      LogActivity("restarting updated launcher: " + *exe);
      auto status = RunForeground(*exe, restartArgs);
      if (!status) {
        LogActivity("restart failed: " + status.error().Message());
        std::fprintf(stderr, "restart failed: %s\n", shown(status.error().Message()).c_str());
        return 1;
      }
      return *status;
    }
  }

  GameProgressPrinter printer;
  ProgressLogger logged("update");
  auto installed = updater.ApplyUpdate(ctx, [&printer, &logged](Progress p) {
    logged(p);
    printer(p);
  });
  if (printer.lastStage() == stage::kDownloading) std::fputs("\n", stdout);
  std::fflush(stdout);
  if (!installed) {
    LogActivity("update failed: " + installed.error().Message());
    std::fprintf(stderr, "update failed: %s\n", shown(installed.error().Message()).c_str());
    return 1;
  }
  std::printf("installed: version=%s pck_sha256=%s\n", shown(installed->Version).c_str(),
              shown(installed->PCKSHA256.substr(0, 12)).c_str());
  std::fflush(stdout);
  LogActivity("installed: version " + installed->Version + ", pck_sha256 " + installed->PCKSHA256);
  if (updateOnly) return 0;

  LaunchOutcome launched = updater.LaunchGame();
  if (launched.error) {
    LogActivity("launch failed: " + launched.error->Message());
    std::fprintf(stderr, "launch failed: %s\n", shown(launched.error->Message()).c_str());
    return 1;
  }
  LogActivity("launched: pid " + std::to_string(launched.value.PID) + ", " +
              launched.value.Executable);
  std::printf("launched: pid=%d exe=%s\n", launched.value.PID,
              shown(launched.value.Executable).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace dh
