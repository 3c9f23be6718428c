#include "app/cli_mode.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/build_info.h"
#include "base/context.h"
#include "base/text.h"
#include "platform/broken_pipe.h"
#include "platform/process.h"
#include "update/updater.h"

namespace dh {
namespace {

// Turns SIGINT and SIGTERM into cancellation of a context for as long as it
// lives: the first signal cancels, later ones are swallowed, and neither ends
// the process. The handler only writes to a pipe; a watcher thread does the
// cancelling, which is not safe inside a signal handler.
class SignalCancellation {
 public:
  explicit SignalCancellation(Context ctx) : ctx_(std::move(ctx)) {
    if (::pipe(fds_) != 0) return;
    ::fcntl(fds_[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds_[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    writeFd_ = fds_[1];
    watcher_ = std::thread([this] {
      char c;
      for (;;) {
        ssize_t n = ::read(fds_[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == 'q') return;
        ctx_.Cancel();
      }
    });
    struct sigaction sa {};
    sa.sa_handler = &SignalCancellation::onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    installed_ = true;
  }

  ~SignalCancellation() {
    if (installed_) {
      ::sigaction(SIGINT, &oldInt_, nullptr);
      ::sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    if (watcher_.joinable()) {
      char q = 'q';
      while (::write(fds_[1], &q, 1) < 0 && errno == EINTR) {
      }
      watcher_.join();
    }
    writeFd_ = -1;
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  SignalCancellation(const SignalCancellation&) = delete;
  SignalCancellation& operator=(const SignalCancellation&) = delete;

 private:
  static void onSignal(int) {
    int saved = errno;
    if (writeFd_ >= 0) {
      char c = 's';
      [[maybe_unused]] ssize_t n = ::write(writeFd_, &c, 1);
    }
    errno = saved;
  }

  static inline volatile sig_atomic_t writeFd_ = -1;
  Context ctx_;
  int fds_[2] = {-1, -1};
  std::thread watcher_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  bool installed_ = false;
};

// Every text of ours that can carry something a server sent (versions, error
// messages with status texts, paths from the manifest) is written with its
// control characters escaped, so that it cannot drive the terminal.
std::string shown(std::string_view text) { return EscapeControls(text); }

constexpr double kMiB = 1048576.0;

// Prints game update progress: in-place lines while downloading, one line
// per stage otherwise.
class GameProgressPrinter {
 public:
  void operator()(const Progress& p) {
    if (p.Stage == stage::kDownloading && p.TotalBytes > 0) {
      std::printf("\r[%-11s] %s  %.1f / %.1f MB  (%.1f MB/s)  %5.1f%%",
                  ToUpperASCII(p.Stage).c_str(), shown(p.Component).c_str(),
                  static_cast<double>(p.BytesDownloaded) / kMiB,
                  static_cast<double>(p.TotalBytes) / kMiB, p.SpeedMBps, p.Percent);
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
};

void printLauncherProgress(const Progress& p) {
  if (p.Stage != stage::kDownloadingLauncher || p.TotalBytes <= 0) return;
  std::printf("\r[LAUNCHER   ] %.1f / %.1f MB  (%.1f MB/s)  %5.1f%%",
              static_cast<double>(p.BytesDownloaded) / kMiB,
              static_cast<double>(p.TotalBytes) / kMiB, p.SpeedMBps, p.Percent);
  std::fflush(stdout);
}

}  // namespace

int runCLI(Updater& updater, bool updateOnly, const std::vector<std::string>& args) {
  Context ctx = Context::Background().WithCancel();
  SignalCancellation signals(ctx);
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
  std::printf("manifest: %s\ninstall:  %s\n", shown(cfg.ManifestURL).c_str(),
              shown(cfg.InstallDir).c_str());
  std::fflush(stdout);

  if (!updater.SkipSelfUpdate()) {
    // A failed check is not reported here: the game update checks again.
    auto check = updater.CheckUpdate(ctx);
    if (check && (*check)->LauncherUpdateAvailable) {
      std::printf("launcher update available: v%s -> v%s\n", std::string(kLauncherVersion).c_str(),
                  shown((*check)->LauncherRemoteVersion).c_str());
      std::fflush(stdout);
      auto exe = updater.ApplyLauncherUpdate(ctx, printLauncherProgress);
      std::fputs("\n", stdout);
      std::fflush(stdout);
      if (!exe) {
        std::fprintf(stderr, "launcher self-update failed: %s\n",
                     shown(exe.error().message()).c_str());
        return 1;
      }
      std::fputs("restarting updated launcher...\n", stdout);
      std::fflush(stdout);
      std::vector<std::string> restartArgs = args;
      restartArgs.push_back("--skip-self-update");
      auto status = RunForeground(*exe, restartArgs);
      if (!status) {
        std::fprintf(stderr, "restart failed: %s\n", shown(status.error().message()).c_str());
        return 1;
      }
      return *status;
    }
  }

  GameProgressPrinter printer;
  auto installed = updater.ApplyUpdate(ctx, [&printer](Progress p) { printer(p); });
  if (printer.lastStage() == stage::kDownloading) std::fputs("\n", stdout);
  std::fflush(stdout);
  if (!installed) {
    std::fprintf(stderr, "update failed: %s\n", shown(installed.error().message()).c_str());
    return 1;
  }
  std::printf("installed: version=%s pck_sha256=%s\n", shown(installed->Version).c_str(),
              shown(installed->PCKSHA256.substr(0, 12)).c_str());
  std::fflush(stdout);
  if (updateOnly) return 0;

  LaunchResult launched = updater.LaunchGame();
  if (launched.error) {
    std::fprintf(stderr, "launch failed: %s\n", shown(launched.error->message()).c_str());
    return 1;
  }
  std::printf("launched: pid=%d exe=%s\n", launched.value.pid,
              shown(launched.value.executable).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace dh
