// The windowed mode with this machine's Chromium on a virtual X display: the
// launcher opens the page in an app window, the page's event stream and
// heartbeats reach the server, and once the browser is gone the launcher
// ends by itself at the product's idle timings.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/background_process.h"
#include "support/page_session_client.h"
#include "support/release_server.h"
#include "support/test_util.h"

namespace dh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::BackgroundProcess;
using test::ReadFileOrEmpty;
using test::TempDir;
using test::WriteFileOrDie;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kChromium = "/usr/bin/chromium";

bool isExecutable(const char* path) { return ::access(path, X_OK) == 0; }

// Pids of the processes whose command line mentions `needle`.
std::vector<int> processesMentioning(const std::string& needle) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    std::string cmdline = ReadFileOrEmpty("/proc/" + std::string(e->d_name) + "/cmdline");
    if (cmdline.find(needle) != std::string::npos) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(proc);
  return pids;
}

// Established IPv4 connections whose local end is 127.0.0.1:port, that is
// clients connected to our server.
int connectionsTo(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  char local[64];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, localAddr, remoteAddr, state;
    fields >> slot >> localAddr >> remoteAddr >> state;
    if (localAddr == local && state == "01") ++n;
  }
  return n;
}

class RealWindow : public ::testing::Test {
 protected:
  TempDir tmp;
  std::unique_ptr<BackgroundProcess> xvfb;
  std::string display;
  std::string profile = tmp / "home/.cache/duskharbor-launcher-window";

  void SetUp() override {
    if (!isExecutable(kXvfb)) GTEST_SKIP() << "Xvfb cannot start: " << kXvfb << " is missing";
    if (!isExecutable(kChromium)) {
      GTEST_SKIP() << "chromium cannot start: " << kChromium << " is missing";
    }
    // -displayfd picks a free display number and writes it to standard output.
    xvfb = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{kXvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                 "1280x800x24"},
        std::vector<std::string>{}, tmp.Path(), "xvfb");
    auto number = xvfb->WaitForLine("", 15s);
    if (!number || number->empty()) {
      GTEST_SKIP() << "Xvfb cannot start: " << xvfb->Err();
    }
    display = ":" + *number;

    // Chromium as the launcher finds it on the search path: this machine's
    // own, kept off the network it would otherwise reach for (updates, sync,
    // safe browsing; every host name resolves to nothing, so no lookup leaves
    // the browser), and with its output kept for the failure message.
    WriteFileOrDie(tmp / "bin/chromium",
                   "#!/bin/sh\n"
                   "exec " +
                       std::string(kChromium) +
                       " --disable-background-networking --disable-component-update"
                       " --disable-sync --disable-quic --no-first-run --disable-default-apps"
                       " --disable-domain-reliability --disable-client-side-phishing-detection"
                       " --password-store=basic --disable-gpu"
                       " '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1'"
                       " \"$@\" >>\"$0.log\" 2>&1\n",
                   0755);
  }

  void TearDown() override {
    killBrowser();
    if (xvfb) {
      xvfb->Signal(SIGTERM);  // lets it remove its lock file and socket
      if (!xvfb->Wait(5s)) xvfb.reset();
    }
  }

  void killBrowser() {
    for (int pid : processesMentioning("--user-data-dir=" + profile)) ::kill(pid, SIGKILL);
  }
  // As a player closes it: the browser ends in its own time (writing out
  // what it keeps), within 10 s, else it is killed.
  void closeBrowser() {
    for (int pid : processesMentioning("--user-data-dir=" + profile)) ::kill(pid, SIGTERM);
    for (int i = 0; i < 200 && !processesMentioning("--user-data-dir=" + profile).empty(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    killBrowser();
  }
  std::string browserLog() { return ReadFileOrEmpty(tmp / "bin/chromium.log"); }
};

TEST_F(RealWindow, ChromiumShowsThePageAndClosingItEndsTheLauncher) {
  test::ReleaseServer releases;
  releases.AddFile("/releases/manifest.json", "{}");
  BackgroundProcess launcher({DH_LAUNCHER_EXE, "--dir", tmp / "install", "--manifest",
                              releases.URL("/releases/manifest.json")},
                             {"HOME=" + (tmp / "home"), "DISPLAY=" + display, "XDG_CACHE_HOME",
                              "PATH=" + (tmp / "bin") + ":/usr/bin:/bin"},
                             tmp.Path(), "launcher");
  auto url = launcher.WaitForLine("Duskharbor Forge Launcher (chromium): ", 20s);
  ASSERT_TRUE(url) << launcher.Out() << launcher.Err();
  EXPECT_EQ(url->rfind("http://127.0.0.1:", 0), 0u) << *url;
  const uint16_t port = test::PortOf(*url);
  const std::string code = url->substr(url->find("?code=") + 6);
  ASSERT_EQ(code.size(), 64u) << *url;

  // The browser is up once a process runs with the window's profile, and
  // the page once it holds connections to the server.
  const auto started = Clock::now();
  bool browserSeen = false;
  Clock::time_point firstConnection{};
  while (Clock::now() - started < 60s) {
    browserSeen = browserSeen || !processesMentioning("--user-data-dir=" + profile).empty();
    if (connectionsTo(port) > 0 && firstConnection == Clock::time_point{}) {
      firstConnection = Clock::now();
    }
    // The page opens the event stream at once and sends a heartbeat every
    // 2.5 s; either is the first contact.
    if (firstConnection != Clock::time_point{} && Clock::now() - firstConnection > 4s) break;
    if (!browserSeen && Clock::now() - started > 20s) break;
    std::this_thread::sleep_for(50ms);
  }
  if (!browserSeen) GTEST_SKIP() << "chromium cannot start here:\n" << browserLog();
  ASSERT_NE(firstConnection, Clock::time_point{}) << "the page never connected to " << *url << "\n"
                                                  << browserLog();
  ASSERT_TRUE(launcher.Running()) << launcher.Err();
  EXPECT_TRUE(test::PathExists(profile + "/Default")) << "the browser did not use its profile";
  // The page's one-time code was handed over in a file, never on a command
  // line that other users could read.
  EXPECT_TRUE(processesMentioning(code).empty());

  closeBrowser();
  const auto closed = Clock::now();
  auto ended = launcher.Wait(25s);
  const double after = std::chrono::duration<double>(Clock::now() - closed).count();
  ASSERT_TRUE(ended) << "the launcher still runs 25 s after the browser went";
  EXPECT_EQ(ended->ExitCode, 0) << launcher.Err();
  EXPECT_GT(after, 10.0);
  // Idle exit comes only once a page has been in contact, and only a page
  // with the session reaches the server: so the window opened its session.
  EXPECT_LT(after, 13.0);  // the 2 s tick after the 10 s limit, and slack for a busy machine
  EXPECT_EQ(launcher.Out(), "Duskharbor Forge Launcher (chromium): " + *url + "\n");
  EXPECT_EQ(launcher.Err(), "");

  // The window kept no trace of the page's secrets in its profile: neither
  // the code nor the session's token in any address it visited.
  for (const std::string& needle : {code, std::string("#session="), std::string("?session=")}) {
    SCOPED_TRACE(needle);
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(profile, ec)) {
      if (!e.is_regular_file(ec)) continue;
      EXPECT_EQ(ReadFileOrEmpty(e.path().string()).find(needle), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace dh
