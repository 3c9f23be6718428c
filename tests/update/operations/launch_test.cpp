/*
 * Launches shell scripts in place of the game client and checks what they received, and which
 * error comes back when a launch fails. A test lays out an install directory with a pack and a
 * client script, then sets configuration, a fetched manifest or an install state, and calls
 * LaunchGame or LaunchInstalledGame. The started script runs as a separate process, so it hands
 * its findings back through files that share the report prefix. Tests therefore poll for the .done
 * file before they read the others. The scripts read /proc, which ties these tests to Linux.
 */
#include "update/operations/launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "base/paths.h"
#include "platform/process.h"
#include "support/release_fixture.h"
#include "support/test_util.h"
#include "support/updater_fixture.h"
#include "update/installation/install_state.h"
#include "update/installation/installation.h"
#include "update/release/manifest.h"
#include "update/updater.h"

namespace dh {
namespace {

using namespace std::chrono_literals;

// Tests the condition before the deadline, so even a limit of zero gets one check. The condition
// runs again about every 5 ms and should be cheap and free of side effects. The steady clock keeps
// a change of the system time from stretching or cutting the wait.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A final newline adds no empty element, but blank lines inside the text are kept: "a\n\nb\n"
// gives "a", "", "b". Empty input gives an empty vector.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find('\n', pos);
    // Text without a final newline still yields its last line; pos then becomes size + 1 and the
    // loop ends.
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// A stand-in game client that records what it was started with:
// <report>.args (one argument per line), .cwd, .session ("<pid> <sid>") and
// .env (its environment exactly as exec delivered it), then .done.
std::string clientScript(const std::string& report) {
  // Order matters in the script. The arguments are saved first because "set --" later replaces
  // them with the fields of stat, of which the sixth is the session id. That split is on spaces,
  // so the script's file name must contain none. The environment comes from /proc because a shell
  // may add or change variables of its own. The .done file is created last, so once it exists the
  // other reports are complete. The report path sits in single quotes and must not contain one.
  return "#!/bin/sh\n"
         "out='" +
         report +
         "'\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.args\"\n"
         "pwd -P > \"$out.cwd\"\n"
         "tr '\\0' '\\n' < /proc/$$/environ > \"$out.env\"\n"
         "read -r stat < /proc/$$/stat\n"
         "set -- $stat\n"
         "echo \"$$ $6\" > \"$out.session\"\n"
         ": > \"$out.done\"\n";
}

struct LaunchFixture : test::UpdaterWithRelease {
  // The base class is constructed before these members, so InstallDir and Dir are ready to be used
  // here.
  std::string install = InstallDir;
  std::string report = Dir / "report";

  // The content "pack" is what the published manifests hash with Sha256Hex("pack"). A test that
  // needs the pack missing has to delete it again.
  LaunchFixture() { test::WriteFileOrDie(install + "/duskharbor.pck", "pack"); }

  // Clients written through one fixture share the same report files, so the reports do not tell
  // which client ran; compare the returned path with the outcome's Executable for that.
  std::string writeClient(const std::string& rel) {
    std::string path = JoinPath(install, rel);
    test::WriteFileOrDie(path, clientScript(report), 0755);
    return path;
  }
  // Edits a copy of the current settings and stores it whole, so fields the callback leaves alone
  // keep their values. A failing ASSERT here leaves this function but does not stop the calling
  // test.
  void configure(const std::function<void(Config&)>& edit) {
    Config c = TheUpdater->Config();
    edit(c);
    ASSERT_TRUE(TheUpdater->SetConfig(c));
  }
  // Call this after waitDone() has succeeded; earlier, a report may be missing or half written.
  std::string read(const std::string& suffix) const {
    return test::ReadFileOrEmpty(report + suffix);
  }
  bool waitDone() const {
    return waitFor([&] { return test::PathExists(report + ".done"); });
  }
};

// The "=" belongs to the compared prefix, so removing DUSKHARBOR_SERVER_HOST would keep a variable
// whose name merely starts that way. The remaining entries keep their order, which the exact
// comparison of environments relies on.
std::vector<std::string> environmentWithout(const std::string& name) {
  auto env = CurrentEnvironment();
  std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
  return env;
}

// Sets a variable of the test process for one scope, so that a client launched in it can inherit
// the value. The destructor removes the variable and does not bring back an earlier value. The
// name is kept as a pointer and must outlive the object, as string literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(LaunchGame, StartsClientWithPackArgumentServerEnvironmentAndOwnSession) {
  LaunchFixture f;
  std::string exe = f.writeClient("Duskharbor.app/Contents/MacOS/Duskharbor");
  f.configure([](Config& c) { c.ServerHostOverride = "game.example.invalid"; });
  // Gives the launcher an inherited value that conflicts with the configured host; the client must
  // see the configured one alone.
  ScopedEnv stale("DUSKHARBOR_SERVER_HOST", "stale.example.invalid");

  LaunchOutcome r = f.TheUpdater->LaunchGame();
  // The message is streamed just when the assertion fails, which is when r.error holds a value, so
  // the dereference is sound.
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.value.Executable, exe);
  ASSERT_GT(r.value.PID, 0);
  ASSERT_TRUE(f.waitDone());

  EXPECT_EQ(splitLines(f.read(".args")),
            (std::vector<std::string>{"--main-pack", f.install + "/duskharbor.pck"}));
  EXPECT_EQ(f.read(".cwd"), f.install + "\n");
  // The expected list fixes the order too: inherited entries without the old host, then host, then
  // port. No port was configured, so 24567 is the default.
  std::vector<std::string> want = environmentWithout("DUSKHARBOR_SERVER_HOST");
  want.push_back("DUSKHARBOR_SERVER_HOST=game.example.invalid");
  want.push_back("DUSKHARBOR_SERVER_PORT=24567");
  EXPECT_EQ(splitLines(f.read(".env")), want);
  // Equal process and session ids, such as "4312 4312", mean that the client leads a session of
  // its own. They also show that the returned PID is the client itself and not a helper process.
  EXPECT_EQ(f.read(".session"),
            std::to_string(r.value.PID) + " " + std::to_string(r.value.PID) + "\n");

  // Nobody waits for the game, yet it does not linger as a zombie.
  std::string stat = "/proc/" + std::to_string(r.value.PID) + "/stat";
  // A zombie keeps its /proc entry until it is reaped, so the entry's disappearance proves that
  // the client has both exited and been collected.
  EXPECT_TRUE(waitFor([&] { return !test::PathExists(stat); })) << test::ReadFileOrEmpty(stat);
}

TEST(LaunchGame, WithoutServerHostTheEnvironmentIsExactlyTheLaunchers) {
  LaunchFixture f;
  f.writeClient("Duskharbor.app/Contents/MacOS/Duskharbor");
  // A port alone does not make a server.
  f.configure([](Config& c) { c.ServerPortOverride = 4000; });
  // With no host, the launch must neither replace this value with 4000 nor drop it.
  ScopedEnv inherited("DUSKHARBOR_SERVER_PORT", "1234");

  LaunchOutcome r = f.TheUpdater->LaunchGame();
  ASSERT_FALSE(r.error) << r.error->Message();
  ASSERT_TRUE(f.waitDone());
  // The expected list is taken while the scoped variable is still set, so it includes the
  // inherited port 1234.
  EXPECT_EQ(splitLines(f.read(".env")), CurrentEnvironment());
}

TEST(LaunchGame, ManifestServerAndPortReachTheClient) {
  LaunchFixture f;
  f.writeClient("Duskharbor.app/Contents/MacOS/Duskharbor");
  test::ManifestParams published;
  published.PCKSHA256 = test::Sha256Hex("pack");
  published.ServerHost = "m.example.invalid";
  published.ServerPort = 30000;
  ASSERT_NE(f.PublishAndFetch(published), nullptr);

  LaunchOutcome r = f.TheUpdater->LaunchGame();
  ASSERT_FALSE(r.error) << r.error->Message();
  ASSERT_TRUE(f.waitDone());
  auto env = splitLines(f.read(".env"));
  // Guards the index size() - 2 below, which would wrap around on a shorter list.
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], "DUSKHARBOR_SERVER_HOST=m.example.invalid");
  EXPECT_EQ(env.back(), "DUSKHARBOR_SERVER_PORT=30000");
}

TEST(LaunchGame, RelativeInstallDirectoryIsTheWorkingDirectoryAndPackIsAbsolute) {
  test::TempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  std::string report = dir / "report";
  test::WriteFileOrDie(dir / "game/duskharbor.pck", "pack");
  test::WriteFileOrDie(dir / "game/Duskharbor.app/Contents/MacOS/Duskharbor", clientScript(report),
                       0755);
  auto u = Updater::NewUpdater(dir / "launcher_config.json", "game");
  LaunchOutcome r = u->LaunchGame();
  // Goes back before the outcome is checked, because the working directory belongs to the whole
  // process and a failing ASSERT would otherwise leave later tests in the temporary directory.
  ASSERT_EQ(::chdir(cwd), 0);

  ASSERT_FALSE(r.error) << r.error->Message();
  // The install directory was taken against the working directory at the start.
  EXPECT_EQ(r.value.Executable, dir / "game/Duskharbor.app/Contents/MacOS/Duskharbor");
  ASSERT_TRUE(waitFor([&] { return test::PathExists(report + ".done"); }));
  // The newline printed by pwd is joined to the path so that the whole report can be compared.
  EXPECT_EQ(test::ReadFileOrEmpty(report + ".cwd"), dir / "game\n");
  EXPECT_EQ(splitLines(test::ReadFileOrEmpty(report + ".args")),
            (std::vector<std::string>{"--main-pack", dir / "game/duskharbor.pck"}));
}

// Pins the order of preference: the manifest's hint for this platform, then the install state,
// then the bundle path. A manifest without an entry for this platform counts as giving no hint.
TEST(LaunchGame, ChoosesExecutableFromManifestThenInstallStateThenBundle) {
  struct Case {
    const char* name;
    bool manifestForThisPlatform;
    bool manifestForOtherPlatform;
    bool stateExecutable;
    const char* want;
  };
  const Case cases[] = {
      {"manifest hint", true, false, true, "bin/from-manifest"},
      {"manifest lacks platform: install state", false, true, true, "bin/from-state"},
      {"no manifest: install state", false, false, true, "bin/from-state"},
      {"nothing: built-in bundle path", false, false, false,
       "Duskharbor.app/Contents/MacOS/Duskharbor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchFixture f;
    // The three candidates exist in each case, so a wrong choice would still start and show up as
    // a different Executable instead of a "not found" error.
    for (const char* rel :
         {"bin/from-manifest", "bin/from-state", "Duskharbor.app/Contents/MacOS/Duskharbor"}) {
      f.writeClient(rel);
    }
    if (c.manifestForThisPlatform || c.manifestForOtherPlatform) {
      test::ManifestParams published;
      published.Platform = c.manifestForThisPlatform ? "darwin_arm64" : "linux_amd64";
      published.PCKURL = "https://example.invalid/duskharbor.pck";
      published.PCKSHA256 = test::Sha256Hex("pack");
      published.Executable = "bin/from-manifest";
      ASSERT_NE(f.PublishAndFetch(published), nullptr) << c.name;
    }
    if (c.stateExecutable) {
      InstallState s;
      s.Executable = "bin/from-state";
      ASSERT_TRUE(f.TheUpdater->SaveInstallState(s)) << c.name;
    }
    LaunchOutcome r = f.TheUpdater->LaunchGame();
    EXPECT_FALSE(r.error) << c.name << ": " << r.error->Message();
    if (r.error) continue;
    EXPECT_EQ(r.value.Executable, JoinPath(f.install, c.want)) << c.name;
    // Besides checking the start, this keeps the fixture in scope while the script writes its
    // reports.
    EXPECT_TRUE(f.waitDone()) << c.name;
  }
}

// A state file that cannot be parsed gives no hint, so the launch goes on to the bundle path,
// where the one client of this test lies.
TEST(LaunchGame, UnreadableInstallStateIsNotAnError) {
  LaunchFixture f;
  f.writeClient("Duskharbor.app/Contents/MacOS/Duskharbor");
  test::WriteFileOrDie(f.install + "/install_state.json", "{not json");
  LaunchOutcome r = f.TheUpdater->LaunchGame();
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_TRUE(f.waitDone());
}

// Expected texts are functions because the paths in them depend on the directory of the fixture
// made for each case. A pack error leaves Executable empty, while later failures still report the
// client path that was tried.
TEST(LaunchGame, FailuresNameTheirCause) {
  const std::string notFound =
      "client executable not found; install engine or set Engine Override Path in Settings";
  struct Case {
    const char* name;
    std::function<void(LaunchFixture&)> setup;
    std::function<std::string(const LaunchFixture&)> wantError;
    std::function<std::string(const LaunchFixture&)> wantExecutable;
  };
  const auto bundle = [](const LaunchFixture& f) {
    return f.install + "/Duskharbor.app/Contents/MacOS/Duskharbor";
  };
  const Case cases[] = {
      {"pack missing",
       [](LaunchFixture& f) {
         ::unlink((f.install + "/duskharbor.pck").c_str());
         // A working client is present, which leaves the pack as the sole cause of failure.
         f.writeClient("Duskharbor.app/Contents/MacOS/Duskharbor");
       },
       [](const LaunchFixture& f) {
         return "game pack not found at " + f.install + "/duskharbor.pck (run update first)";
       },
       [](const LaunchFixture&) { return std::string(); }},
      {"pack is a directory",
       [](LaunchFixture& f) {
         ::unlink((f.install + "/duskharbor.pck").c_str());
         // Writing a file below the pack's path turns that path into a directory, so existence
         // alone is not enough. No client is installed here either, yet the pack is reported,
         // which shows that it is checked first.
         test::WriteFileOrDie(f.install + "/duskharbor.pck/inner", "");
       },
       [](const LaunchFixture& f) {
         return "game pack not found at " + f.install + "/duskharbor.pck (run update first)";
       },
       [](const LaunchFixture&) { return std::string(); }},
      {"no client installed", [](LaunchFixture&) {}, [&](const LaunchFixture&) { return notFound; },
       bundle},
      {"client path is a directory",
       [](LaunchFixture& f) {
         test::WriteFileOrDie(f.install + "/Duskharbor.app/Contents/MacOS/Duskharbor/x", "");
       },
       [&](const LaunchFixture&) { return notFound; }, bundle},
      {"missing override does not fall back to the bundle",
       [](LaunchFixture& f) {
         // This client could run, so a fallback from the missing override would succeed and fail
         // the test.
         f.writeClient("Duskharbor.app/Contents/MacOS/Duskharbor");
         f.configure([&](Config& c) { c.EngineOverridePath = f.Dir / "custom/engine"; });
       },
       [&](const LaunchFixture&) { return notFound; },
       [](const LaunchFixture& f) { return f.Dir / "custom/engine"; }},
      {"client not executable",
       [](LaunchFixture& f) {
         // The file exists and passes the lookup; the failure comes from starting it, and the
         // system's reason has to travel back into the launch error.
         test::WriteFileOrDie(f.install + "/Duskharbor.app/Contents/MacOS/Duskharbor",
                              "#!/bin/sh\n", 0644);
       },
       [](const LaunchFixture& f) {
         return "launch " + f.install +
                "/Duskharbor.app/Contents/MacOS/Duskharbor: Permission denied";
       },
       bundle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchFixture f;
    c.setup(f);
    LaunchOutcome r = f.TheUpdater->LaunchGame();
    EXPECT_TRUE(r.error) << c.name;
    if (!r.error) continue;
    EXPECT_EQ(r.error->Message(), c.wantError(f)) << c.name;
    EXPECT_EQ(r.value.Executable, c.wantExecutable(f)) << c.name;
    EXPECT_EQ(r.value.PID, 0) << c.name;
  }
}

// The launch alone, without an Updater: the executable hint and the server
// come from the manifest it is handed, or from nothing.
TEST(LaunchInstalledGame, TakesHintAndServerFromTheGivenManifest) {
  test::TempDir dir;
  const Installation inst = test::BareInstallation(dir / "install");
  const std::string report = dir / "report";
  test::WriteFileOrDie(inst.PCKPath(), "pack");
  // The client lies outside the bundle path, so the launch without a manifest finds nothing and
  // the one with the hint succeeds.
  test::WriteFileOrDie(dir / "install/bin/client", clientScript(report), 0755);
  test::ManifestParams published;
  published.PCKSHA256 = test::Sha256Hex("pack");
  published.Executable = "bin/client";
  published.ServerHost = "127.0.0.1";
  published.ServerPort = 4100;
  auto m = ParseManifest(test::ManifestJSON(published), "http://127.0.0.1:1/manifest.json");
  ASSERT_TRUE(m) << m.error().Message();

  LaunchOutcome none = LaunchInstalledGame(inst, nullptr);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->Message(),
            "client executable not found; install engine or set Engine Override Path in Settings");
  EXPECT_EQ(none.value.PID, 0);

  // Lends the manifest by raw pointer; m keeps ownership until the test ends.
  LaunchOutcome r = LaunchInstalledGame(inst, m->get());
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.value.Executable, dir / "install/bin/client");
  ASSERT_GT(r.value.PID, 0);
  ASSERT_TRUE(waitFor([&] { return test::PathExists(report + ".done"); }));
  EXPECT_EQ(splitLines(test::ReadFileOrEmpty(report + ".args")),
            (std::vector<std::string>{"--main-pack", inst.PCKPath()}));
  auto env = splitLines(test::ReadFileOrEmpty(report + ".env"));
  EXPECT_NE(std::find(env.begin(), env.end(), "DUSKHARBOR_SERVER_HOST=127.0.0.1"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "DUSKHARBOR_SERVER_PORT=4100"), env.end());
}

}  // namespace
}  // namespace dh
