// The windowed mode end to end: the launcher binary with its control server
// on loopback, stand-in browsers on a search path of a temporary folder, and
// this test acting as the page.
#include "app/gui_mode.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "app/window_instance.h"
#include "base/mutex.h"
#include "net/http_server.h"
#include "support/background_process.h"
#include "support/page_session_client.h"
#include "support/raw_http.h"
#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_util.h"

namespace dh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::BackgroundProcess;
using test::PageSessionClient;
using test::PathExists;
using test::RawHttp;
using test::ReadFileOrEmpty;
using test::Sha256Hex;
using test::TempDir;
using test::WriteFileOrDie;

constexpr const char* kListening = "Duskharbor Forge Launcher UI listening at ";

// Records its arguments, one a line, in "<its path>.args".
const char* kRecordingBrowser =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$@\" > \"$0.args.part\"\n"
    "/bin/mv \"$0.args.part\" \"$0.args\"\n";

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

class Windowed : public ::testing::Test {
 protected:
  TempDir tmp;
  test::ReleaseServer releases;
  std::string installDir = tmp / "install";
  std::string bin = tmp / "bin";

  void SetUp() override {
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    releases.AddFile("/releases/manifest.json", "{}");
  }

  // The launcher with the given options after --dir and --manifest. Programs
  // are looked up only in bin/, so no browser of this machine is started; a
  // display is named (none that anything here opens) unless env says
  // otherwise ("DISPLAY" alone removes it).
  std::unique_ptr<BackgroundProcess> launch(const std::vector<std::string>& options,
                                            const std::vector<std::string>& env = {},
                                            const std::string& name = "launcher",
                                            const std::string& exe = DH_LAUNCHER_EXE) {
    std::vector<std::string> argv = {exe, "--dir", installDir, "--manifest",
                                     releases.URL("/releases/manifest.json")};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<std::string> overrides = {
        "HOME=" + (tmp / "home"), "PATH=" + bin,   "XDG_CACHE_HOME", "XDG_STATE_HOME",
        "DUSKHARBOR_DEV_ORIGINS", "DISPLAY=:4242", "WAYLAND_DISPLAY"};
    for (const auto& e : env) {
      const std::string key = e.substr(0, e.find('='));
      std::erase_if(overrides,
                    [&](const std::string& o) { return o.substr(0, o.find('=')) == key; });
      overrides.push_back(e);
    }
    return std::make_unique<BackgroundProcess>(argv, overrides, tmp.Path(), name);
  }

  std::string addBrowser(const std::string& name) {
    WriteFileOrDie(bin + "/" + name, kRecordingBrowser, 0755);
    return bin + "/" + name;
  }

  // What a page does first: open its session with the code of the printed
  // address, load the status, open the event stream and receive its first
  // event, then go away. Returns the session.
  static PageSessionClient visitAndLeave(const std::string& url) {
    auto opened = test::OpenPageSession(url);
    if (!opened) return {};
    const PageSessionClient page = *opened;
    auto status = page.Request("GET", "/api/status");
    EXPECT_TRUE(status);
    EXPECT_TRUE(status && status->Status == 200);
    RawHttp stream(page.Port);
    EXPECT_TRUE(stream.SendRequest("GET", page.EventsTarget(), page.Headers(false)));
    auto head = stream.ReadHead();
    EXPECT_TRUE(head && head->Status == 200);
    auto first = stream.NextEvent();
    EXPECT_TRUE(first && first->starts_with("event: status")) << first.value_or("(none)");
    stream.Close();
    return page;
  }
};

TEST_F(Windowed, NoOpenServesUntilASignalThenEndsCleanly) {
  struct Case {
    const char* name;
    int sig;
  } cases[] = {{"interrupt", SIGINT}, {"terminate", SIGTERM}, {"hang-up", SIGHUP}};
  const std::string browser = addBrowser("chromium");
  addBrowser("xdg-open");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto launcher = launch({"--no-open"});
    auto url = launcher->WaitForLine(kListening, 20s);
    ASSERT_TRUE(url) << launcher->Out() << launcher->Err();
    EXPECT_EQ(url->rfind("http://127.0.0.1:", 0), 0u) << *url;
    EXPECT_NE(url->find("/?code="), std::string::npos) << *url;
    visitAndLeave(*url);

    const auto signalled = Clock::now();
    launcher->Signal(c.sig);
    // A second signal during the shutdown is swallowed.
    launcher->Signal(c.sig);
    auto status = launcher->Wait(3s);
    ASSERT_TRUE(status) << "still running 3 s after the signal";
    EXPECT_EQ(status->Signal, 0);
    EXPECT_EQ(status->ExitCode, 0) << launcher->Err();
    EXPECT_LT(secondsSince(signalled), 3.0);
    EXPECT_EQ(launcher->Out(), kListening + *url + "\n");
    EXPECT_EQ(launcher->Err(), "");
    EXPECT_FALSE(PathExists(browser + ".args")) << "--no-open started a browser";
    EXPECT_FALSE(PathExists(bin + "/xdg-open.args")) << "--no-open started a browser";
  }
}

// With --no-open, and where no window can be shown (no display), the
// address is printed and the server runs until it is stopped: the page may
// come and go, or never come.
TEST_F(Windowed, WithoutAWindowItServesUntilStopped) {
  const std::string browser = addBrowser("chromium");
  addBrowser("xdg-open");
  struct Case {
    const char* name;
    std::unique_ptr<BackgroundProcess> launcher;
    const char* err;
  } cases[] = {
      {"--no-open", launch({"--no-open"}), ""},
      {"no display", launch({"--dir", tmp / "install2"}, {"DISPLAY"}, "no-display"),
       "no window can be shown (neither DISPLAY nor WAYLAND_DISPLAY is set); serving as with "
       "--no-open\n"},
  };
  std::vector<PageSessionClient> pages;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = c.launcher->WaitForLine(kListening, 20s);
    ASSERT_TRUE(url) << c.launcher->Out() << c.launcher->Err();
    pages.push_back(visitAndLeave(*url));
  }
  // Past the idle limit and the tick after it.
  std::this_thread::sleep_for(12500ms);
  for (size_t i = 0; i < std::size(cases); ++i) {
    Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.launcher->Running());
    auto status = pages[i].Request("GET", "/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Status, 200);
    c.launcher->Signal(SIGTERM);
    auto ended = c.launcher->Wait(3s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->ExitCode, 0) << c.launcher->Err();
    EXPECT_EQ(c.launcher->Err(), c.err);
  }
  EXPECT_FALSE(PathExists(browser + ".args")) << "a browser was started without a window to show";
  EXPECT_FALSE(PathExists(bin + "/xdg-open.args")) << "a browser was started without a window";
}

TEST_F(Windowed, WithoutAnyBrowserTheURLIsPrintedAndServingGoesOn) {
  auto launcher = launch({});
  auto line = launcher->WaitForLine("could not open window automatically (", 20s, true);
  ASSERT_TRUE(line) << launcher->Out() << launcher->Err();
  const std::string tail = "); open manually: ";
  const size_t at = line->find(tail);
  ASSERT_NE(at, std::string::npos) << *line;
  EXPECT_EQ(line->substr(0, at), "xdg-open: executable file not found in the search path");
  const std::string url = line->substr(at + tail.size());
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  EXPECT_EQ(launcher->Out(), "");

  // The address printed opens the page's session.
  auto page = test::OpenPageSession(url);
  ASSERT_TRUE(page);
  auto status = page->Request("GET", "/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, 200);
  launcher->Signal(SIGINT);
  auto ended = launcher->Wait(3s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ExitCode, 0) << launcher->Err();
}

// The page's coming and going at the product's timings: the launcher ends by
// itself 10 to 12 s after the page's event stream closed.
TEST_F(Windowed, OpensTheBrowserAndEndsByItselfAfterThePageWent) {
  const std::string browser = addBrowser("chromium");
  auto launcher = launch({});
  auto url = launcher->WaitForLine("Duskharbor Forge Launcher (chromium): ", 20s);
  ASSERT_TRUE(url) << launcher->Out() << launcher->Err();

  for (int i = 0; i < 500 && !PathExists(browser + ".args"); ++i) std::this_thread::sleep_for(10ms);
  const std::string recorded = ReadFileOrEmpty(browser + ".args");
  // The printed address is on no command line: the browser gets a start page
  // in its private profile folder that forwards to it.
  EXPECT_EQ(recorded.find(*url), std::string::npos) << recorded;
  const std::string profile = tmp / "home/.cache/duskharbor-launcher-window";
  const std::string prefix = "--app=file://" + profile + "/start-";
  ASSERT_EQ(recorded.rfind(prefix, 0), 0u) << recorded;
  const std::string page = recorded.substr(13, recorded.find('\n') - 13);
  EXPECT_NE(ReadFileOrEmpty(page).find("content=\"0; url=" + *url + "\""), std::string::npos)
      << ReadFileOrEmpty(page);
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> expected = {
      "--app=file://" + page,       "--window-size=940,560",
      "--disable-extensions",       "--no-first-run",
      "--no-default-browser-check", "--incognito",
      "--user-data-dir=" + profile,
  };
  if (::geteuid() == 0) expected.push_back("--no-sandbox");
  std::string lines;
  for (const auto& a : expected) lines += a + "\n";
  EXPECT_EQ(recorded, lines);

  // Before any page has come, the server does not end by itself.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(launcher->Running());

  visitAndLeave(*url);
  const auto left = Clock::now();
  auto ended = launcher->Wait(20s);
  const double after = secondsSince(left);
  ASSERT_TRUE(ended) << "still running 20 s after the page went";
  EXPECT_EQ(ended->ExitCode, 0) << launcher->Err();
  EXPECT_GT(after, 10.0);
  EXPECT_LT(after, 13.0);  // the 2 s tick after the 10 s limit, and slack for a busy machine
  EXPECT_EQ(launcher->Err(), "");
  EXPECT_FALSE(PathExists(page)) << "the start page is removed at the end";
}

// A stand-in for a new launcher build: records its process, session and
// arguments in "<its path>.ran", and whether the old launcher's record of the
// installation was still there when it started.
std::string newBuildScript(const std::string& installDir) {
  // Builtins and absolute paths only: the launcher's search path is bin/.
  return "#!/bin/sh\n"
         "r=\"$0.ran\"\n"
         "{ printf 'arg=%s\\n' \"$@\"; echo \"pid=$$\";\n"
         "  [ -e '" +
         installDir +
         "/.duskharbor-window.json' ] && echo record=there || echo record=gone; } > \"$r.part\"\n"
         "read -r stat < /proc/$$/stat\n"
         "set -- $stat\n"
         "echo \"sid=$6\" >> \"$r.part\"\n"
         "/bin/mv \"$r.part\" \"$r\"\n";
}

// Publishes `build` as the release's launcher and returns the path of a copy
// of the launcher to run (a launcher update replaces its own executable).
std::string publishLauncher(test::ReleaseServer& releases, const TempDir& tmp,
                            const std::string& build) {
  const std::string copy = tmp / "lbin/duskharbor-launcher";
  // A fresh file renamed into place: the build an earlier case left there
  // may still be mapped by its ending process, which makes writing into it
  // fail with "text file busy".
  WriteFileOrDie(copy + ".next", ReadFileOrEmpty(DH_LAUNCHER_EXE), 0755);
  EXPECT_EQ(::rename((copy + ".next").c_str(), copy.c_str()), 0) << std::strerror(errno);
  releases.AddFile("/releases/launcher", build);
  test::ManifestParams published;
  published.PCKSHA256 = std::string(64, 'a');
  published.PCKSize = 1;
  published.LauncherURL = "launcher";
  published.LauncherSHA256 = Sha256Hex(build);
  published.LauncherSize = static_cast<long long>(build.size());
  releases.AddFile("/releases/manifest.json", test::ManifestJSON(published));
  return copy;
}

std::string ranValue(const std::string& report, const std::string& key) {
  const size_t at = report.find(key + "=");
  if (at == std::string::npos) return "<missing>";
  return report.substr(at + key.size() + 1, report.find('\n', at) - at - key.size() - 1);
}

// A launcher update from a page the launcher showed in a window: the new
// build starts on its own (it opens its own window) with this process's
// arguments, unchanged, after this launcher let go of the installation; and
// this process ends with status 0.
TEST_F(Windowed, LauncherUpdateWithAWindowStartsTheNewBuildOnItsOwn) {
  addBrowser("chromium");
  const std::string copy = publishLauncher(releases, tmp, newBuildScript(installDir));
  auto launcher = launch({}, {}, "launcher", copy);
  auto url = launcher->WaitForLine("Duskharbor Forge Launcher (chromium): ", 20s);
  ASSERT_TRUE(url) << launcher->Out() << launcher->Err();
  auto page = test::OpenPageSession(*url);
  ASSERT_TRUE(page);

  auto reply = page->Request("POST", "/api/update-launcher");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->Status, 200) << reply->Body;
  auto ended = launcher->Wait(5s);
  ASSERT_TRUE(ended) << "still running 5 s after the launcher update";
  EXPECT_EQ(ended->ExitCode, 0) << launcher->Err();
  for (int i = 0; i < 500 && !PathExists(copy + ".ran"); ++i) std::this_thread::sleep_for(10ms);
  const std::string ran = ReadFileOrEmpty(copy + ".ran");
  EXPECT_NE(ranValue(ran, "pid"), std::to_string(launcher->PID())) << ran;
  EXPECT_EQ(ranValue(ran, "sid"), ranValue(ran, "pid")) << "not in a session of its own\n" << ran;
  EXPECT_EQ(ranValue(ran, "record"), "gone") << ran;
  EXPECT_EQ(ran.rfind("arg=--dir\narg=" + installDir + "\narg=--manifest\narg=" +
                          releases.URL("/releases/manifest.json") + "\npid=",
                      0),
            0u)
      << ran;
}

// Where no window showed the page (--no-open, or no display), the new build
// of a launcher update takes the place of this process: the same pid, the
// same standard streams (it prints its own address where the old one did),
// the same arguments and so the same rules.
TEST_F(Windowed, LauncherUpdateWithoutAWindowRunsTheNewBuildInPlace) {
  // A real launcher as the new build, one byte longer so that it differs.
  const std::string build = ReadFileOrEmpty(DH_LAUNCHER_EXE) + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> env;
  } cases[] = {{"--no-open", {"--no-open"}, {}}, {"no display", {}, {"DISPLAY"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = publishLauncher(releases, tmp, build);
    auto launcher = launch(c.options, c.env, "launcher", copy);
    auto url = launcher->WaitForLine(kListening, 20s);
    ASSERT_TRUE(url) << launcher->Out() << launcher->Err();
    auto page = test::OpenPageSession(*url);
    ASSERT_TRUE(page);
    auto reply = page->Request("POST", "/api/update-launcher");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->Status, 200) << reply->Body;

    // The second address comes on the same standard output.
    std::string second;
    for (int i = 0; i < 1000 && second.empty(); ++i) {
      const std::string out = launcher->Out();
      const size_t first = out.find(kListening);
      const size_t next = out.find(kListening, first + 1);
      if (next != std::string::npos && out.find('\n', next) != std::string::npos) {
        second = out.substr(next + std::strlen(kListening));
        second = second.substr(0, second.find('\n'));
      }
      if (second.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(second.empty()) << launcher->Out() << launcher->Err();
    EXPECT_NE(second, *url);
    EXPECT_TRUE(launcher->Running()) << "the process ended instead of becoming the new build";
    EXPECT_EQ(ReadFileOrEmpty(copy), build);

    // It is the new build: no launcher update is offered any more. It claimed
    // the installation under the same pid.
    auto newPage = test::OpenPageSession(second);
    ASSERT_TRUE(newPage);
    auto status = newPage->Request("POST", "/api/check");
    ASSERT_TRUE(status);
    EXPECT_NE(status->Body.find("\"launcher_update_available\":false"), std::string::npos)
        << status->Body;
    auto record = ReadWindowRecord(installDir);
    ASSERT_TRUE(record) << record.error().Message();
    EXPECT_EQ(record->PID, launcher->PID());
    EXPECT_EQ(record->Port, test::PortOf(second));

    launcher->Signal(SIGHUP);
    auto ended = launcher->Wait(3s);
    ASSERT_TRUE(ended) << "the new build did not end on the terminal's hang-up";
    EXPECT_EQ(ended->ExitCode, 0) << launcher->Err();
  }
}

// One windowed launcher per installation: another one started for it shows
// the first one's page, with a session of its own, printed or in a window,
// leaves the settings alone and ends with 0. Once the first has ended, the
// next one takes the installation itself.
TEST_F(Windowed, ASecondLauncherForTheInstallationShowsThePageOfTheFirst) {
  const std::string browser = addBrowser("chromium");
  auto first = launch({"--no-open"}, {}, "first");
  auto url = first->WaitForLine(kListening, 20s);
  ASSERT_TRUE(url) << first->Out() << first->Err();
  auto firstPage = test::OpenPageSession(*url);
  ASSERT_TRUE(firstPage);
  auto record = ReadWindowRecord(installDir);
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(record->PID, first->PID());
  EXPECT_EQ(record->Port, test::PortOf(*url));
  const std::string settings = ReadFileOrEmpty(installDir + "/launcher_config.json");
  ASSERT_FALSE(settings.empty());
  const std::string running = "another launcher is running for " + installDir + " (pid " +
                              std::to_string(first->PID()) + ")\n";

  // Printed.
  auto second = launch({"--no-open", "--manifest", "http://127.0.0.1:9/other.json"}, {}, "second");
  auto ended = second->Wait(10s);
  ASSERT_TRUE(ended) << second->Out() << second->Err();
  EXPECT_EQ(ended->ExitCode, 0) << second->Err();
  const std::string out = second->Out();
  ASSERT_EQ(out.rfind(running + kListening, 0), 0u) << out;
  const std::string url2 = out.substr(running.size() + std::strlen(kListening),
                                      out.size() - running.size() - std::strlen(kListening) - 1);
  EXPECT_EQ(test::PortOf(url2), test::PortOf(*url)) << url2;
  EXPECT_NE(url2, *url);
  EXPECT_EQ(ReadFileOrEmpty(installDir + "/launcher_config.json"), settings)
      << "the second launcher changed the settings";
  auto secondPage = test::OpenPageSession(url2);
  ASSERT_TRUE(secondPage);
  for (const PageSessionClient* page : {&*firstPage, &*secondPage}) {
    auto status = page->Request("GET", "/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Status, 200) << "both pages keep their sessions";
  }

  // In a window: the launcher keeps the window's start page until the
  // window has spent the code.
  auto third = launch({}, {}, "third");
  auto url3 = third->WaitForLine("Duskharbor Forge Launcher (chromium): ", 20s);
  ASSERT_TRUE(url3) << third->Out() << third->Err();
  EXPECT_EQ(test::PortOf(*url3), test::PortOf(*url));
  for (int i = 0; i < 500 && !PathExists(browser + ".args"); ++i) std::this_thread::sleep_for(10ms);
  const std::string args = ReadFileOrEmpty(browser + ".args");
  ASSERT_EQ(args.rfind("--app=file://", 0), 0u) << args;
  const std::string startPage = args.substr(13, args.find('\n') - 13);
  EXPECT_NE(ReadFileOrEmpty(startPage).find("url=" + *url3 + "\""), std::string::npos);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(third->Running()) << "gone before the window opened the page";
  ASSERT_TRUE(test::OpenPageSession(*url3));
  auto thirdEnded = third->Wait(5s);
  ASSERT_TRUE(thirdEnded) << "still running after the window spent the code";
  EXPECT_EQ(thirdEnded->ExitCode, 0) << third->Err();
  EXPECT_FALSE(PathExists(startPage));

  // One that is asked to stop while it waits for its window ends at once,
  // its start page (which holds the code) removed.
  ASSERT_EQ(::unlink((browser + ".args").c_str()), 0);
  auto waiting = launch({}, {}, "waiting");
  ASSERT_TRUE(waiting->WaitForLine("Duskharbor Forge Launcher (chromium): ", 20s));
  for (int i = 0; i < 500 && !PathExists(browser + ".args"); ++i) std::this_thread::sleep_for(10ms);
  const std::string waitingArgs = ReadFileOrEmpty(browser + ".args");
  const std::string waitingPage = waitingArgs.substr(13, waitingArgs.find('\n') - 13);
  EXPECT_TRUE(PathExists(waitingPage)) << waitingArgs;
  waiting->Signal(SIGTERM);
  auto stopped = waiting->Wait(3s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->ExitCode, 0);
  EXPECT_FALSE(PathExists(waitingPage));

  first->Signal(SIGTERM);
  ASSERT_TRUE(first->Wait(3s));
  EXPECT_FALSE(PathExists(installDir + "/.duskharbor-window.json"));
  EXPECT_FALSE(PathExists(installDir + "/.duskharbor-window.lock"));
  auto fourth = launch({"--no-open"}, {}, "fourth");
  ASSERT_TRUE(fourth->WaitForLine(kListening, 20s)) << fourth->Out() << fourth->Err();
  EXPECT_EQ(fourth->Out().find("another launcher"), std::string::npos) << fourth->Out();
  record = ReadWindowRecord(installDir);
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(record->PID, fourth->PID());
  fourth->Signal(SIGTERM);
  ASSERT_TRUE(fourth->Wait(3s));
}

// A holder of the installation that does not answer, or a record that
// anyone else could have written, is reported: status 1, nothing served.
TEST_F(Windowed, AHolderThatCannotBeReachedIsReported) {
  auto held = WindowInstance::Claim(installDir);
  ASSERT_TRUE(held && *held);
  // Port 9 on loopback: nothing listens there.
  ASSERT_TRUE((*held)->Publish({.PID = 1, .Port = 9, .Secret = std::string(64, 's')}));
  const std::string record = installDir + "/.duskharbor-window.json";
  struct Case {
    const char* name;
    unsigned mode;
    std::string cause;
  } cases[] = {
      {"nobody answers", 0600, "127.0.0.1:9: Connection refused"},
      {"a record others could write", 0666,
       record + " is not a file of this user readable by this user alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(record.c_str(), c.mode), 0);
    auto launcher = launch({"--no-open"});
    auto ended = launcher->Wait(20s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->ExitCode, 1);
    EXPECT_EQ(launcher->Out(), "");
    EXPECT_EQ(launcher->Err(), "launcher error: another launcher is running for " + installDir +
                                   " but did not answer: " + c.cause + "\n");
  }
}

// A server that poses as the launcher of the installation: it answers every
// request as the running launcher would, with a code and a proof it made up,
// and keeps what it was sent.
class Impostor {
 public:
  // Listens on port (0: any), as another user may once the port is free.
  explicit Impostor(uint16_t port = 0, bool withProof = true)
      : server_([this, withProof](const ServerRequest& req) {
          {
            MutexLock lock(mu_);
            std::string seen = req.Method + " " + req.Target + "\n";
            for (const auto& [k, v] : req.Headers.Fields()) seen += k + ": " + v + "\n";
            received_.push_back(seen + "\n" + req.Body);
          }
          ServerResponse r;
          r.Headers.Set("Content-Type", "application/json");
          r.Body = "{\"code\":\"" + std::string(64, 'c') + "\",\"pending\":true" +
                   (withProof ? ",\"proof\":\"" + std::string(64, 'd') + "\"" : "") + "}\n";
          return r;
        }) {
    auto listening = server_.Listen("127.0.0.1", port);
    EXPECT_TRUE(listening) << listening.error().Message();
    server_.Serve();
  }
  uint16_t Port() const { return server_.Port(); }
  std::vector<std::string> Received() {
    MutexLock lock(mu_);
    return received_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> received_ DH_GUARDED_BY(mu_);
  HttpServer server_;
};

// The record's secret never goes to whoever answers on the recorded port,
// and an answer that does not prove it knows the secret is not believed:
// no page of the impostor is opened or printed.
TEST_F(Windowed, AHandOverBelievesOnlyTheLauncherThatWroteTheRecord) {
  const std::string browser = addBrowser("chromium");
  const std::string secret(64, 's');
  for (bool withProof : {true, false}) {
    SCOPED_TRACE(withProof ? "a made-up proof" : "no proof");
    Impostor impostor(0, withProof);
    auto held = WindowInstance::Claim(installDir);
    ASSERT_TRUE(held && *held);
    ASSERT_TRUE((*held)->Publish({.PID = 1, .Port = impostor.Port(), .Secret = secret}));
    auto launcher = launch({});
    auto ended = launcher->Wait(20s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->ExitCode, 1);
    EXPECT_EQ(launcher->Out(), "");
    EXPECT_EQ(launcher->Err(),
              "launcher error: another launcher is running for " + installDir +
                  " but did not answer: page code: the answer does not come from the launcher "
                  "that wrote the record\n");
    EXPECT_FALSE(PathExists(browser + ".args")) << "a window was opened on the impostor's page";
    const auto received = impostor.Received();
    EXPECT_FALSE(received.empty());
    for (const std::string& request : received) {
      EXPECT_EQ(request.find(secret), std::string::npos) << request;
    }
  }
}

// A launcher that ends withdraws its record before its port is free: one
// started while a request holds the old one open never finds a record that
// sends it to whoever took the port.
TEST_F(Windowed, TheRecordIsGoneBeforeThePortIsFree) {
  releases.SetBehavior("/releases/manifest.json",
                       test::Behavior::Stalled(test::Behavior::Stall::kBeforeHeaders));
  auto first = launch({"--no-open"}, {}, "first");
  auto url = first->WaitForLine(kListening, 20s);
  ASSERT_TRUE(url) << first->Out() << first->Err();
  auto page = test::OpenPageSession(*url);
  ASSERT_TRUE(page);
  auto record = ReadWindowRecord(installDir);
  ASSERT_TRUE(record) << record.error().Message();
  // A request the shutdown waits for, up to its grace of 3 s.
  RawHttp check(page->Port);
  ASSERT_TRUE(check.SendRequest("POST", "/api/check", page->Headers()));
  for (int i = 0; i < 500 && releases.RequestsFor("/releases/manifest.json").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(releases.RequestsFor("/releases/manifest.json").empty());

  first->Signal(SIGTERM);
  const auto until = Clock::now() + 3s;
  bool portFree = false;
  while (!portFree && Clock::now() < until) {
    portFree = !RawHttp(page->Port).Connected();
    if (portFree) {
      EXPECT_FALSE(PathExists(installDir + "/.duskharbor-window.json"))
          << "the record still names a port anyone may take";
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  ASSERT_TRUE(portFree);
  ASSERT_TRUE(first->Running()) << "the held request keeps the first launcher ending for a while";

  // Another user takes the port; a second launcher starts meanwhile.
  Impostor impostor(page->Port);
  ASSERT_EQ(impostor.Port(), page->Port);
  auto second = launch({"--no-open"}, {}, "second");
  ASSERT_TRUE(first->Wait(10s));
  auto own = second->WaitForLine(kListening, 20s);
  EXPECT_TRUE(own) << second->Out() << second->Err();
  EXPECT_EQ(second->Out().find("another launcher is running"), std::string::npos) << second->Out();
  EXPECT_TRUE(impostor.Received().empty());
  for (const std::string& request : impostor.Received()) {
    EXPECT_EQ(request.find(record->Secret), std::string::npos) << request;
  }
  second->Signal(SIGTERM);
  ASSERT_TRUE(second->Wait(5s));
}

// The activity log of a windowed run: what the page asked for and how it
// ended, the refusals, and never the code, the cookie or the token.
TEST_F(Windowed, TheLogTellsWhatHappenedButKeepsThePagesSecrets) {
  auto launcher = launch({"--no-open"});
  auto url = launcher->WaitForLine(kListening, 20s);
  ASSERT_TRUE(url) << launcher->Out() << launcher->Err();
  auto page = test::OpenPageSession(*url);
  ASSERT_TRUE(page);
  const std::string logPath = tmp / "home/.local/state/duskharbor/launcher.log";
  auto status = page->Request("GET", "/api/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->Body.find("\"log_path\":\"" + logPath + "\""), std::string::npos)
      << status->Body;
  RawHttp stream(page->Port);
  ASSERT_TRUE(stream.SendRequest("GET", page->EventsTarget(), page->Headers(false)));
  ASSERT_TRUE(stream.ReadHead());
  auto check = page->Request("POST", "/api/check");  // the release's manifest is "{}"
  ASSERT_TRUE(check);
  auto play = page->Request("POST", "/api/launch");
  ASSERT_TRUE(play);
  EXPECT_EQ(play->Status, 400);
  stream.Close();
  launcher->Signal(SIGTERM);
  ASSERT_TRUE(launcher->Wait(3s));

  const std::string log = ReadFileOrEmpty(logPath);
  size_t at = 0;
  for (const char* entry : {"start: duskharbor-launcher v0.1.0, windowed \"--dir\"",
                            "windowed: serving at http://127.0.0.1:", "page: event stream opened",
                            "check: started", "check failed: ", "launch failed: ",
                            "POST /api/launch: 400 {\"error\":", "exit: status 0"}) {
    SCOPED_TRACE(entry);
    at = log.find(std::string("] ") + entry, at);
    ASSERT_NE(at, std::string::npos) << log;
  }
  const std::string code = url->substr(url->find("?code=") + 6);
  const std::string cookie = page->Cookie.substr(page->Cookie.find('=') + 1);
  for (const std::string& secret : {code, cookie, page->Token}) {
    ASSERT_EQ(secret.size(), 64u);
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret of the page in the log:\n" << log;
  }
}

// Anyone may send requests to be refused: together they write a few short
// entries and a count, never enough to rotate the log, and nothing in them
// reads otherwise than it is stored.
TEST_F(Windowed, RefusedRequestsWriteLittleToTheLog) {
  auto launcher = launch({"--no-open"});
  auto url = launcher->WaitForLine(kListening, 20s);
  ASSERT_TRUE(url) << launcher->Out() << launcher->Err();
  const uint16_t port = test::PortOf(*url);
  const std::string logPath = tmp / "home/.local/state/duskharbor/launcher.log";
  const size_t before = ReadFileOrEmpty(logPath).size();
  // A right-to-left override in the path, which would turn what follows around.
  auto bidi = test::RawRequest(port, "GET", "/api/\xe2\x80\xaegpj.exe");
  ASSERT_TRUE(bidi);
  EXPECT_EQ(bidi->Status, 401);
  const std::string method(8000, 'M');
  RawHttp conn(port);
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(conn.SendRequest(method, "/api/status"));
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->Status, 403);
  }
  launcher->Signal(SIGTERM);
  ASSERT_TRUE(launcher->Wait(3s));

  const std::string log = ReadFileOrEmpty(logPath);
  EXPECT_FALSE(PathExists(logPath + ".1")) << "the log was rotated";
  EXPECT_LT(log.size() - before, 16u * 1024) << log;
  EXPECT_NE(log.find("GET /api/\\u202egpj.exe: 401"), std::string::npos) << log;
  EXPECT_EQ(log.find("\xe2\x80\xae"), std::string::npos) << "the override itself in the log";
  EXPECT_NE(
      log.find(std::string(24, 'M') + "\u2026 /api/status: 403 {\"error\":\"forbidden origin\"}"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find(std::string(25, 'M')), std::string::npos);
  // 601 refused, a few said one by one, the rest counted when the launcher ended.
  const std::string more = "\u2026 and ";
  const size_t at = log.find(more);
  ASSERT_NE(at, std::string::npos) << log;
  const size_t counted = std::stoul(log.substr(at + more.size()));
  size_t said = 0;
  for (const char* status : {": 401 {", ": 403 {"}) {
    for (size_t p = log.find(status); p != std::string::npos; p = log.find(status, p + 1)) ++said;
  }
  EXPECT_EQ(said + counted, 601u);
  EXPECT_NE(log.find(more + std::to_string(counted) + " more refused requests\n"),
            std::string::npos);
}

// A request that outlasts the shutdown grace (a check waiting on a release
// server that never answers) makes the signalled shutdown fail: status 1.
TEST_F(Windowed, ShutdownThatCannotFinishInTimeEndsWithStatusOne) {
  releases.SetBehavior("/releases/manifest.json",
                       test::Behavior::Stalled(test::Behavior::Stall::kBeforeHeaders));
  auto launcher = launch({"--no-open"});
  auto url = launcher->WaitForLine(kListening, 20s);
  ASSERT_TRUE(url) << launcher->Out() << launcher->Err();
  auto page = test::OpenPageSession(*url);
  ASSERT_TRUE(page);
  RawHttp check(page->Port);
  ASSERT_TRUE(check.SendRequest("POST", "/api/check", page->Headers()));
  for (int i = 0; i < 500 && releases.RequestsFor("/releases/manifest.json").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(releases.RequestsFor("/releases/manifest.json").empty());

  const auto signalled = Clock::now();
  launcher->Signal(SIGTERM);
  auto ended = launcher->Wait(15s);
  const double after = secondsSince(signalled);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ExitCode, 1);
  EXPECT_EQ(launcher->Err(), "launcher error: context deadline exceeded\n");
  EXPECT_GT(after, 2.9);
  EXPECT_LT(after, 6.0);
}

// A page under development, served from another origin that forwards the
// API to the launcher, is let in only when the developer names that origin.
TEST_F(Windowed, OnlyTheDevelopersOriginsJoinTheServersOwn) {
  auto launcher = launch({"--no-open"}, {"DUSKHARBOR_DEV_ORIGINS=http://localhost:5173, null"});
  auto url = launcher->WaitForLine(kListening, 20s);
  ASSERT_TRUE(url) << launcher->Out() << launcher->Err();
  auto page = test::OpenPageSession(*url);
  ASSERT_TRUE(page);
  struct Case {
    const char* origin;
    int status;
  } cases[] = {{"http://localhost:5173", 200}, {"http://localhost:5174", 403}, {"null", 403}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    auto r = test::RawRequest(page->Port, "POST", "/api/heartbeat",
                              page->Headers(false) + "Origin: " + c.origin + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.status) << r->Body;
  }
  launcher->Signal(SIGTERM);
  ASSERT_TRUE(launcher->Wait(3s));
}

TEST(DevOrigins, KeepsOnlySchemeAndAuthority) {
  struct Case {
    const char* list;
    std::vector<std::string> origins;
  } cases[] = {
      {"", {}},
      {"http://localhost:5173", {"http://localhost:5173"}},
      {" http://localhost:5173,https://dev.example ,\thttp://127.0.0.1:8080 ",
       {"http://localhost:5173", "https://dev.example", "http://127.0.0.1:8080"}},
      {"null file:// http:// localhost:5173 http://a/ http://a?b http://u@a ftp://a", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(DevOrigins(c.list), c.origins);
  }
}

}  // namespace
}  // namespace dh
