#include "update/operations/apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_clock.h"
#include "support/test_util.h"
#include "support/updater_fixture.h"
#include "support/zip_builder.h"
#include "update/installation/installation.h"
#include "update/patch/block_index.h"
#include "update/updater.h"

namespace dh {
namespace {

using test::Behavior;
using test::ManifestParams;
using test::PathExists;
using test::PatternedBytes;
using test::ReadFileOrEmpty;
using test::Sha256Hex;
using test::WriteFileOrDie;

// ---- the update through an Updater ----

class ApplyUpdate : public ::testing::Test, protected test::UpdaterWithRelease {
 protected:
  // Bounded, so that a transfer that retries or waits without end fails the
  // test instead of holding it up.
  Result<InstallState> apply() {
    return TheUpdater->ApplyUpdate(Context::Background().WithTimeout(std::chrono::seconds(60)),
                                   Recorder());
  }

  // A bundle engine in a ZIP archive, with an internal link.
  std::string makeEngineZip(const std::string& scriptBody) {
    const std::string root = Dir / "bundle";
    WriteFileOrDie(root + "/Duskharbor.app/Contents/MacOS/Duskharbor", scriptBody, 0755);
    WriteFileOrDie(root + "/Duskharbor.app/Contents/Resources/A/data.txt", "data");
    ::symlink("A", (root + "/Duskharbor.app/Contents/Resources/Current").c_str());
    return test::ZipFolder(root, "Duskharbor.app");
  }
};

TEST_F(ApplyUpdate, FreshInstallWithZipEngineThenUpToDate) {
  std::string engine = makeEngineZip("#!/bin/sh\necho engine\n");
  // Declared sizes 1:9 so the engine ends at exactly 10 percent.
  std::string pack = PatternedBytes(engine.size() * 9, 1);
  Release.AddFile("/releases/engine.zip", engine);
  Release.AddFile("/releases/duskharbor.pck", pack);
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex(pack);
  published.PCKSize = static_cast<long long>(pack.size());
  published.EngineURL = "engine.zip";
  published.EngineSHA256 = Sha256Hex(engine);
  published.EngineSize = static_cast<long long>(engine.size());
  published.Executable = "Duskharbor.app/Contents/MacOS/Duskharbor";
  Publish(published);

  auto state = apply();
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->Version, "1.0.0");
  EXPECT_EQ(state->ProtocolVersion, 3);
  EXPECT_EQ(state->Platform, "darwin_arm64");
  EXPECT_EQ(state->PCKSHA256, published.PCKSHA256);
  EXPECT_EQ(state->PCKSize, published.PCKSize);
  EXPECT_EQ(state->EngineSHA256, published.EngineSHA256);
  EXPECT_EQ(state->EngineSize, published.EngineSize);
  EXPECT_EQ(state->Executable, published.Executable);
  EXPECT_EQ(state->InstalledAt.size(), 20u);  // 2026-01-31T09:05:00Z

  EXPECT_EQ(ReadFileOrEmpty(InstallDir + "/duskharbor.pck"), pack);
  struct stat st;
  ASSERT_EQ(::stat((InstallDir + "/" + published.Executable).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  char link[64] = {};
  ASSERT_GT(::readlink((InstallDir + "/Duskharbor.app/Contents/Resources/Current").c_str(), link,
                       sizeof link - 1),
            0);
  EXPECT_STREQ(link, "A");
  EXPECT_EQ(test::ListDir(InstallDir),
            (std::vector<std::string>{".duskharbor-digests.json", ".engine.links", "Duskharbor.app",
                                      "duskharbor.pck", "install_state.json"}));
  auto saved = TheUpdater->LoadInstallState();
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, *state);

  // Order of stages, and the byte count continuing from the engine into the pack.
  ASSERT_FALSE(Reports.empty());
  EXPECT_EQ(Reports.front().Stage, "checking");
  EXPECT_EQ(Reports.back().Stage, "ready");
  EXPECT_EQ(Reports.back().Percent, 100);
  EXPECT_EQ(Reports.back().BytesDownloaded, published.PCKSize + published.EngineSize);
  auto installingEngine = ReportsOf("installing", "engine");
  ASSERT_EQ(installingEngine.size(), 1u);
  EXPECT_DOUBLE_EQ(installingEngine[0].Percent, 10);
  auto installingPck = ReportsOf("installing", "pck");
  ASSERT_EQ(installingPck.size(), 1u);
  EXPECT_EQ(installingPck[0].Percent, 99);
  auto packDownloads = ReportsOf("downloading", "pck");
  ASSERT_FALSE(packDownloads.empty());
  EXPECT_EQ(packDownloads.front().BytesDownloaded, published.EngineSize);
  EXPECT_DOUBLE_EQ(packDownloads.front().Percent, 10);
  double lastPercent = 0;  // one rise over both downloads
  for (const auto& p : Reports) {
    if (p.Stage != "downloading") continue;
    EXPECT_GE(p.Percent, lastPercent) << p.Component;
    lastPercent = p.Percent;
  }

  auto check = TheUpdater->LastCheck();
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->UpToDate);
  EXPECT_FALSE(check->NeedsPCK);
  EXPECT_EQ(check->TotalDownloadBytes, 0);
  EXPECT_TRUE(check->ExecutableExists);
  EXPECT_EQ(check->LocalPCKSHA256, published.PCKSHA256);

  // Second run: nothing downloaded, state kept as it was.
  size_t packRequests = Release.RequestsFor("/releases/duskharbor.pck").size();
  size_t engineRequests = Release.RequestsFor("/releases/engine.zip").size();
  auto again = apply();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *state);
  ASSERT_EQ(Reports.size(), 2u);
  EXPECT_EQ(Reports[0].Stage, "checking");
  EXPECT_EQ(Reports[1], (Progress{"ready", "", 0, 0, 0, 100, ""}));
  EXPECT_EQ(Release.RequestsFor("/releases/duskharbor.pck").size(), packRequests);
  EXPECT_EQ(Release.RequestsFor("/releases/engine.zip").size(), engineRequests);
}

TEST_F(ApplyUpdate, PackOnlyUpdateKeepsEngineAndStartsAtZero) {
  std::string oldPack = PatternedBytes(4000, 2), newPack = PatternedBytes(5000, 3);
  WriteFileOrDie(InstallDir + "/duskharbor.pck", oldPack);
  // An engine recorded by an earlier install, and a manifest without engine fields.
  WriteFileOrDie(InstallDir + "/install_state.json",
                 "{\"version\":\"0.9\",\"pck_sha256\":\"" + Sha256Hex(oldPack) +
                     "\",\"engine_sha256\":\"" + std::string(64, 'e') +
                     "\",\"engine_size\":42,\"executable\":\"Old.app/x\"}");
  Release.AddFile("/releases/duskharbor.pck", newPack);
  ManifestParams published;
  published.Version = "1.1.0";
  published.PCKSHA256 = Sha256Hex(newPack);
  published.PCKSize = 5000;
  Publish(published);

  auto state = apply();
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(ReadFileOrEmpty(InstallDir + "/duskharbor.pck"), newPack);
  EXPECT_EQ(state->EngineSHA256, std::string(64, 'e'));
  EXPECT_EQ(state->EngineSize, 42);
  // With the engine it keeps the place it is started from.
  EXPECT_EQ(state->Executable, "Old.app/x");
  EXPECT_TRUE(ReportsOf("installing", "engine").empty());
  EXPECT_TRUE(ReportsOf("downloading", "engine").empty());
  auto dl = ReportsOf("downloading", "pck");
  ASSERT_FALSE(dl.empty());
  EXPECT_EQ(dl.front().BytesDownloaded, 0);
  EXPECT_EQ(Reports.back(), (Progress{"ready", "", 5000, 5000, 0, 100, ""}));
  EXPECT_FALSE(PathExists(InstallDir + "/duskharbor.pck.tmp"));
}

TEST_F(ApplyUpdate, EngineOnlyUpdateWithSingleExecutable) {
  std::string pack = PatternedBytes(3000, 4);
  WriteFileOrDie(InstallDir + "/duskharbor.pck", pack);
  std::string engine = "#!/bin/sh\necho single\n";
  Release.AddFile("/releases/bin/duskharbor-client", engine);
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex(pack);
  published.PCKSize = 3000;
  published.EngineURL = "bin/duskharbor-client?v=2";
  published.EngineSHA256 = Sha256Hex(engine);
  published.EngineSize = static_cast<long long>(engine.size());
  Publish(published);

  auto state = apply();
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_TRUE(Release.RequestsFor("/releases/duskharbor.pck").empty());
  EXPECT_EQ(ReadFileOrEmpty(InstallDir + "/duskharbor-client"), engine);
  struct stat st;
  ASSERT_EQ(::stat((InstallDir + "/duskharbor-client").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(PathExists(InstallDir + "/.engine.download.tmp"));
  EXPECT_TRUE(ReportsOf("installing", "pck").empty());
  EXPECT_EQ(state->PCKSHA256, published.PCKSHA256);
}

TEST_F(ApplyUpdate, EngineDigestMismatchLeavesNothingBehind) {
  std::string oldPack = PatternedBytes(1000, 5);
  WriteFileOrDie(InstallDir + "/duskharbor.pck", oldPack);
  const std::string oldState = "{\"version\":\"0.9\"}";
  WriteFileOrDie(InstallDir + "/install_state.json", oldState);
  Release.AddFile("/releases/engine.zip", "not the promised bytes");
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex(PatternedBytes(10, 6));
  published.PCKSize = 10;
  published.EngineURL = "engine.zip";
  published.EngineSHA256 = std::string(64, 'A');
  published.EngineSize = 22;
  Publish(published);

  auto state = apply();
  ASSERT_FALSE(state);
  // The manifest stores digests in lower case.
  const std::string want = "SHA-256 mismatch for engine: got " +
                           Sha256Hex("not the promised bytes") + ", want " + std::string(64, 'a');
  EXPECT_EQ(state.error().Message(), "engine update failed: " + want);
  auto errors = ReportsOf("error", "engine");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Message, want);
  EXPECT_EQ(Reports.back().Stage, "error");
  EXPECT_FALSE(PathExists(InstallDir + "/.engine.download.tmp"));
  EXPECT_EQ(ReadFileOrEmpty(InstallDir + "/duskharbor.pck"), oldPack);
  EXPECT_EQ(ReadFileOrEmpty(InstallDir + "/install_state.json"), oldState);
  EXPECT_TRUE(Release.RequestsFor("/releases/duskharbor.pck").empty());
}

TEST_F(ApplyUpdate, DroppedConnectionKeepsOldPackAndTheNextRunContinues) {
  std::string oldPack = PatternedBytes(2000, 7), newPack = PatternedBytes(200000, 8);
  WriteFileOrDie(InstallDir + "/duskharbor.pck", oldPack);
  Release.AddFile("/releases/duskharbor.pck", newPack);
  // Every answer drops at 50000 bytes and ranges are not served: no retry
  // gets further.
  Behavior drop;
  drop.DropAfterBytes = 50000;
  drop.Ranges = Behavior::Ranges::kIgnore;
  drop.ETag = "\"v1\"";
  Release.SetBehavior("/releases/duskharbor.pck", drop);
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex(newPack);
  published.PCKSize = 200000;
  Publish(published);

  auto state = apply();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Message().rfind("pack update failed: ", 0), 0u)
      << state.error().Message();
  auto errors = ReportsOf("error", "pck");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ("pack update failed: " + errors[0].Message, state.error().Message());
  EXPECT_EQ(ReadFileOrEmpty(InstallDir + "/duskharbor.pck"), oldPack);
  EXPECT_FALSE(PathExists(InstallDir + "/install_state.json"));
  EXPECT_EQ(TheUpdater->LastCheck()->NeedsPCK, true);  // the cache still says what is out of date
  // Every retry was announced, and what arrived stays with its record.
  int retries = 0;
  for (const auto& p : ReportsOf("downloading", "pck")) {
    retries += p.Message.rfind("retry ", 0) == 0;
  }
  EXPECT_EQ(retries, 3);
  EXPECT_EQ(ReadFileOrEmpty(InstallDir + "/duskharbor.pck.tmp"), newPack.substr(0, 50000));
  EXPECT_TRUE(PathExists(InstallDir + "/duskharbor.pck.tmp.resume"));

  // Once the server serves ranges again, the next run asks only for the rest.
  drop.DropAfterBytes = -1;
  drop.Ranges = Behavior::Ranges::kHonour;
  Release.SetBehavior("/releases/duskharbor.pck", drop);
  const size_t before = Release.RequestsFor("/releases/duskharbor.pck").size();
  auto again = apply();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ReadFileOrEmpty(InstallDir + "/duskharbor.pck"), newPack);
  auto requests = Release.RequestsFor("/releases/duskharbor.pck");
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().Header("Range"), "bytes=50000-199999");
  EXPECT_EQ(requests.back().Header("If-Range"), "\"v1\"");
  EXPECT_EQ(ReportsOf("ready", "").back().BytesDownloaded, 150000) << "only the rest travelled";
  EXPECT_FALSE(PathExists(InstallDir + "/duskharbor.pck.tmp"));
  EXPECT_FALSE(PathExists(InstallDir + "/duskharbor.pck.tmp.resume"));
}

TEST_F(ApplyUpdate, CheckFailureIsReportedAndReturnedUnchanged) {
  // No manifest published: the server answers 404.
  auto state = apply();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Message(), "fetch manifest: HTTP 404 404 Not Found");
  ASSERT_EQ(Reports.size(), 2u);
  EXPECT_EQ(Reports[1], (Progress{"error", "", 0, 0, 0, 0, state.error().Message()}));
  EXPECT_FALSE(PathExists(InstallDir));
}

TEST_F(ApplyUpdate, PackChangedBeforeItsRenameFailsThePostInstallCheck) {
  std::string oldPack = PatternedBytes(1000, 10), newPack = PatternedBytes(3000, 11);
  WriteFileOrDie(InstallDir + "/duskharbor.pck", oldPack);
  Release.AddFile("/releases/duskharbor.pck", newPack);
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex(newPack);
  published.PCKSize = 3000;
  Publish(published);

  // Another writer replaces the verified temporary file between the download's
  // digest check and the rename.
  const std::string tmp = InstallDir + "/duskharbor.pck.tmp";
  ProgressSink record = Recorder();
  auto state = TheUpdater->ApplyUpdate(Context::Background(), [&](Progress p) {
    if (p.Stage == "installing" && p.Component == "pck") WriteFileOrDie(tmp, "tampered");
    record(std::move(p));
  });
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Message(), "post-install pck checksum mismatch: got " +
                                         Sha256Hex("tampered") + ", want " + published.PCKSHA256);
  // Not reported as a stage; the renamed file stays, nothing is recorded.
  ASSERT_FALSE(Reports.empty());
  EXPECT_EQ(Reports.back().Stage, "installing");
  EXPECT_TRUE(ReportsOf("error", "").empty());
  EXPECT_EQ(ReadFileOrEmpty(InstallDir + "/duskharbor.pck"), "tampered");
  EXPECT_FALSE(PathExists(InstallDir + "/install_state.json"));
  ASSERT_NE(TheUpdater->LastCheck(), nullptr);
  EXPECT_TRUE(TheUpdater->LastCheck()->NeedsPCK);
}

TEST(ApplyUpdateOptions, DownloadsReadTheGivenClock) {
  // A clock on which every reading is a second after the one before: every
  // report after the head's is at least a second into the download, so no
  // speed can exceed the pack's size per second (loopback is far faster).
  test::TestClock slow(std::chrono::seconds(1));
  test::UpdaterWithRelease f({.Download = {.TimeSource = &slow}});
  std::string pack = PatternedBytes(3 * 1024 * 1024, 12);
  f.Release.AddFile("/releases/duskharbor.pck", pack);
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex(pack);
  published.PCKSize = static_cast<long long>(pack.size());
  f.Publish(published);

  auto state = f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder());
  ASSERT_TRUE(state) << state.error().Message();
  int downloading = 0;
  for (const Progress& p : f.Reports) {
    if (p.Stage == "downloading") ++downloading;
    EXPECT_LE(p.SpeedMBps, 3.0) << p.Stage << " at " << p.BytesDownloaded;
  }
  // Every piece passes the report interval: the head's report, the first
  // piece's, and at least one more for a body this size.
  EXPECT_GE(downloading, 3);
  ASSERT_FALSE(f.ReportsOf("verifying", "pck").empty());
  EXPECT_GT(f.ReportsOf("verifying", "pck").back().SpeedMBps, 0);
}

TEST_F(ApplyUpdate, UpToDateWithoutMatchingStateRebuildsIt) {
  std::string pack = PatternedBytes(1234, 9);
  WriteFileOrDie(InstallDir + "/duskharbor.pck", pack);
  WriteFileOrDie(InstallDir + "/install_state.json", "{\"version\":\"old\",\"pck_sha256\":\"x\"}");
  ManifestParams published;
  published.Version = "2.0.0";
  published.PCKSHA256 = Sha256Hex(pack);
  published.PCKSize = 1234;
  published.Executable = "E.app/e";
  Publish(published);
  auto state = apply();
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->Version, "2.0.0");
  EXPECT_EQ(state->PCKSHA256, published.PCKSHA256);
  EXPECT_EQ(state->PCKSize, 1234);
  EXPECT_EQ(state->Executable, "E.app/e");
  EXPECT_EQ(**TheUpdater->LoadInstallState(), *state);
}

// The digest of what the download wrote stands for the post-install check
// only while the installed name still names the file that was written,
// unchanged. A change made after the download (here between the download and
// the rename, when the "installing" report is made) is caught by hashing the
// installed file again.
TEST_F(ApplyUpdate, PackChangedAfterItWasWrittenIsStillCaught) {
  const std::string pack = PatternedBytes(3 * 1024 * 1024 + 17, 10);
  std::string flipped = pack;
  flipped[1000] = static_cast<char>(flipped[1000] ^ 0x5a);
  struct Case {
    const char* name;
    // Changes the finished download file; returns its content afterwards.
    std::function<std::string(const std::string& tmp)> change;
  };
  const Case cases[] = {
      {"left alone", [&](const std::string&) { return pack; }},
      {"replaced by another file of the same size",
       [&](const std::string& tmp) {
         WriteFileOrDie(tmp + ".other", flipped);
         EXPECT_EQ(::rename((tmp + ".other").c_str(), tmp.c_str()), 0);
         return flipped;
       }},
      {"grown in place",
       [&](const std::string& tmp) {
         int fd = ::open(tmp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         EXPECT_EQ(::write(fd, "tail", 4), 4);
         ::close(fd);
         return pack + "tail";
       }},
      {"rewritten in place by a later writer, same size",
       [&](const std::string& tmp) {
         int fd = ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC);
         EXPECT_EQ(::pwrite(fd, flipped.data() + 1000, 1, 1000), 1);
         // A writer that comes later leaves a later modification time; make
         // that explicit rather than depend on the clock's granularity.
         struct stat st;
         EXPECT_EQ(::fstat(fd, &st), 0);
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         times[1].tv_sec += 2;
         EXPECT_EQ(::futimens(fd, times), 0);
         ::close(fd);
         return flipped;
       }},
  };
  Release.AddFile("/releases/duskharbor.pck", pack);
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex(pack);
  published.PCKSize = static_cast<long long>(pack.size());
  Publish(published);
  const std::string tmp = InstallDir + "/duskharbor.pck.tmp";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((InstallDir + "/duskharbor.pck").c_str());
    std::remove((InstallDir + "/install_state.json").c_str());
    std::string content;
    auto state = TheUpdater->ApplyUpdate(Context::Background(), [&](Progress p) {
      if (p.Stage == "installing" && p.Component == "pck") content = c.change(tmp);
    });
    ASSERT_FALSE(content.empty()) << "no installing report for the pack";
    EXPECT_EQ(ReadFileOrEmpty(InstallDir + "/duskharbor.pck"), content);
    if (content == pack) {
      EXPECT_TRUE(state) << state.error().Message();
      if (!state) continue;
      EXPECT_EQ(state->PCKSHA256, published.PCKSHA256);
      EXPECT_EQ(state->PCKSize, static_cast<int64_t>(pack.size()));
      continue;
    }
    EXPECT_FALSE(PathExists(InstallDir + "/install_state.json"));
    EXPECT_FALSE(state);
    if (state) continue;
    EXPECT_EQ(state.error().Message(), "post-install pck checksum mismatch: got " +
                                           Sha256Hex(content) + ", want " + published.PCKSHA256);
  }
}

// A process that changes the new pack in the moment after the download has
// closed it (a byte flipped, the modification time put back) is never
// vouched for by the known-digest record: the next check sees the change.
TEST(ApplyUpdateRecord, AChangeJustAfterTheDownloadClosesIsSeenByTheNextCheck) {
  test::UpdaterWithRelease f;
  const std::string pack = PatternedBytes(3 << 20, 4);
  f.Release.AddFile("/releases/duskharbor.pck", pack);
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex(pack);
  published.PCKSize = static_cast<long long>(pack.size());
  f.Publish(published);
  const std::string installed = f.InstallDir + "/duskharbor.pck";
  const std::string partial = installed + ".tmp";

  // Flips a byte of the file the download wrote, at whichever name it has,
  // and puts its times back; a watch on it holds the writer off, and it
  // tries again for a bounded time.
  auto flip = [&](std::chrono::microseconds after) {
    std::this_thread::sleep_for(after);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      UniqueFd fd(::open(partial.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      if (!fd.valid() && errno == ENOENT) {
        // Renamed into place since.
        fd.reset(::open(installed.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      }
      if (fd.valid()) {
        struct stat was {};
        char byte = 0;
        if (::fstat(fd.get(), &was) != 0 || ::pread(fd.get(), &byte, 1, 1000) != 1) return false;
        byte = static_cast<char>(byte ^ 1);
        if (::pwrite(fd.get(), &byte, 1, 1000) != 1) return false;
        struct timespec times[2] = {was.st_atim, was.st_mtim};
        return ::futimens(fd.get(), times) == 0;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
  };
  for (int afterUs : {0, 200, 2000, 8000}) {
    SCOPED_TRACE("changed " + std::to_string(afterUs) + " us after the close");
    std::thread changer;
    bool changed = false;
    auto sink = [&](Progress p) {
      if (p.Stage != "verifying" || p.Component != "pck" || changer.joinable()) return;
      changer = std::thread([&] { changed = flip(std::chrono::microseconds(afterUs)); });
    };
    auto state = f.TheUpdater->ApplyUpdate(Context::Background(), sink);
    if (changer.joinable()) changer.join();
    ASSERT_TRUE(state) << state.error().Message();
    ASSERT_TRUE(changed);
    const std::string now = ReadFileOrEmpty(installed);
    ASSERT_NE(now, pack);
    auto check = f.TheUpdater->CheckUpdate(Context::Background());
    ASSERT_TRUE(check) << check.error().Message();
    EXPECT_TRUE((*check)->NeedsPCK);
    EXPECT_EQ((*check)->LocalPCKSHA256, Sha256Hex(now));
  }
}

// An installation in a folder that cannot be written is played as it is
// when nothing needs updating; an update there fails, saying why.
TEST(ApplyUpdateReadOnly, UpToDateWritesNothingAndAnUpdateSaysWhy) {
  test::UpdaterWithRelease f;
  const std::string pack = PatternedBytes(100000, 5);
  f.Release.AddFile("/releases/duskharbor.pck", pack);
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex(pack);
  published.PCKSize = static_cast<long long>(pack.size());
  f.Publish(published);
  auto installed = f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder());
  ASSERT_TRUE(installed) << installed.error().Message();

  // A read-only bind mount of the folder over itself (root only).
  struct ReadOnly {
    std::string dir;
    bool mounted = false;
    ~ReadOnly() {
      if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
  } ro{f.InstallDir};
  if (::mount(f.InstallDir.c_str(), f.InstallDir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "a read-only mount needs root: " << std::strerror(errno);
  }
  ro.mounted = true;
  ASSERT_EQ(
      ::mount(nullptr, f.InstallDir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  auto state = f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder());
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(*state, *installed);
  EXPECT_EQ(f.Reports, (std::vector<Progress>{{"checking", "", 0, 0, 0, 0, ""},
                                              {"ready", "", 0, 0, 0, 100, ""}}));

  const std::string newer = PatternedBytes(100000, 6);
  f.Release.AddFile("/releases/duskharbor.pck", newer);
  published.PCKSHA256 = Sha256Hex(newer);
  f.Publish(published);
  auto update = f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder());
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().Message(), "cannot write to " + f.InstallDir + ": open " + f.InstallDir +
                                          "/.duskharbor-install.lock: Read-only file system");
  EXPECT_EQ(ReadFileOrEmpty(f.InstallDir + "/duskharbor.pck"), pack);
}

// A pack that fails its check is mended through the update: only the
// damaged blocks travel, and the totals shown are those bytes.
TEST(ApplyRepair, FetchesOnlyTheDamagedBlocks) {
  test::UpdaterWithRelease f;
  const std::string pack = test::PatternedBytes(40 * 16384 + 77, 5);
  test::WriteFileOrDie(f.Dir / "p", pack);
  const std::string index = EncodeBlockIndex(*BuildBlockIndex(f.Dir / "p"));
  f.Release.AddFile("/releases/duskharbor.pck", pack);
  f.Release.AddFile("/releases/duskharbor.pck.idx", index);
  test::ManifestParams published;
  published.PCKSHA256 = test::Sha256Hex(pack);
  published.PCKSize = static_cast<long long>(pack.size());
  published.PCKIndexURL = "duskharbor.pck.idx";
  published.PCKIndexSHA256 = test::Sha256Hex(index);
  published.PCKIndexSize = static_cast<long long>(index.size());
  f.Publish(published);
  ASSERT_TRUE(f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder()));

  std::string damaged = pack;
  for (size_t at : {size_t{100}, size_t{20 * 16384 + 5}, pack.size() - 3}) damaged[at] ^= 0x40;
  test::WriteFileOrDie(f.InstallDir + "/duskharbor.pck", damaged);
  auto verify = f.TheUpdater->VerifyLocalFiles(Context::Background());
  ASSERT_FALSE(verify.value.Valid);

  auto repaired = f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder());
  ASSERT_TRUE(repaired) << repaired.error().Message();
  EXPECT_EQ(test::ReadFileOrEmpty(f.InstallDir + "/duskharbor.pck"), pack);
  const int64_t travelled = 2 * 16384 + 77;
  EXPECT_EQ(f.ReportsOf("ready", "").back().BytesDownloaded, travelled);
  auto downloading = f.ReportsOf("downloading", "pck");
  ASSERT_FALSE(downloading.empty());
  for (const auto& p : downloading) {
    EXPECT_EQ(p.TotalBytes, travelled);
    EXPECT_EQ(p.Message.rfind("reusing 0.6 MB of local data, fetching 0.0 MB in 3 ranges", 0), 0u)
        << p.Message;
  }
  EXPECT_TRUE(f.TheUpdater->VerifyLocalFiles(Context::Background()).value.Valid);
}

// ---- the game update alone, given its check ----

// The game update alone, without an Updater: it runs the check it is given
// and hands the check it brought up to date to the recorder.
TEST(ApplyGameUpdate, RunsTheGivenCheckAndRecordsTheUpdatedOne) {
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(n);
  test::TempDir dir;
  test::ReleaseServer release;
  const std::string pack = test::PatternedBytes(5000, 3);
  release.AddFile("/releases/duskharbor.pck", pack);
  test::ManifestParams published;
  published.PCKSHA256 = test::Sha256Hex(pack);
  published.PCKSize = static_cast<long long>(pack.size());
  release.AddFile("/releases/manifest.json", test::ManifestJSON(published));
  const Installation inst =
      test::BareInstallation(dir / "install", release.URL("/releases/manifest.json"));
  auto client = NewHttpClient();
  int checks = 0;
  std::vector<std::shared_ptr<const CheckResult>> recorded;
  const UpdateServices services{
      .Client = client.get(),
      .Check =
          [&](const Context& ctx) {
            ++checks;
            return CheckForUpdate(ctx, *client, inst, true);
          },
      .RecordCheck = [&](std::shared_ptr<const CheckResult> c) { recorded.push_back(c); },
  };
  std::vector<Progress> reports;
  auto state = ApplyGameUpdate(Context::Background(), inst, services,
                               [&reports](Progress p) { reports.push_back(std::move(p)); });
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(state->PCKSHA256, published.PCKSHA256);
  EXPECT_EQ(test::ReadFileOrEmpty(inst.PCKPath()), pack);
  auto saved = inst.LoadInstallState();
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, *state);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded[0]->UpToDate);
  EXPECT_EQ(recorded[0]->LocalPCKSHA256, published.PCKSHA256);
  EXPECT_EQ(recorded[0]->LocalState, *state);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().Stage, "checking");
  EXPECT_EQ(reports.back().Stage, "ready");
}

TEST(ApplyGameUpdate, AFailedCheckIsReportedAndNothingIsWritten) {
  test::TempDir dir;
  const Installation inst = test::BareInstallation(dir / "install");
  bool recorded = false;
  const UpdateServices services{
      .Check = [](const Context&) -> Result<std::shared_ptr<const CheckResult>> {
        return Fail("fetch manifest: offline");
      },
      .RecordCheck = [&recorded](std::shared_ptr<const CheckResult>) { recorded = true; },
  };
  std::vector<Progress> reports;
  auto state = ApplyGameUpdate(Context::Background(), inst, services,
                               [&reports](Progress p) { reports.push_back(std::move(p)); });
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Message(), "fetch manifest: offline");
  EXPECT_EQ(reports, (std::vector<Progress>{{"checking", "", 0, 0, 0, 0, ""},
                                            {"error", "", 0, 0, 0, 0, "fetch manifest: offline"}}));
  EXPECT_FALSE(recorded);
  EXPECT_FALSE(test::PathExists(dir / "install"));
}

// A second launcher checks, another installs a newer release before the
// second one has the lock: what the second one records is checked again
// under the lock, so it neither records the release it saw at first nor
// downloads what is already in place.
TEST(ApplyGameUpdate, WhatAnotherLauncherInstalledBeforeTheLockIsCheckedAgain) {
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(n);
  struct Case {
    const char* name;
    bool newReleaseSeenFirst;  // false: the first check still saw the old release
  };
  const Case cases[] = {{"the first check saw the old release, up to date", false},
                        {"the first check saw the new release, to download", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ReleaseServer release;
    auto publish = [&release](const std::string& pack, const std::string& version) {
      release.AddFile("/releases/duskharbor.pck", pack);
      test::ManifestParams published;
      published.Version = version;
      published.PCKSHA256 = test::Sha256Hex(pack);
      published.PCKSize = static_cast<long long>(pack.size());
      release.AddFile("/releases/manifest.json", test::ManifestJSON(published));
    };
    const std::string oldPack = test::PatternedBytes(70000, 1);
    const std::string newPack = test::PatternedBytes(90000, 2);
    const Installation inst =
        test::BareInstallation(dir / "install", release.URL("/releases/manifest.json"));
    auto client = NewHttpClient();
    const UpdateServices plain{
        .Client = client.get(),
        .Check = [&](const Context& ctx) { return CheckForUpdate(ctx, *client, inst, true); },
    };
    publish(oldPack, "1.0.0");
    ASSERT_TRUE(ApplyGameUpdate(Context::Background(), inst, plain, {}));
    if (c.newReleaseSeenFirst) publish(newPack, "1.1.0");

    int checks = 0;
    UpdateServices second = plain;
    second.Check = [&](const Context& ctx) {
      auto r = CheckForUpdate(ctx, *client, inst, true);
      if (++checks == 1) {
        publish(newPack, "1.1.0");
        auto other = ApplyGameUpdate(ctx, inst, plain, {});
        EXPECT_TRUE(other) << other.error().Message();
      }
      return r;
    };
    const size_t packFetches = release.RequestsFor("/releases/duskharbor.pck").size();
    auto state = ApplyGameUpdate(Context::Background(), inst, second, {});
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(state->Version, "1.1.0");
    auto saved = inst.LoadInstallState();
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->Version, "1.1.0");
    EXPECT_EQ((*saved)->PCKSHA256, test::Sha256Hex(newPack));
    EXPECT_EQ(test::ReadFileOrEmpty(inst.PCKPath()), newPack);
    EXPECT_EQ(release.RequestsFor("/releases/duskharbor.pck").size(), packFetches + 1)
        << "only the other launcher downloads";
  }
}

// ---- the room an update needs ----

TEST(DiskSpace, FormatsMegabytesWithSeparators) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0.0 MB"},
      {1048576 / 2, "0.5 MB"},
      {int64_t{4096} * 1048576, "4,096.0 MB"},
      {int64_t{1258815}, "1.2 MB"},
      {int64_t{1234567} * 1048576, "1,234,567.0 MB"},
      {int64_t{999} * 1048576, "999.0 MB"},
  };
  for (const auto& [bytes, want] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(FormatMegabytes(bytes), want);
  }
}

TEST(DiskSpace, AnUpdateThatDoesNotFitStopsBeforeTheFirstByte) {
  int64_t free = int64_t{1200} * 1048576 + 524288;
  test::UpdaterWithRelease f(
      {.FreeSpace = [&free](const std::string&) -> Result<int64_t> { return free; }});
  const std::string pack = PatternedBytes(3000, 1);
  f.Release.AddFile("/releases/duskharbor.pck", pack);
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex(pack);
  published.PCKSize = int64_t{4096} * 1048576;  // what the manifest says decides
  f.Publish(published);
  auto state = f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder());
  ASSERT_FALSE(state);
  const std::string want =
      "not enough disk space in " + f.InstallDir + ": 4,097.0 MB needed, 1,200.5 MB free";
  EXPECT_EQ(state.error().Message(), want);
  ASSERT_FALSE(f.Reports.empty());
  EXPECT_EQ(f.Reports.back(), (Progress{"error", "", 0, 0, 0, 0, want}));
  EXPECT_TRUE(f.Release.RequestsFor("/releases/duskharbor.pck").empty());

  // Enough room: the same update goes ahead.
  free = int64_t{8192} * 1048576;
  published.PCKSize = static_cast<long long>(pack.size());
  f.Publish(published);
  auto ok = f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder());
  EXPECT_TRUE(ok) << ok.error().Message();
}

// Unpacking an archive takes what its entries hold, not what the archive
// does: a small, well-compressed engine that unpacks to more than the disk
// holds stops before its first entry is written, saying what is needed then
// (the entries and the pack still to come).
TEST(DiskSpace, AnEngineArchiveCountsWhatItsEntriesTakeUnpacked) {
  int64_t free = int64_t{2} * 1048576 + 524288;
  test::UpdaterWithRelease f(
      {.FreeSpace = [&free](const std::string&) -> Result<int64_t> { return free; }});
  ManifestParams published;
  auto publishEngine = [&](const std::string& game) {
    std::vector<test::ZipEntry> entries = {test::UnixFile("Game.app/game", game, 0755),
                                           test::UnixFile("Game.app/a", std::string(4 << 20, 'a')),
                                           test::UnixFile("Game.app/b", std::string(3 << 20, 'b'))};
    for (auto& e : entries) e.Deflate = true;
    entries[1].Data.resize(entries[1].Data.size() - game.size());
    test::BuildZipOrDie(f.Dir / "engine.zip", entries);
    const std::string engine = test::ReadFileOrEmpty(f.Dir / "engine.zip");
    ASSERT_LT(engine.size(), size_t{1048576});
    f.Release.AddFile("/releases/engine.zip", engine);
    published.EngineURL = "engine.zip";
    published.EngineSHA256 = Sha256Hex(engine);
    published.EngineSize = static_cast<long long>(engine.size());
    published.Executable = "Game.app/game";
    f.Publish(published);
  };
  const std::string pack = PatternedBytes(1048576, 2);
  f.Release.AddFile("/releases/duskharbor.pck", pack);
  published.PCKSHA256 = Sha256Hex(pack);
  published.PCKSize = static_cast<long long>(pack.size());
  publishEngine("#!/bin/sh\n");

  auto state = f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder());
  ASSERT_FALSE(state);
  const std::string want =
      "not enough disk space in " + f.InstallDir + ": 9.0 MB needed, 2.5 MB free";
  EXPECT_EQ(state.error().Message(), "install engine: " + want);
  ASSERT_FALSE(f.Reports.empty());
  EXPECT_EQ(f.Reports.back(), (Progress{"error", "engine", 0, 0, 0, 0, want}));
  EXPECT_TRUE(f.Release.RequestsFor("/releases/duskharbor.pck").empty());
  EXPECT_EQ(test::ListDir(f.InstallDir), std::vector<std::string>{});

  free = int64_t{64} * 1048576;
  auto ok = f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(test::ReadFileOrEmpty(f.InstallDir + "/Game.app/game"), "#!/bin/sh\n");

  // Over an installed engine each entry takes the place of its old file,
  // which goes as soon as the entry is in: at most the largest entry more.
  free = int64_t{5} * 1048576;
  publishEngine("#!/bin/zz\n");
  ok = f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(test::ReadFileOrEmpty(f.InstallDir + "/Game.app/game"), "#!/bin/zz\n");
}

// The room asked for is what the downloads still write and a margin for the
// records written beside them: exactly that much is enough, a byte less is
// not (and says so in bytes, where megabytes would read alike), and what a
// partial download already holds is not asked for again.
TEST(DiskSpace, ExactlyEnoughRoomForWhatIsStillToComeAndTheRecords) {
  int64_t free = 0;
  test::UpdaterWithRelease f(
      {.Download = {.Retry = {.Pauses = {}}},
       .FreeSpace = [&free](const std::string&) -> Result<int64_t> { return free; }});
  const std::string pack = PatternedBytes((256 << 20) / 64, 3);
  const int64_t size = static_cast<int64_t>(pack.size());
  f.Release.AddFile("/releases/duskharbor.pck", pack);
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex(pack);
  published.PCKSize = size;
  f.Publish(published);

  // A first attempt that drops part-way keeps what arrived.
  const int64_t kept = 1 << 20;
  test::Behavior cut;
  cut.DropAfterBytes = kept;
  cut.Drops = 1;
  f.Release.SetBehavior("/releases/duskharbor.pck", cut);
  free = int64_t{1} << 40;
  ASSERT_FALSE(f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder()));
  ASSERT_EQ(static_cast<int64_t>(std::filesystem::file_size(f.InstallDir + "/duskharbor.pck.tmp")),
            kept);

  const int64_t enough = size - kept + kDiskSpaceMargin;
  free = enough - 1;
  auto refused = f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "not enough disk space in " + f.InstallDir + ": " +
                                           FormatBytes(enough) + " needed, " +
                                           FormatBytes(enough - 1) + " free");
  free = enough;
  const size_t asked = f.Release.RequestsFor("/releases/duskharbor.pck").size();
  auto done = f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder());
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(ReadFileOrEmpty(f.InstallDir + "/duskharbor.pck"), pack);
  // The ranges asked for (over one connection or several) are exactly the
  // bytes after the kept ones.
  auto requests = f.Release.RequestsFor("/releases/duskharbor.pck");
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (size_t i = asked; i < requests.size(); ++i) {
    long long first = -1, last = -1;
    ASSERT_EQ(std::sscanf(requests[i].Header("Range").c_str(), "bytes=%lld-%lld", &first, &last), 2)
        << requests[i].Header("Range");
    ranges.emplace_back(first, last);
  }
  std::sort(ranges.begin(), ranges.end());
  int64_t next = kept;
  for (const auto& [first, last] : ranges) {
    EXPECT_EQ(first, next);
    next = last + 1;
  }
  EXPECT_EQ(next, size);
}

// Sizes that read alike in megabytes are given in bytes.
TEST(DiskSpace, TheMessageTellsNeededAndFreeApart) {
  const int64_t mb = 1048576;
  struct Case {
    int64_t needed, free;
    std::string want;
  };
  const Case cases[] = {
      {256 * mb, 100 * mb, "257.0 MB needed, 100.0 MB free"},
      {256 * mb - kDiskSpaceMargin + 4096, 256 * mb,
       "268,439,552 bytes needed, 268,435,456 bytes free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = CheckDiskSpace("/d", c.needed,
                            [&c](const std::string&) -> Result<int64_t> { return c.free; });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  EXPECT_TRUE(CheckDiskSpace("/d", 0, [](const std::string&) -> Result<int64_t> { return 0; }));
}

}  // namespace
}  // namespace dh
