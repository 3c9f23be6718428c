// SIGKILL at random moments of clone patches: the launcher patches a pack on
// a loop-mounted XFS volume with reflink (the new pack a clone of the
// installed one, only the changed blocks written), and is killed while it
// does. After every kill the pack is one whole release, old or new, and the
// next run completes. Skipped where the machine cannot mount such a volume.
// DH_CLONE_KILLS sets the number of kills (10 by default), DH_KILL_SEED the
// random seed (printed, so a failing run can be repeated).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "support/reflink_volume.h"
#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_util.h"
#include "update/patch/block_index.h"
#include "update/patch/pack_hashes.h"

namespace dh {
namespace {

using test::PatternedBytes;
using test::ReadFileOrEmpty;
using test::ReleaseServer;
using test::RunAndKill;
using test::Sha256Hex;
using test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1 << 20;

struct Release {
  std::string version, pack, index, hashes;
};

Release makeRelease(const TempDir& scratch, const std::string& version, const std::string& pack) {
  Release r{.version = version, .pack = pack, .index = "", .hashes = ""};
  const std::string path = scratch / ("pack" + version);
  test::WriteFileOrDie(path, pack);
  PackHashes h;
  r.index = EncodeBlockIndex(*BuildBlockIndex(path, 0, &h));
  r.hashes = EncodePackHashes(h);
  return r;
}

TEST(ClonePatchKills, ThePackIsOldOrNewAndTheNextRunCompletes) {
  const std::string& volume = test::ReflinkVolume::Get().Path();
  if (volume.empty()) {
    GTEST_SKIP() << "clone patches not killed: " << test::ReflinkVolume::Get().Why();
  }
  const int kills = test::EnvIntOr("DH_CLONE_KILLS", 10);
  const unsigned seed = test::KillSeed();
  std::cout << "clone patch kills: " << kills << " kills, seed " << seed << "\n";
  std::mt19937 rng(seed);

  TempDir tmp;
  // The volume is this process's own.
  const std::string base = volume + "/clone-kills";
  const std::string inst = base + "/inst";
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  // Two releases 20 rewrites of 4 KiB apart, in pieces across the pack.
  const std::string a = PatternedBytes(24 * kMiB, 31);
  std::string b = a;
  for (int i = 0; i < 20; ++i) b.replace(static_cast<size_t>(i) * kMiB + 5000, 4096, 4096, 'p');
  const Release releases[2] = {makeRelease(tmp, "6.0", a), makeRelease(tmp, "6.1", b)};
  const std::string sums[2] = {Sha256Hex(a), Sha256Hex(b)};

  ReleaseServer server;
  auto publish = [&](const Release& r) {
    const std::string dir = "/releases/" + r.version + "/";
    server.AddFile(dir + "duskharbor.pck", r.pack);
    server.AddFile(dir + "duskharbor.pck.idx", r.index);
    server.AddFile(dir + "duskharbor.pck.hashes", r.hashes);
    server.AddFile("/releases/manifest.json", test::ManifestJSON(test::IndexedPackManifest(
                                                  r.version, r.pack, r.index, r.hashes)));
  };
  const std::vector<std::string> argv =
      test::UpdateOnlyArgv(DH_LAUNCHER_EXE, inst, server.URL("/releases/manifest.json"));
  const std::string out = tmp / "out.txt";
  auto installed = [&] { return Sha256Hex(ReadFileOrEmpty(inst + "/duskharbor.pck")); };
  int status = -1;

  publish(releases[0]);
  ASSERT_FALSE(RunAndKill(argv, tmp.Path(), out, std::chrono::seconds(60), &status));
  ASSERT_EQ(status, 0) << ReadFileOrEmpty(out);
  ASSERT_EQ(installed(), sums[0]);
  // From here on the changed blocks arrive slowly, so that kills land while
  // the clone is being patched; one patch uncut, timed: kills are spread over
  // that duration.
  for (const Release& r : releases) {
    test::Behavior slow;
    slow.TrickleBytes = 4096;
    slow.TrickleEvery = std::chrono::milliseconds(5);
    server.SetBehavior("/releases/" + r.version + "/duskharbor.pck", slow);
  }
  publish(releases[1]);
  const auto start = Clock::now();
  ASSERT_FALSE(RunAndKill(argv, tmp.Path(), out, std::chrono::seconds(60), &status));
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  ASSERT_EQ(status, 0) << ReadFileOrEmpty(out);
  ASSERT_EQ(installed(), sums[1]);
  ASSERT_NE(ReadFileOrEmpty(out).find(" in place; "), std::string::npos) << ReadFileOrEmpty(out);

  int landed = 0;
  for (int i = 0; i < kills && !HasFatalFailure(); ++i) {
    const int target = i % 2;  // the release not installed
    publish(releases[target]);
    std::uniform_int_distribution<int64_t> pick(0, whole.count() * 11 / 10);
    const auto delay = std::chrono::microseconds(pick(rng));
    const std::string label =
        "kill " + std::to_string(i) + " after " + std::to_string(delay.count() / 1000) + " ms";
    if (RunAndKill(argv, tmp.Path(), out, delay, &status)) ++landed;
    const std::string sum = installed();
    EXPECT_TRUE(sum == sums[0] || sum == sums[1]) << label << ": the pack is a mix";
    ASSERT_FALSE(RunAndKill(argv, tmp.Path(), out, std::chrono::seconds(60), &status)) << label;
    EXPECT_EQ(status, 0) << label << ": " << ReadFileOrEmpty(out);
    EXPECT_EQ(installed(), sums[target]) << label << ": the next run did not complete";
  }
  std::cout << "clone patch kills: an uncut patch " << whole.count() / 1000 << " ms; " << landed
            << " of " << kills << " kills landed\n";
  (void)std::system(("rm -rf " + base).c_str());
}

}  // namespace
}  // namespace dh
