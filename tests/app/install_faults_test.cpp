// The headless launcher under faults from outside: a closed standard output,
// a second launcher on the same directory, a full disk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_util.h"
#include "support/zip_builder.h"

namespace dh {
namespace {

using test::Behavior;
using test::ListDir;
using test::ManifestParams;
using test::PathExists;
using test::ReadFileOrEmpty;
using test::ReleaseServer;
using test::RunProcess;
using test::Sha256Hex;
using test::TempDir;
using test::WriteFileOrDie;

namespace fs = std::filesystem;

// The step 7919 leaves 138 modulo 251, so with seed 'a' (97) the bytes start 97, 235 and the
// pattern repeats every 251 bytes. The first byte is the seed itself, so two packs of the same
// size but different seeds always differ, which lets the tests tell an old pack from a new one.
std::string patterned(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7919) % 251);
  return s;
}

// Every path below root whose name ends in ".tmp" (the launcher's temporaries).
std::vector<std::string> temporariesBelow(const std::string& root) {
  return test::PathsBelowEndingIn(root, {".tmp"});
}

// Members are built in order: installDir is derived from home, so home must stay declared before
// it. Each test gets its own server, directories and manifest values.
class InstallFaults : public ::testing::Test {
 protected:
  TempDir home;
  ReleaseServer server;
  std::string installDir = home / "install";
  ManifestParams published;

  // Whatever a test has put into published, such as engine fields, goes into the manifest written
  // here, so those fields must be set before this call. They also stay set for the next call. The
  // hash is always that of the given pack; without declareSize the size is written as 0.
  void publishPack(const std::string& pack, const std::string& version, bool declareSize = true) {
    server.AddFile("/releases/duskharbor.pck", pack);
    published.Version = version;
    published.PCKSHA256 = Sha256Hex(pack);
    published.PCKSize = declareSize ? static_cast<long long>(pack.size()) : 0;
    server.AddFile("/releases/manifest.json", test::ManifestJSON(published));
  }
  std::vector<std::string> updateArgs() {
    return {DH_LAUNCHER_EXE,
            "--update-only",
            "--skip-self-update",
            "--dir",
            installDir,
            "--manifest",
            server.URL("/releases/manifest.json")};
  }
  // HOME points into the temporary directory, so the launcher does not see the home of the user
  // running the tests.
  test::ProcessOutput run(std::vector<std::string> argv) {
    return RunProcess(argv, {"HOME=" + home.Path()}, home.Path(), 120);
  }
};

// `--cli | head`: the reader goes away after the first byte, while progress
// lines keep coming. The update must still finish and leave nothing behind.
TEST_F(InstallFaults, ClosedStandardOutputDoesNotStopTheUpdate) {
  const std::string pack = patterned(1 << 20, 'a');
  publishPack(pack, "2.0.0");
  // One MiB in pieces of 64 KiB is 16 pieces, 15 ms apart, so the download goes on well after head
  // has left.
  server.SetBehavior("/releases/duskharbor.pck",
                     Behavior::Trickle(64 * 1024, std::chrono::milliseconds(15)));
  // The word after the script becomes $0, and the launcher with its arguments becomes "$@".
  // PIPESTATUS[0] passes on the launcher's own status; a plain pipeline would report that of head.
  // A launcher killed by SIGPIPE would show up here as exit code 141 (128 + 13).
  std::vector<std::string> argv = {"/bin/bash", "-c",
                                   "\"$@\" | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}", "bash"};
  for (const auto& a : updateArgs()) argv.push_back(a);
  auto r = run(argv);
  EXPECT_EQ(r.ExitCode, 0) << "signal " << r.Signal << "\n" << r.Err;
  EXPECT_EQ(ReadFileOrEmpty(installDir + "/duskharbor.pck"), pack);
  EXPECT_TRUE(PathExists(installDir + "/install_state.json"));
  EXPECT_TRUE(temporariesBelow(installDir).empty());
}

// Two launchers started together on one directory: one updates, the other
// stops at the lock at once, naming the directory; the pack is whole after
// every try.
TEST_F(InstallFaults, TwoLaunchersOnOneDirectory) {
  // The directory is kept between attempts, so each one publishes a new version (3.0 to 3.4) and
  // new bytes; otherwise later attempts would have nothing to update.
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::string pack = patterned(768 * 1024, static_cast<char>('a' + attempt));
    publishPack(pack, "3." + std::to_string(attempt));
    // Slow enough that the second launcher reaches the lock while the first
    // still downloads.
    server.SetBehavior("/releases/duskharbor.pck",
                       Behavior::Trickle(64 * 1024, std::chrono::milliseconds(40)));
    // Each thread fills only its own result, and both are joined before either is read.
    test::ProcessOutput a, b;
    std::thread ta([&] { a = run(updateArgs()); });
    std::thread tb([&] { b = run(updateArgs()); });
    ta.join();
    tb.join();
    const std::string busy = "update failed: another launcher is updating " + installDir + "\n";
    // Either launcher may get the lock. If both succeed, b is taken as the loser and fails the
    // check for exit code 1; if both fail, b is taken as the winner and fails the check for 0.
    const bool aWon = a.ExitCode == 0;
    const test::ProcessOutput& winner = aWon ? a : b;
    const test::ProcessOutput& loser = aWon ? b : a;
    EXPECT_EQ(winner.ExitCode, 0) << winner.Err;
    EXPECT_EQ(loser.ExitCode, 1) << loser.Out;
    EXPECT_NE(loser.Err.find(busy), std::string::npos) << loser.Err;
    EXPECT_EQ(Sha256Hex(ReadFileOrEmpty(installDir + "/duskharbor.pck")), Sha256Hex(pack));
    EXPECT_TRUE(temporariesBelow(installDir).empty());
  }
}

// An installation on a read-only volume: up to date, the headless launcher
// goes on without the install lock; an update there fails, saying why.
TEST_F(InstallFaults, ReadOnlyInstallation) {
  const std::string pack = patterned(300 * 1024, 'r');
  publishPack(pack, "1.0.0");
  auto first = run(updateArgs());
  ASSERT_EQ(first.ExitCode, 0) << first.Err;

  // Unmounts on every way out of the test, including the early returns of ASSERT and GTEST_SKIP,
  // and before the fixture's directories are destroyed. MNT_DETACH works even while something
  // still holds a file open there.
  struct ReadOnly {
    std::string dir;
    bool mounted = false;
    ~ReadOnly() {
      if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
  } ro{installDir};
  // Binding the directory onto itself makes it a mount point of its own, so it can be made
  // read-only without touching the volume around it.
  if (::mount(installDir.c_str(), installDir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "a read-only mount needs root: " << std::strerror(errno);
  }
  // Set before the remount, so that a failing ASSERT there still undoes the bind.
  ro.mounted = true;
  // Linux ignores MS_RDONLY while creating a bind mount, hence the second call. Root is refused
  // writes too, which permission bits would not achieve.
  ASSERT_EQ(
      ::mount(nullptr, installDir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  auto upToDate = run(updateArgs());
  EXPECT_EQ(upToDate.ExitCode, 0) << upToDate.Err;
  EXPECT_EQ(upToDate.Err.find(".duskharbor-install.lock"), std::string::npos) << upToDate.Err;

  // New bytes and a new version force a real update, which needs the lock file that cannot be
  // created here.
  publishPack(patterned(300 * 1024, 's'), "1.1.0");
  auto update = run(updateArgs());
  EXPECT_EQ(update.ExitCode, 1) << update.Out;
  EXPECT_NE(update.Err.find("cannot write to " + installDir + ": open " + installDir +
                            "/.duskharbor-install.lock: Read-only file system"),
            std::string::npos)
      << update.Err;
  EXPECT_EQ(ReadFileOrEmpty(installDir + "/duskharbor.pck"), pack);
}

// A small tmpfs holds the install directory. Mounting needs root (or
// CAP_SYS_ADMIN); elsewhere the test is skipped.
class SmallDisk {
 public:
  // A failed mount is recorded, not asserted, so the test can skip itself and say why. The
  // directory must exist before the mount, and errno is turned into text at once because later
  // calls may change it.
  explicit SmallDisk(const std::string& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    const std::string opts = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
      mounted_ = true;
    } else {
      reason_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string reason_;
};

TEST_F(InstallFaults, FullDiskKeepsTheOldPackAndState) {
  // Of the 6 MiB, the old pack takes 2, leaving a little under 4 for each case below.
  SmallDisk disk(installDir, "6m");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a small tmpfs for the install directory (needs root or "
                    "CAP_SYS_ADMIN): "
                 << disk.reason();
  }
  const std::string oldPack = patterned(2 << 20, 'o');
  publishPack(oldPack, "1.0.0");
  auto r = run(updateArgs());
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  const std::string oldState = ReadFileOrEmpty(installDir + "/install_state.json");
  // A missing file also reads as empty, so without this check the later comparison could pass with
  // no state file at all.
  ASSERT_FALSE(oldState.empty());

  struct Case {
    std::string label;
    std::string pack;
    std::string engineZip;  // empty: no engine
    std::string wantErr;
    bool declareSizes = true;  // false: the manifest names no sizes, so no room is checked first
  };
  // The archive is built outside the small disk, so it takes none of the room being tested.
  TempDir scratch;
  // An engine of many files that together do not fit beside the old pack.
  std::vector<test::ZipEntry> entries;
  // Twelve parts of 512 KiB make 6 MiB.
  for (int i = 0; i < 12; ++i) {
    entries.push_back(test::UnixFile("Game.app/part" + std::to_string(i),
                                     patterned(512 * 1024, static_cast<char>(i)), 0644));
  }
  test::BuildZipOrDie(scratch / "engine.zip", entries);
  // The expected figures are one above the contents: 5 for the pack gives 6.0, and 1 for the pack
  // plus 6 for the engine parts gives 8.0.
  const std::vector<Case> cases = {
      {"pack larger than the free space", patterned(5 << 20, 'n'), "",
       "update failed: not enough disk space in " + installDir + ": 6.0 MB needed, "},
      {"engine larger than the free space", patterned(1 << 20, 'm'),
       ReadFileOrEmpty(scratch / "engine.zip"),
       "update failed: not enough disk space in " + installDir + ": 8.0 MB needed, "},
      {"pack of no declared size larger than the free space", patterned(5 << 20, 'n'), "",
       "update failed: pack update failed: write " + installDir +
           "/duskharbor.pck.tmp: No space left on device\n",
       false},
      {"engine of no declared size larger than the free space", patterned(1 << 20, 'm'),
       ReadFileOrEmpty(scratch / "engine.zip"), "update failed: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The log already holds requests from the first install and earlier cases, so only the change
    // in the count matters.
    const size_t packRequests = server.RequestsFor("/releases/duskharbor.pck").size();
    // published outlives the loop pass; without this, a case with no engine would publish the one
    // before it.
    published.EngineURL.clear();
    published.Executable.clear();
    if (!c.engineZip.empty()) {
      server.AddFile("/releases/engine.zip", c.engineZip);
      published.EngineURL = "engine.zip";
      published.EngineSHA256 = Sha256Hex(c.engineZip);
      published.EngineSize = static_cast<long long>(c.engineZip.size());
      published.Executable = "Game.app/part0";
    }
    // Must come after the block that sets the engine size and before publishPack writes the
    // manifest.
    if (!c.declareSizes) published.EngineSize = 0;
    // The same version serves every case, because a failed update leaves 1.0.0 installed.
    publishPack(c.pack, "2.0.0", c.declareSizes);
    auto failed = run(updateArgs());
    EXPECT_EQ(failed.ExitCode, 1) << failed.Out;
    EXPECT_NE(failed.Err.find(c.wantErr), std::string::npos) << failed.Err;
    // With no declared sizes the launcher finds out only while writing, so the system's error must
    // appear. With sizes it must refuse before asking for the pack.
    if (!c.declareSizes) {
      EXPECT_NE(failed.Err.find("No space left on device"), std::string::npos) << failed.Err;
    } else {
      EXPECT_EQ(server.RequestsFor("/releases/duskharbor.pck").size(), packRequests)
          << "refused before a byte was written";
    }
    // Leftovers would also shrink the free space for the next case.
    EXPECT_EQ(Sha256Hex(ReadFileOrEmpty(installDir + "/duskharbor.pck")), Sha256Hex(oldPack));
    EXPECT_EQ(ReadFileOrEmpty(installDir + "/install_state.json"), oldState);
    EXPECT_TRUE(temporariesBelow(installDir).empty());
  }
}

}  // namespace
}  // namespace dh
