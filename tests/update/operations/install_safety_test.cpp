// Hostile manifests, archives and planted files against a real update: each
// case publishes a release on a loopback server, prepares the install
// directory and checks what the update did, and that nothing outside the
// install directory changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_util.h"
#include "support/zip_builder.h"
#include "update/installation/install_state.h"
#include "update/installation/update_lock.h"
#include "update/operations/check.h"
#include "update/release/release_record.h"
#include "update/updater.h"

namespace dh {
namespace {

using test::ListDir;
using test::ManifestParams;
using test::PathExists;
using test::ReadFileOrEmpty;
using test::ReleaseServer;
using test::Sha256Hex;
using test::TempDir;
using test::UnixFile;
using test::WriteFileOrDie;

unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// One release server and one Updater on <tmp>/inst; <tmp>/outside holds a
// file that no case may change.
class Installation {
 public:
  Installation() {
    WriteFileOrDie(outside + "/victim", "precious", 0600);
    UpdaterOptions options;
    options.ConfigPath = inst + "/launcher_config.json";
    options.InstallDir = inst;
    options.Download.Retry.Pauses = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                     std::chrono::milliseconds(1)};
    updater = Updater::NewUpdater(options);
    Config c = updater->Config();
    c.ManifestURL = server.URL("/releases/manifest.json");
    EXPECT_TRUE(updater->SetConfig(c));
    published.PCKSHA256 = Sha256Hex(pack);
    published.PCKSize = static_cast<long long>(pack.size());
    server.AddFile("/releases/duskharbor.pck", pack);
  }

  void publish() { server.AddFile("/releases/manifest.json", test::ManifestJSON(published)); }
  void publishEngine(const std::string& url, const std::string& bytes) {
    server.AddFile("/releases/" + url, bytes);
    published.EngineURL = url;
    published.EngineSHA256 = Sha256Hex(bytes);
    published.EngineSize = static_cast<long long>(bytes.size());
  }
  Result<InstallState> apply() {
    reports.clear();
    return updater->ApplyUpdate(Context::Background(),
                                [this](Progress p) { reports.push_back(std::move(p)); });
  }
  void expectOutsideUntouched() const {
    EXPECT_EQ(ListDir(outside), std::vector<std::string>{"victim"});
    EXPECT_EQ(ReadFileOrEmpty(outside + "/victim"), "precious");
    EXPECT_EQ(modeOf(outside + "/victim"), 0600u);
    EXPECT_EQ(ListDir(tmp.Path()), (std::vector<std::string>{"inst", "outside"}));
  }

  TempDir tmp;
  std::string inst = tmp / "inst";
  std::string outside = tmp / "outside";
  std::string victim = outside + "/victim";
  ReleaseServer server;
  std::string pack = std::string(200000, 'n');
  ManifestParams published;
  std::unique_ptr<Updater> updater;
  std::vector<Progress> reports;
};

struct HostileCase {
  std::string label;
  std::function<void(Installation&)> prepare;
  std::string wantError;  // empty: the update succeeds; "@INST@" expands
  std::function<void(Installation&)> check = nullptr;
};

// An engine of one file, Game.app/game holding "bin".
void publishOneFileEngine(Installation& in) {
  TempDir t;
  test::BuildZipOrDie(t / "e.zip", {UnixFile("Game.app/game", "bin", 0755)});
  in.publishEngine("engine.zip", ReadFileOrEmpty(t / "e.zip"));
  in.published.Executable = "Game.app/game";
}

// The release of publishOneFileEngine is in place; a settings save after it
// succeeds.
void expectInstalledThenSettingsSaved(Installation& in) {
  EXPECT_EQ(ReadFileOrEmpty(in.inst + "/duskharbor.pck"), in.pack);
  EXPECT_EQ(ReadFileOrEmpty(in.inst + "/Game.app/game"), "bin");
  Config c = in.updater->Config();
  c.Locale = "en";
  EXPECT_TRUE(in.updater->SetConfig(c));
}

TEST(InstallSafety, HostileManifestsArchivesAndPlantedFiles) {
  const std::string goodPack = "the good old pack";
  auto installGoodPack = [goodPack](Installation& in) {
    WriteFileOrDie(in.inst + "/duskharbor.pck", goodPack);
  };
  const std::vector<HostileCase> cases = {
      {"links planted at every temporary name",
       [](Installation& in) {
         publishOneFileEngine(in);
         test::WriteFileOrDie(in.inst + "/Game.app/.keep", "");
         for (const char* name :
              {"duskharbor.pck.tmp", ".engine.download.tmp", "install_state.json.tmp",
               "launcher_config.json.tmp", "release_record.json.tmp", ".duskharbor-install.lock",
               ".duskharbor-digests.json", ".duskharbor-digests.json.tmp",
               "Game.app/game.extract.tmp"}) {
           ASSERT_EQ(::symlink(in.victim.c_str(), (in.inst + "/" + name).c_str()), 0) << name;
         }
       },
       "",
       [](Installation& in) {
         // The settings file goes through its own temporary name too.
         expectInstalledThenSettingsSaved(in);
         for (const char* name :
              {"duskharbor.pck.tmp", ".engine.download.tmp", "install_state.json.tmp",
               "launcher_config.json.tmp", "release_record.json.tmp", ".duskharbor-install.lock",
               ".duskharbor-digests.json.tmp"}) {
           EXPECT_FALSE(PathExists(in.inst + "/" + name)) << name;
         }
         // The record planted as a link was replaced, never followed.
         struct stat st;
         EXPECT_EQ(::lstat((in.inst + "/.duskharbor-digests.json").c_str(), &st), 0);
         EXPECT_TRUE(S_ISREG(st.st_mode));
       }},
      // Stale like a file there: removed with what it holds, a link inside
      // removed itself, never followed.
      {"directories and a FIFO standing at every temporary name",
       [](Installation& in) {
         publishOneFileEngine(in);
         for (const char* name :
              {"duskharbor.pck.tmp", ".engine.download.tmp", "install_state.json.tmp",
               "launcher_config.json.tmp", ".duskharbor-digests.json.tmp",
               "duskharbor.pck.tmp.resume.tmp", ".engine.download.tmp.resume.tmp",
               ".engine.incomplete", "Game.app/game.extract.tmp"}) {
           const std::string dir = in.inst + "/" + name;
           WriteFileOrDie(dir + "/sub/file", "stale");
           ASSERT_EQ(::symlink(in.outside.c_str(), (dir + "/sub/out").c_str()), 0) << name;
         }
         ASSERT_EQ(::mkfifo((in.inst + "/release_record.json.tmp").c_str(), 0644), 0);
       },
       "",
       [](Installation& in) {
         expectInstalledThenSettingsSaved(in);
         EXPECT_EQ(ListDir(in.inst), (std::vector<std::string>{
                                         ".duskharbor-digests.json", "Game.app", "duskharbor.pck",
                                         "install_state.json", "launcher_config.json"}));
         EXPECT_EQ(ListDir(in.inst + "/Game.app"), std::vector<std::string>{"game"});
       }},
      {"hard link planted at the pack's temporary name",
       [](Installation& in) {
         ASSERT_EQ(::link(in.victim.c_str(), (in.inst + "/duskharbor.pck.tmp").c_str()), 0);
       },
       "", nullptr},
      {"NUL byte in a single-file engine's executable",
       [](Installation& in) {
         in.publishEngine("client", "#!/bin/sh\n");
         in.published.Executable = std::string("..\0/x", 5);
       },
       R"(install engine: unsafe engine executable path: "..\x00/x")",
       [](Installation& in) {
         EXPECT_FALSE(PathExists(in.inst + "/.engine.download.tmp"));
         EXPECT_FALSE(PathExists(in.inst + "/duskharbor.pck"));
       }},
      {"engine archive bringing a pack of its own",
       [installGoodPack](Installation& in) {
         installGoodPack(in);
         TempDir t;
         test::BuildZipOrDie(t / "e.zip", {UnixFile("Game.app/game", "bin", 0755),
                                           UnixFile("duskharbor.pck", "evil pack")});
         in.publishEngine("engine.zip", ReadFileOrEmpty(t / "e.zip"));
         in.published.Executable = "Game.app/game";
         in.published.PCKSHA256 = Sha256Hex("the good old pack");
       },
       R"(install engine: unsafe zip entry path: "duskharbor.pck")",
       [goodPack](Installation& in) {
         EXPECT_EQ(ReadFileOrEmpty(in.inst + "/duskharbor.pck"), goodPack);
       }},
      {"single-file engine named like the install state",
       [](Installation& in) {
         in.publishEngine("client", "#!/bin/sh\n");
         in.published.Executable = "install_state.json";
       },
       R"(install engine: unsafe engine executable path: "install_state.json")", nullptr},
      {"absolute executable of a single-file engine inside the install directory",
       [](Installation& in) {
         in.publishEngine("client", "#!/bin/sh\n");
         in.published.Executable = in.inst + "/bin/client";
       },
       "",
       [](Installation& in) {
         EXPECT_EQ(ReadFileOrEmpty(in.inst + "/bin/client"), "#!/bin/sh\n");
         // Installed where it is checked, so the next run has nothing to do.
         auto check = in.updater->CheckUpdate(Context::Background());
         ASSERT_TRUE(check) << check.error().Message();
         EXPECT_TRUE((*check)->ExecutableExists);
         EXPECT_FALSE((*check)->NeedsEngine);
         EXPECT_TRUE((*check)->UpToDate);
       }},
      {"absolute executable of a single-file engine outside",
       [](Installation& in) {
         in.publishEngine("client", "#!/bin/sh\n");
         in.published.Executable = in.outside + "/client";
       },
       R"(install engine: unsafe engine executable path: "@TMP@/outside/client")", nullptr},
      // The sizes add up without overflowing to what no disk holds: the update
      // stops before writing, saying so.
      {"sizes near 2^63",
       [](Installation& in) {
         in.publishEngine("client", "#!/bin/sh\n");
         in.published.Executable = "client";
         in.published.EngineSize = std::numeric_limits<long long>::max();
         in.published.PCKSize = std::numeric_limits<long long>::max() - 1;
       },
       "*",
       [](Installation& in) {
         ASSERT_FALSE(in.reports.empty());
         EXPECT_EQ(
             in.reports.back().Message.rfind(
                 "not enough disk space in " + in.inst + ": 8,796,093,022,208.0 MB needed, ", 0),
             0u)
             << in.reports.back().Message;
         for (const auto& p : in.reports) {
           EXPECT_GE(p.TotalBytes, 0) << p.Stage;
           EXPECT_GE(p.TotalBytes, p.BytesDownloaded) << p.Stage;
           EXPECT_GE(p.Percent, 0) << p.Stage;
           EXPECT_LE(p.Percent, 100) << p.Stage;
         }
       }},
      {"Content-Length near 2^63 with no size in the manifest",
       [](Installation& in) {
         in.published.PCKSize = 0;
         test::Behavior b;
         b.DeclaredLength = std::numeric_limits<int64_t>::max() - 5;
         b.DropAfterBytes = 1000;
         in.server.SetBehavior("/releases/duskharbor.pck", b);
       },
       "*", nullptr},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Installation in;
    c.prepare(in);
    in.publish();
    auto r = in.apply();
    auto expand = [&](std::string s) {
      for (size_t p = 0; (p = s.find("@TMP@", p)) != std::string::npos;) {
        s.replace(p, 5, in.tmp.Path());
      }
      return s;
    };
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      if (c.wantError != "*") {
        EXPECT_EQ(r.error().Message(), expand(c.wantError));
      }
    }
    if (c.check) c.check(in);
    in.expectOutsideUntouched();
  }
}

// A single-file engine is looked for where it was installed, so the next
// runs download nothing: whatever form its name takes in the manifest, also
// when the manifest names none, and also after an update of the pack alone.
TEST(InstallSafety, SingleFileEngineIsCheckedWhereItWasInstalled) {
  struct Case {
    std::string label;
    std::string url;         // below /releases/
    std::string executable;  // "@INST@" expands
    std::string installed;   // below the install directory
  };
  const std::vector<Case> cases = {
      {"no executable: the URL's last element", "dl/client-mac", "", "client-mac"},
      {"no executable, URL with a trailing slash and a query", "dl/Game-Mac/?sig=1", "",
       "Game-Mac"},
      {"absolute, ending in a slash", "client", "@INST@/bin/client/", "bin/client"},
      {"absolute, ending in a dot", "client", "@INST@/bin/client/.", "bin/client"},
      {"relative, ending in a slash", "client", "bin/client/", "bin/client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Installation in;
    const std::string engine = "#!/bin/sh\nexit 0\n";
    in.server.AddFile("/releases/" + c.url.substr(0, c.url.find('?')), engine);
    in.published.EngineURL = c.url;
    in.published.EngineSHA256 = Sha256Hex(engine);
    in.published.Executable = c.executable;
    for (size_t p; (p = in.published.Executable.find("@INST@")) != std::string::npos;) {
      in.published.Executable.replace(p, 6, in.inst);
    }
    in.publish();
    auto first = in.apply();
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(ReadFileOrEmpty(in.inst + "/" + c.installed), engine);
    EXPECT_EQ(modeOf(in.inst + "/" + c.installed), 0755u);
    const std::string enginePath = "/releases/" + c.url.substr(0, c.url.find('?'));
    const size_t downloads = in.server.RequestsFor(enginePath).size();

    auto check = in.updater->CheckUpdate(Context::Background());
    ASSERT_TRUE(check) << check.error().Message();
    EXPECT_TRUE((*check)->ExecutableExists);
    EXPECT_FALSE((*check)->NeedsEngine);
    EXPECT_TRUE(in.apply());

    // A new pack alone: the engine stays recorded where it is.
    const std::string newPack(1000, 'q');
    in.server.AddFile("/releases/duskharbor.pck", newPack);
    in.published.PCKSHA256 = Sha256Hex(newPack);
    in.published.PCKSize = static_cast<long long>(newPack.size());
    in.publish();
    EXPECT_TRUE(in.apply());
    check = in.updater->CheckUpdate(Context::Background());
    ASSERT_TRUE(check) << check.error().Message();
    EXPECT_TRUE((*check)->UpToDate);
    EXPECT_TRUE((*check)->ExecutableExists);
    EXPECT_EQ(in.server.RequestsFor(enginePath).size(), downloads);
    in.expectOutsideUntouched();
  }
}

// Runs fn on a thread of its own. One that is still running after a minute
// is waiting at one of the FIFOs: that is a failure, and the FIFOs are then
// opened for writing and closed again until fn ends (a reader waiting at one
// then reads an empty file), so that the test ends.
void expectNoWaitAtFifos(const std::vector<std::string>& fifos, const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    fn();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(done) << "a record that is a FIFO was waited at";
  while (!done) {
    for (const auto& f : fifos) {
      int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
}

// The launcher's records and settings are read without waiting and within a
// bound. A FIFO or an over-long file at the name counts as what an unreadable
// record means there: no install state, no settings from the file, no
// digests known, a partial download started over.
TEST(InstallSafety, RecordsThatAreFifosOrTooLongAreNeitherWaitedAtNorReadWhole) {
  Installation in;
  in.publish();
  WriteFileOrDie(in.inst + "/duskharbor.pck.tmp", in.pack.substr(0, 1000));
  std::vector<std::string> fifos;
  for (const char* name : {"install_state.json", "duskharbor.pck.tmp.resume",
                           ".duskharbor-digests.json", "settings.json", "release_record.json"}) {
    fifos.push_back(in.inst + "/" + name);
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0644), 0) << name;
  }
  const std::string state = in.inst + "/install_state.json";
  expectNoWaitAtFifos(fifos, [&] {
    auto loaded = in.updater->LoadInstallState();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message(), "read " + state + ": not a regular file");

    auto r = in.apply();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(ReadFileOrEmpty(in.inst + "/duskharbor.pck"), in.pack);
    // The pack came whole: the partial had no usable record.
    ASSERT_FALSE(in.server.RequestsFor("/releases/duskharbor.pck").empty());
    EXPECT_EQ(in.server.RequestsFor("/releases/duskharbor.pck").back().Header("Range"), "");
    EXPECT_FALSE(PathExists(in.inst + "/duskharbor.pck.tmp.resume"));

    UpdaterOptions options;
    options.ConfigPath = in.inst + "/settings.json";
    options.InstallDir = in.inst;
    auto other = Updater::NewUpdater(options);
    auto config = other->LoadConfig();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().Message(), "read " + in.inst + "/settings.json: not a regular file");

    // A signed release is then refused as the record cannot be read.
    auto record = LoadReleaseRecord(in.inst + "/release_record.json");
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().Message(),
              "read " + in.inst + "/release_record.json: not a regular file");
  });

  // A record far longer than any the launcher writes is not read at all.
  const std::string saved = ReadFileOrEmpty(state);
  ASSERT_FALSE(saved.empty());
  WriteFileOrDie(state, saved.substr(0, saved.size() - 2) + std::string(2 << 20, ' ') + "}\n");
  auto loaded = in.updater->LoadInstallState();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "read " + state + ": more than 1048576 bytes");
  auto check = in.updater->CheckUpdate(Context::Background());
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_FALSE((*check)->LocalState);
}

// A second launcher on the same directory stops at the lock with a message
// naming it, before touching anything.
TEST(InstallSafety, HeldInstallLockStopsTheUpdate) {
  Installation in;
  in.publish();
  WriteFileOrDie(in.inst + "/duskharbor.pck", "old");
  auto held = LockDirectoryForUpdate(in.inst, kInstallLockName);
  ASSERT_TRUE(held) << held.error().Message();
  auto r = in.apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "another launcher is updating " + in.inst);
  ASSERT_FALSE(in.reports.empty());
  EXPECT_EQ(in.reports.back().Stage, "error");
  EXPECT_EQ(in.reports.back().Message, "another launcher is updating " + in.inst);
  EXPECT_EQ(ReadFileOrEmpty(in.inst + "/duskharbor.pck"), "old");
  EXPECT_TRUE(in.server.RequestsFor("/releases/duskharbor.pck").empty());
}

}  // namespace
}  // namespace dh

namespace dh {
namespace {

// A server that stops sending mid-body no longer hangs an update: the
// transfer fails at the stall limit and the old pack stays.
TEST(InstallSafety, StalledPackDownloadFailsAtTheStallLimit) {
  TempDir tmp;
  ReleaseServer server;
  const std::string inst = tmp / "inst";
  WriteFileOrDie(inst + "/duskharbor.pck", "old");
  const std::string pack(100000, 'p');
  server.AddFile("/releases/duskharbor.pck", pack);
  server.SetBehavior("/releases/duskharbor.pck",
                     test::Behavior::Stalled(test::Behavior::Stall::kAfterHeaders));
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex(pack);
  server.AddFile("/releases/manifest.json", test::ManifestJSON(published));

  UpdaterOptions options;
  options.InstallDir = inst;
  options.HTTP.StallTimeout = std::chrono::milliseconds(300);
  options.Download.Retry.Pauses = {std::chrono::milliseconds(1)};
  auto updater = Updater::NewUpdater(options);
  Config c = updater->Config();
  c.ManifestURL = server.URL("/releases/manifest.json");
  ASSERT_TRUE(updater->SetConfig(c));
  auto r = updater->ApplyUpdate(Context::Background().WithTimeout(std::chrono::seconds(20)), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "pack update failed: GET " +
                                     Quote(server.URL("/releases/duskharbor.pck")) +
                                     ": no data received for 300 ms");
  EXPECT_EQ(ReadFileOrEmpty(inst + "/duskharbor.pck"), "old");
}

}  // namespace
}  // namespace dh
