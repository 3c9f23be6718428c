/*
 * Runs the launcher as a real child process against HTTP servers on the local machine and checks
 * what a user or script would see: exit status, output, log, files on disk and the requests that
 * arrived. The fixture serves a small release made of a manifest, a client script and a pack; a
 * test alters the manifest values or the server's behaviour, republishes if needed, runs the
 * launcher and inspects the result. Settings, log and install folder live below a temporary home,
 * so they carry over between the runs of one test but not between tests.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/base64.h"
#include "platform/files.h"
#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_util.h"

namespace dh {
namespace {

using test::Behavior;
using test::ManifestParams;
using test::PathExists;
using test::ReadFileOrEmpty;
using test::ReleaseServer;
using test::RunProcess;
using test::Sha256Hex;
using test::TempDir;
using test::WriteFileOrDie;

// A stand-in game client: records its arguments, working directory and the
// two server variables, each on its own line.
const char* kClient =
    "#!/bin/sh\n"
    "out=\"$(dirname \"$0\")/client-record.txt\"\n"
    "{ for a in \"$@\"; do echo \"arg=$a\"; done; echo \"cwd=$(pwd)\";\n"
    "  echo \"host=$DUSKHARBOR_SERVER_HOST\"; echo \"port=$DUSKHARBOR_SERVER_PORT\"; } > "
    "\"$out.part\"\n"
    "mv \"$out.part\" \"$out\"\n";

// Common ground for the headless tests: a release that installs and launches as it stands. Tests
// break or trim it by editing the published values and calling publish() again, since the server
// holds the manifest text rendered at the last call.
class Headless : public ::testing::Test {
 protected:
  TempDir home;
  ReleaseServer server;
  std::string installDir = home / "install";
  // At 300,000 bytes the pack shows as 0.3 MB in the progress lines and lasts long enough, when
  // throttled or trickled, to be interrupted halfway.
  std::string pack = std::string(300000, 'p');
  ManifestParams published;

  // The digests and sizes are computed from the very bytes being served, so the default release
  // verifies. The engine address is relative: "client" resolves against the manifest's folder to
  // /releases/client.
  void SetUp() override {
    server.AddFile("/releases/duskharbor.pck", pack);
    server.AddFile("/releases/client", kClient);
    published.PCKSHA256 = Sha256Hex(pack);
    published.PCKSize = static_cast<long long>(pack.size());
    published.EngineURL = "client";
    published.EngineSHA256 = Sha256Hex(kClient);
    published.EngineSize = static_cast<long long>(std::string(kClient).size());
    published.Executable = "bin/client";
    published.ServerHost = "game.example";
    published.ServerPort = 4100;
    publish();
  }
  // Replaces the served manifest with one rendered from the current values. An edit to those
  // values has no effect on the launcher until this has run.
  void publish() { server.AddFile("/releases/manifest.json", test::ManifestJSON(published)); }
  std::string manifestURL() { return server.URL("/releases/manifest.json"); }

  // Starts the launcher with HOME and the working directory inside the temporary home, so the
  // user's real settings and log stay out of it. A test passes exe to run another build or a copy,
  // and onStarted to act on the process, by its pid, while it is running.
  test::ProcessOutput run(std::vector<std::string> args, const std::string& exe = DH_LAUNCHER_EXE,
                          const std::function<void(int)>& onStarted = nullptr) {
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {"HOME=" + home.Path()}, home.Path(), 60, onStarted);
  }

  // The client runs on after the launcher has exited, so its record may appear late: this polls
  // for up to 200 x 20 ms = 4 s. The script writes a .part file and renames it, so once the name
  // exists the record is complete.
  std::string waitForClientRecord() {
    const std::string path = installDir + "/bin/client-record.txt";
    for (int i = 0; i < 200 && !PathExists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ReadFileOrEmpty(path);
  }
};

TEST_F(Headless, FreshInstallThenLaunch) {
  auto r = run({"--cli", "--dir", installDir, "--manifest", manifestURL()});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Err, "");
  // The whole start of the output is compared, from the first byte, so an extra line or a changed
  // label ahead of the first status fails the test.
  const std::string header =
      "DUSKHARBOR // FORGE LAUNCHER v0.1.0 (platform=darwin_arm64)\n"
      "manifest: " +
      manifestURL() + "\ninstall:  " + installDir +
      "\n"
      "[CHECKING   ] \n";
  EXPECT_EQ(r.Out.substr(0, header.size()), header) << r.Out;
  // The total counts all artifacts of the update, not the engine alone: the script is a few
  // hundred bytes, and the 0.3 MB comes from the pack that follows it.
  EXPECT_NE(r.Out.find("\r[DOWNLOADING] engine  0.0 / 0.3 MB  ("), std::string::npos) << r.Out;
  // Engine first, then pack: the three engine stages must follow one another directly and lead
  // into the pack's first progress line. The carriage return marks a line that is redrawn in
  // place.
  EXPECT_NE(r.Out.find("[VERIFYING  ] engine\n[INSTALLING ] engine\n\r[DOWNLOADING] pck  "),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("%\n[VERIFYING  ] pck\n[INSTALLING ] pck\n[READY      ] \n"
                       "installed: version=1.0.0 pck_sha256=" +
                       published.PCKSHA256.substr(0, 12) +
                       "\n"
                       "launched: pid="),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find(" exe=" + installDir + "/bin/client\n"), std::string::npos) << r.Out;

  // Pins the launch contract: the pack is passed by absolute path, the client starts in the
  // install folder rather than beside its executable, and the server address travels in
  // environment variables.
  EXPECT_EQ(waitForClientRecord(), "arg=--main-pack\narg=" + installDir + "/duskharbor.pck\ncwd=" +
                                       installDir + "\nhost=game.example\nport=4100\n");

  // A second run finds everything current and downloads nothing.
  size_t packGets = server.RequestsFor("/releases/duskharbor.pck").size();
  // No --manifest this time: the server's address has to come from the settings the first run
  // saved in the install folder.
  r = run({"--update-only", "--dir", installDir});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_NE(r.Out.find("[CHECKING   ] \n[READY      ] \ninstalled: version=1.0.0"),
            std::string::npos)
      << r.Out;
  EXPECT_EQ(r.Out.find("launched:"), std::string::npos);
  // The server's request count is the proof that nothing was fetched again; the output alone could
  // not show it.
  EXPECT_EQ(server.RequestsFor("/releases/duskharbor.pck").size(), packGets);

  // Both runs are in the activity log below HOME, in order, with times.
  const std::string log = ReadFileOrEmpty(home / ".local/state/duskharbor/launcher.log");
  // Each search starts at the previous match, which checks order as well as presence. It starts at
  // that match and not past it, so two equal neighbours in the list would be satisfied by one log
  // line; the two "exit: status 0" entries are kept apart by the second start entry.
  size_t at = 0;
  for (const std::string& entry : std::vector<std::string>{
           "start: duskharbor-launcher v0.1.0, headless \"--cli\"",
           "headless: manifest " + manifestURL() + ", install " + installDir,
           "update: downloading engine (0.3 MB in all)",
           "update: downloading pck (0.3 MB in all)",
           "installed: version 1.0.0, pck_sha256 " + published.PCKSHA256,
           "launched: pid ",
           "exit: status 0",
           std::string("start: duskharbor-launcher v0.1.0, headless \"--update-only\""),
           std::string("exit: status 0"),
       }) {
    SCOPED_TRACE(entry);
    at = log.find("] " + entry, at);
    ASSERT_NE(at, std::string::npos) << log;
  }
}

TEST_F(Headless, UpdateOnlyDoesNotLaunch) {
  auto r = run({"--update-only", "--dir", installDir, "--manifest", manifestURL()});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_NE(
      r.Out.find("installed: version=1.0.0 pck_sha256=" + published.PCKSHA256.substr(0, 12) + "\n"),
      std::string::npos);
  EXPECT_EQ(r.Out.find("launched:"), std::string::npos);
  // A client started by mistake would write its record after the launcher had exited, so an
  // immediate check could pass wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(PathExists(installDir + "/bin/client-record.txt"));
}

TEST_F(Headless, MissingManifestURLExitsTwo) {
  // This build is used because, with no address given or saved, it has none to fall back on. The
  // usage error has its own status, 2, apart from the 1 of a failed update, and leaves standard
  // output empty.
  auto r = run({"--cli", "--dir", installDir}, DH_LAUNCHER_NOURL_EXE);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "error: manifest URL is required in CLI mode (pass --manifest <url>)\n");
}

TEST_F(Headless, UpdateFailureExitsOne) {
  // A digest of the right length that the pack does not hash to: the download completes and the
  // failure comes from verification.
  published.PCKSHA256 = std::string(64, '0');
  publish();
  auto r = run({"--cli", "--dir", installDir, "--manifest", manifestURL()});
  EXPECT_EQ(r.ExitCode, 1);
  const std::string cause =
      "SHA-256 mismatch for pck: got " + Sha256Hex(pack) + ", want " + std::string(64, '0');
  EXPECT_NE(r.Out.find("\n[ERROR      ] pck " + cause + "\n"), std::string::npos) << r.Out;
  // The same cause appears twice with different lead-ins: the status line on standard output names
  // the artifact, while standard error carries the chain of failed steps.
  EXPECT_EQ(r.Err, "update failed: pack update failed: " + cause + "\n");
  EXPECT_EQ(r.Out.find("installed:"), std::string::npos);
}

// A server that is busy when the pack is first asked for: the wait it asks
// for is said on the terminal and in the log before a byte has arrived.
TEST_F(Headless, ARetryBeforeTheFirstByteIsAnnouncedAndLogged) {
  Behavior busy = Behavior::Status(503);
  // One refusal, then normal service, so the first retry succeeds and the run still ends with
  // status 0.
  busy.Refusals = 1;
  busy.Headers = {{"Retry-After", "1"}};
  server.SetBehavior("/releases/duskharbor.pck", busy);
  auto r = run({"--update-only", "--dir", installDir, "--manifest", manifestURL()});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // The 1.0 s is the server's Retry-After value. The code shows twice because the message gives
  // the number and then the status text, which itself begins with the number.
  const std::string said = "retry 1 of 3 in 1.0 s after: HTTP 503 503 Service Unavailable for " +
                           server.URL("/releases/duskharbor.pck");
  EXPECT_NE(r.Out.find("[DOWNLOADING] pck  " + said + "\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("[READY      ] \ninstalled: version=1.0.0"), std::string::npos) << r.Out;
  const std::string log = ReadFileOrEmpty(home / ".local/state/duskharbor/launcher.log");
  EXPECT_NE(log.find("] update: downloading pck (0.3 MB in all): " + said + "\n"),
            std::string::npos)
      << log;
}

// Answers every request with one fixed response, whatever was asked.
class FixedAnswerServer {
 public:
  // Binds to port 0 on the loopback address, so the system picks a free port, which getsockname
  // then reads back. If a step fails, the object stays without a thread and with port 0.
  explicit FixedAnswerServer(std::string response) : response_(std::move(response)) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and the port is stored, because serve() uses the
    // members from its first step.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread must have ended before the members are destroyed, since it uses the socket and the
  // response. It is not joinable when the constructor gave up early.
  ~FixedAnswerServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The 20 ms timeout lets the loop look at the stop flag while no client is connecting; a
      // blocking accept would hold up the destructor.
      if (::poll(&p, 1, 20) <= 0) continue;
      UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      std::string request;
      char buf[4096];
      // A request may arrive in several pieces, so reading goes on until the blank line that ends
      // the headers. Answering and closing with request bytes still unread could reset the
      // connection and lose the response. If the peer closes first, the loop ends and the answer
      // is attempted anyway.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      (void)::send(conn.get(), response_.data(), response_.size(), MSG_NOSIGNAL);
    }
  }

  std::string response_;
  UniqueFd fd_;
  int port_ = 0;
  // Atomic because the destructor sets it on the test's thread while serve() reads it on its own.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Text from the network must not be able to drive the terminal. Control characters are to appear
// as visible escapes, while ordinary non-ASCII text such as the Greek letter (bytes CE B2) passes
// unchanged.
TEST_F(Headless, NetworkTextsReachTheTerminalWithControlsEscaped) {
  // A status text that would retitle and clear the terminal.
  FixedAnswerServer hostile(
      "HTTP/1.1 404 Gone \xce\xb2\x1b]0;owned\x07\x1b[2J\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n");
  auto r = run({"--update-only", "--skip-self-update", "--dir", installDir, "--manifest",
                hostile.url("/releases/manifest.json")});
  EXPECT_EQ(r.ExitCode, 1);
  // Escape becomes \x1b and bell becomes \a, both as plain characters; what followed them, such as
  // "]0;owned", is harmless once the control itself is gone.
  EXPECT_EQ(r.Err,
            "update failed: fetch manifest: HTTP 404 404 Gone \xce\xb2\\x1b]0;owned\\a\\x1b[2J\n");
  EXPECT_EQ(r.Out.find('\x1b'), std::string::npos) << r.Out;

  // A manifest version with controls; the rest of the text stays as it is.
  published.Version = "1.0 \xce\xb2 \x1b[31mred\r\u009b";
  publish();
  r = run(
      {"--update-only", "--skip-self-update", "--dir", installDir, "--manifest", manifestURL()});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_NE(r.Out.find("installed: version=1.0 \xce\xb2 \\x1b[31mred\\r\\u009b pck_sha256="),
            std::string::npos)
      << r.Out;
  EXPECT_EQ(r.Out.find('\x1b'), std::string::npos) << r.Out;
}

TEST_F(Headless, InstallDirectoryGivenAsAnUncleanPath) {
  // "y" does not exist: the directory is made from the cleaned path.
  const std::string given = home / "a//y/../z/";
  auto r =
      run({"--update-only", "--skip-self-update", "--dir", given, "--manifest", manifestURL()});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // Cleaning works on the text: "a//y/../z/" becomes "a/z". Letting the file system resolve the
  // path would need "y" to exist, and the last check makes sure it was not created for that.
  EXPECT_EQ(ReadFileOrEmpty(home / "a/z/duskharbor.pck"), pack);
  EXPECT_TRUE(PathExists(home / "a/z/install_state.json"));
  EXPECT_FALSE(PathExists(home / "a/y"));
}

TEST_F(Headless, LaunchFailureExitsOne) {
  // With no engine in the manifest nothing installs a client, so the update succeeds and the
  // launch has nothing to start. The "installed" line must therefore still appear although the
  // status is 1.
  published.EngineURL.clear();
  published.EngineSHA256.clear();
  published.Executable.clear();
  publish();
  auto r = run({"--cli", "--dir", installDir, "--manifest", manifestURL()});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Out.find("installed: version=1.0.0"), std::string::npos);
  EXPECT_EQ(r.Err,
            "launch failed: client executable not found; install engine or set Engine Override "
            "Path in Settings\n");
}

// An interrupt, or the hang-up of a closed terminal, cancels the download
// like a termination request: the launcher cleans up and ends with status 1.
TEST_F(Headless, InterruptDuringStalledDownloadEndsPromptly) {
  Behavior stall;
  // The response headers arrive and then no data, so the launcher is waiting on the network when
  // the signal comes. The engine is dropped from the manifest to make the pack the one download.
  stall.StallPoint = Behavior::Stall::kAfterHeaders;
  server.SetBehavior("/releases/duskharbor.pck", stall);
  published.EngineURL.clear();
  published.EngineSHA256.clear();
  publish();
  struct Case {
    const char* name;
    int sig;
  } cases[] = {{"interrupt", SIGINT}, {"hang-up", SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests accumulate over both cases, so the callback waits for the count to rise above this
    // value; otherwise the second case would take the first one's request for its own.
    const size_t before = server.RequestsFor("/releases/duskharbor.pck").size();
    std::chrono::steady_clock::time_point signalled;
    auto r = run(
        {"--update-only", "--skip-self-update", "--dir", installDir, "--manifest", manifestURL()},
        DH_LAUNCHER_EXE, [&](int pid) {
          for (int i = 0;
               i < 500 && server.RequestsFor("/releases/duskharbor.pck").size() == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          // The request having reached the server does not mean the launcher has handled the
          // headers; this pause gives it time to create the partial file checked below.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          // Taken just before the signal, so the time measured covers the shutdown and not the
          // start-up or the polling above.
          signalled = std::chrono::steady_clock::now();
          ::kill(pid, c.sig);
        });
    auto elapsed = std::chrono::steady_clock::now() - signalled;
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(r.Err.rfind("update failed: pack update failed: ", 0), 0u) << r.Err;
    EXPECT_NE(r.Err.find("context canceled"), std::string::npos) << r.Err;
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // What arrived is kept, with its record, for the next run to continue.
    EXPECT_TRUE(PathExists(installDir + "/duskharbor.pck.tmp"));
    EXPECT_TRUE(PathExists(installDir + "/duskharbor.pck.tmp.resume"));
  }
}

// The saved download limit holds the headless run too, and its in-place
// progress lines end with the time left.
TEST_F(Headless, TheSavedDownloadLimitHoldsAndTheLinesShowTheTimeLeft) {
  published.EngineURL.clear();
  published.EngineSHA256.clear();
  publish();
  // The settings are read from the folder named by --dir, so the file has to be there before the
  // launcher starts.
  WriteFileOrDie(installDir + "/launcher_config.json",
                 "{\"install_dir\": \"" + installDir + "\", \"download_limit_kib_s\": 128}\n");
  const auto began = std::chrono::steady_clock::now();
  auto r = run(
      {"--update-only", "--skip-self-update", "--dir", installDir, "--manifest", manifestURL()});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(ReadFileOrEmpty(installDir + "/duskharbor.pck"), pack);
  // 300,000 bytes at 128 KiB/s, less the first piece: well over a second.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_NE(r.Out.find(" s left"), std::string::npos) << r.Out;
  EXPECT_NE(
      ReadFileOrEmpty(installDir + "/launcher_config.json").find("\"download_limit_kib_s\": 128"),
      std::string::npos)
      << "kept when the options are saved";
}

TEST_F(Headless, KilledUpdateKeepsOldPackAndNextRunCompletes) {
  const std::string oldPack = "the old pack";
  WriteFileOrDie(installDir + "/duskharbor.pck", oldPack);
  Behavior slow;
  // 300,000 bytes in pieces of 4,096 make 74 pieces, about 370 ms at 5 ms each. The kill, some 50
  // ms after the partial file appears, thus lands in the middle of the download.
  slow.TrickleBytes = 4096;
  slow.TrickleEvery = std::chrono::milliseconds(5);
  server.SetBehavior("/releases/duskharbor.pck", slow);
  published.EngineURL.clear();
  published.EngineSHA256.clear();
  publish();
  auto r = run({"--update-only", "--dir", installDir, "--manifest", manifestURL()}, DH_LAUNCHER_EXE,
               [&](int pid) {
                 for (int i = 0; i < 500 && !PathExists(installDir + "/duskharbor.pck.tmp"); ++i) {
                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 ::kill(pid, SIGKILL);
               });
  // SIGKILL cannot be caught, so no clean-up code has run: the old pack survives because the new
  // data goes to a separate .tmp file until it is complete.
  EXPECT_EQ(r.Signal, SIGKILL);
  EXPECT_EQ(ReadFileOrEmpty(installDir + "/duskharbor.pck"), oldPack);
  EXPECT_FALSE(PathExists(installDir + "/install_state.json"));

  server.SetBehavior("/releases/duskharbor.pck", Behavior{});
  // Without --manifest this run depends on the address having been saved before the first one was
  // killed.
  r = run({"--update-only", "--dir", installDir});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(ReadFileOrEmpty(installDir + "/duskharbor.pck"), pack);
  EXPECT_FALSE(PathExists(installDir + "/duskharbor.pck.tmp"));
}

// Credentials in the manifest URL (and so in the artifact URLs resolved
// against it) are sent, but every line, log entry and record names the URLs
// without them; only the settings file keeps the URL as it was given.
TEST_F(Headless, CredentialsInURLsAreSentButNeverShownLoggedOrStored) {
  // A distinctive text, so that finding it in output or files can only mean the password leaked.
  const std::string secret = "s3cret-Pw";
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
  const std::string given = "http://player:" + secret + "@" + hostPort + "/releases/manifest.json";
  const std::string shown = "http://***@" + hostPort + "/releases/";
  published.EngineURL.clear();
  published.EngineSHA256.clear();
  publish();
  std::vector<test::ProcessOutput> runs;

  // Interrupted while the pack trickles in: the partial stays with its record.
  server.SetBehavior("/releases/duskharbor.pck",
                     Behavior::Trickle(4096, std::chrono::milliseconds(5)));
  runs.push_back(
      run({"--update-only", "--skip-self-update", "--dir", installDir, "--manifest", given},
          DH_LAUNCHER_EXE, [&](int pid) {
            for (int i = 0; i < 500 && !PathExists(installDir + "/duskharbor.pck.tmp"); ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::kill(pid, SIGINT);
          }));
  EXPECT_EQ(runs.back().ExitCode, 1) << runs.back().Err;
  EXPECT_NE(runs.back().Out.find("manifest: " + shown + "manifest.json\n"), std::string::npos)
      << runs.back().Out;
  // The pack's address is built from the manifest's, so it inherits the user and password; the
  // masked form must show up in errors about it too.
  EXPECT_NE(runs.back().Err.find("GET \"" + shown + "duskharbor.pck\": context canceled"),
            std::string::npos)
      << runs.back().Err;
  ASSERT_FALSE(server.RequestsFor("/releases/manifest.json").empty());
  EXPECT_EQ(server.RequestsFor("/releases/manifest.json").back().Header("Authorization"),
            "Basic " + EncodeBase64("player:" + secret));
  EXPECT_NE(ReadFileOrEmpty(installDir + "/duskharbor.pck.tmp.resume")
                .find("\"" + shown + "duskharbor.pck\""),
            std::string::npos);

  // The next run continues the partial: the record still names this pack.
  server.SetBehavior("/releases/duskharbor.pck", Behavior{});
  // Uses the one-word --manifest=... spelling, where the first run passed two words. The log
  // records the arguments, and both spellings are checked for masking below.
  runs.push_back(
      run({"--update-only", "--skip-self-update", "--dir", installDir, "--manifest=" + given}));
  ASSERT_EQ(runs.back().ExitCode, 0) << runs.back().Err;
  EXPECT_EQ(ReadFileOrEmpty(installDir + "/duskharbor.pck"), pack);
  // A Range header shows that the partial file was continued and not started over, so masking the
  // address in the record did not stop it from being recognised.
  EXPECT_EQ(
      server.RequestsFor("/releases/duskharbor.pck").back().Header("Range").rfind("bytes=", 0), 0u);

  // A pack that is not there, and one whose URL does not parse.
  published.PCKURL = "gone.pck";
  // A new digest makes the installed pack out of date; with the old one the launcher would have no
  // reason to request the missing file.
  published.PCKSHA256 = std::string(64, '1');
  publish();
  runs.push_back(run({"--update-only", "--skip-self-update", "--dir", installDir}));
  EXPECT_EQ(runs.back().ExitCode, 1);
  EXPECT_NE(runs.back().Err.find(" for " + shown + "gone.pck"), std::string::npos)
      << runs.back().Err;
  published.PCKURL = "http://player:" + secret + "@[::1/duskharbor.pck";
  publish();
  // The bracket in this address is never closed, so it cannot be taken apart as a URL, and the
  // password has to be masked in the raw text.
  runs.push_back(run({"--update-only", "--skip-self-update", "--dir", installDir}));
  EXPECT_EQ(runs.back().ExitCode, 1);
  EXPECT_NE(runs.back().Err.find("invalid URL \"http://***@[::1/duskharbor.pck\""),
            std::string::npos)
      << runs.back().Err;

  for (const auto& r : runs) {
    EXPECT_EQ(r.Out.find(secret), std::string::npos) << r.Out;
    EXPECT_EQ(r.Err.find(secret), std::string::npos) << r.Err;
  }
  const std::string log = ReadFileOrEmpty(home / ".local/state/duskharbor/launcher.log");
  for (const std::string& entry : {"\"--manifest\" \"" + shown + "manifest.json\"",
                                   "\"--manifest=" + shown + "manifest.json\"",
                                   "headless: manifest " + shown + "manifest.json, install "}) {
    EXPECT_NE(log.find(entry), std::string::npos) << entry << "\n" << log;
  }
  const std::string settings = installDir + "/launcher_config.json";
  EXPECT_NE(ReadFileOrEmpty(settings).find("\"" + given + "\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the settings hold the password: the owner's alone";
  // Goes through the files below the home folder, which contains the install folder as well, so a
  // new file that stores an address is covered without being named here.
  for (const std::string& path : test::PathsBelowEndingIn(home.Path(), {""})) {
    if (path == settings) continue;
    EXPECT_EQ(ReadFileOrEmpty(path).find(secret), std::string::npos) << path;
  }
}

// ---- self-update, with a copy of the launcher in its own directory ----

class HeadlessSelfUpdate : public Headless {
 protected:
  // The launcher copy has this folder to itself, which lets tests compare the complete listing to
  // detect stray files.
  TempDir bin;
  std::string launcher = bin / "duskharbor-launcher";
  // The "new build": records its arguments and exits with status 3.
  std::string newBuild =
      "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$(dirname "
      "\"$0\")/new-build-args.txt\"\nexit 3\n";

  // The base set-up comes first because it fills in the release that is then extended and
  // published again. A copy of the launcher is used since the update replaces the running
  // executable, and it needs mode 0755 to be started.
  void SetUp() override {
    Headless::SetUp();
    WriteFileOrDie(launcher, ReadFileOrEmpty(DH_LAUNCHER_EXE), 0755);
    server.AddFile("/releases/launcher", newBuild);
    published.LauncherURL = "launcher";
    published.LauncherSHA256 = Sha256Hex(newBuild);
    published.LauncherSize = static_cast<long long>(newBuild.size());
    publish();
  }
  // Identifies the file behind a path, to tell a replaced file from one rewritten in place. Gives
  // 0 when the path cannot be examined, because the structure starts zeroed.
  ino_t inode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  }
};

TEST_F(HeadlessSelfUpdate, SwapsRestartsWithSkipFlagAndPassesStatusOn) {
  ino_t before = inode(launcher);
  auto r = run({"--cli", "--dir", installDir, "--manifest", manifestURL()}, launcher);
  // The 3 comes from the new build's script, so it shows both that the restart happened and that
  // its status was handed through.
  EXPECT_EQ(r.ExitCode, 3) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("launcher update available: v0.1.0 -> v0.2.0\n"), std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("\r[LAUNCHER   ] "), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\nrestarting updated launcher...\n"), std::string::npos) << r.Out;
  EXPECT_EQ(ReadFileOrEmpty(launcher), newBuild);
  // A different inode means a new file was put in place of the old one, not written over the
  // executable that was running.
  EXPECT_NE(inode(launcher), before);
  struct stat st {};
  ::stat(launcher.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The original arguments are passed on in order, with --skip-self-update added at the end so
  // that the restarted launcher does not begin another self-update.
  EXPECT_EQ(
      ReadFileOrEmpty(bin / "new-build-args.txt"),
      "--cli\n--dir\n" + installDir + "\n--manifest\n" + manifestURL() + "\n--skip-self-update\n");
  EXPECT_FALSE(PathExists(bin / ".duskharbor-launcher.new.tmp"));
  EXPECT_FALSE(
      PathExists(installDir + "/duskharbor.pck"));  // the game update is the new build's job
}

TEST_F(HeadlessSelfUpdate, DigestMismatchLeavesLauncherUntouched) {
  published.LauncherSHA256 = std::string(64, 'f');
  publish();
  const std::string original = ReadFileOrEmpty(launcher);
  auto r = run({"--cli", "--dir", installDir, "--manifest", manifestURL()}, launcher);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err,
            "launcher self-update failed: launcher self-update failed: SHA-256 mismatch for "
            "launcher: got " +
                Sha256Hex(newBuild) + ", want " + std::string(64, 'f') + "\n");
  EXPECT_EQ(ReadFileOrEmpty(launcher), original);
  // The full listing proves that the rejected download left no temporary file beside the launcher.
  EXPECT_EQ(test::ListDir(bin.Path()), std::vector<std::string>{"duskharbor-launcher"});
  EXPECT_FALSE(PathExists(installDir + "/duskharbor.pck"));
}

TEST_F(HeadlessSelfUpdate, SkipFlagSuppressesTheOffer) {
  auto r =
      run({"--update-only", "--skip-self-update", "--dir", installDir, "--manifest", manifestURL()},
          launcher);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out.find("launcher update available"), std::string::npos);
  EXPECT_EQ(server.RequestsFor("/releases/manifest.json").size(), 1u);
  EXPECT_NE(ReadFileOrEmpty(launcher), newBuild);
}

TEST_F(HeadlessSelfUpdate, StartUpRemovesLeftovers) {
  WriteFileOrDie(launcher + ".old", "old build");
  WriteFileOrDie(bin / ".duskharbor-launcher.new.tmp", "partial download");
  // Nothing is expected to listen on port 1, so the update fails at the manifest. The leftovers
  // must be gone all the same: removing them may not depend on a successful update.
  auto r = run({"--update-only", "--skip-self-update", "--dir", installDir, "--manifest",
                "http://127.0.0.1:1/m.json"},
               launcher);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(test::ListDir(bin.Path()), std::vector<std::string>{"duskharbor-launcher"});
}

}  // namespace
}  // namespace dh

namespace dh {
namespace {

// A release made by the release tool, with its block index, served from its
// folder: the second update fetches only what changed and says what it reuses.
TEST(HeadlessPatch, AnUpdateFromAnIndexedReleaseFetchesOnlyWhatChanged) {
  TempDir home;
  ReleaseServer server;
  const std::string installDir = home / "install";
  std::string pack = test::PatternedBytes(2 << 20, 1);
  // Writes the current pack, has the release tool build a manifest and index from it, and serves
  // the results under the same addresses. It captures the pack by reference, so a later call
  // releases the modified bytes. A failed assertion inside leaves this function but not the test.
  auto release = [&](const std::string& version) {
    WriteFileOrDie(home / "build/duskharbor.pck", pack);
    auto made = RunProcess({DH_RELEASE_EXE, "manifest", "--out", home / "rel/manifest.json",
                            "--version", version, "--pck", home / "build/duskharbor.pck"});
    ASSERT_EQ(made.ExitCode, 0) << made.Err;
    for (const char* name : {"manifest.json", "duskharbor.pck", "duskharbor.pck.idx"}) {
      server.AddDiskFile(std::string("/rel/") + name, home / ("rel/" + std::string(name)));
    }
  };
  auto update = [&] {
    return RunProcess({DH_LAUNCHER_EXE, "--update-only", "--skip-self-update", "--dir", installDir,
                       "--manifest", server.URL("/rel/manifest.json")},
                      {"HOME=" + home.Path()}, home.Path(), 60);
  };
  release("1.0");
  auto first = update();
  ASSERT_EQ(first.ExitCode, 0) << first.Out << first.Err;
  EXPECT_EQ(first.Out.find("reusing"), std::string::npos) << "nothing local to reuse yet";

  // Overwrites bytes 700,000 to 704,999 with the same number of new ones, so the data after them
  // keeps its position.
  pack.replace(700000, 5000, std::string(5000, 'z'));
  release("1.1");
  const size_t before = server.RequestsFor("/rel/duskharbor.pck").size();
  auto second = update();
  ASSERT_EQ(second.ExitCode, 0) << second.Out << second.Err;
  EXPECT_EQ(Sha256Hex(ReadFileOrEmpty(installDir + "/duskharbor.pck")), Sha256Hex(pack));
  // The range below is 32,768 bytes, leaving 2,064,384 of 2,097,152 to reuse. With an MB of
  // 1,048,576 bytes these round to 0.0 and 2.0.
  EXPECT_NE(second.Out.find(
                "[DOWNLOADING] pck  reusing 2.0 MB of local data, fetching 0.0 MB in 1 range\n"),
            std::string::npos)
      << second.Out;
  auto requests = server.RequestsFor("/rel/duskharbor.pck");
  ASSERT_EQ(requests.size(), before + 1);
  // The request is widened to aligned bounds: 688,128 is 21 x 32,768 and 720,895 is the last byte
  // before 22 x 32,768, which encloses the 5,000 changed bytes.
  EXPECT_EQ(requests.back().Header("Range"), "bytes=688128-720895");
}

}  // namespace
}  // namespace dh
