// SIGKILL at random moments of block transfers and resumed downloads: a
// fresh install of a pack with a block index, then a patch to a release that
// differs from it in scattered places. After every kill the installed pack is
// one whole release (or absent, before the first install), a partial
// download is continued by the next run from where its bytes end, and the
// run after the last kill completes. DH_KILL_RUNS sets the number of kills of
// each phase (8 by default), DH_KILL_SEED the random seed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_util.h"
#include "update/patch/block_index.h"
#include "update/transfer/resume_record.h"

namespace dh {
namespace {

using test::PathExists;
using test::PatternedBytes;
using test::ReadFileOrEmpty;
using test::ReleaseServer;
using test::Sha256Hex;
using test::TempDir;
using Clock = std::chrono::steady_clock;

struct Release {
  std::string version;
  std::string pack;
  std::string index;
};

Release makeRelease(const TempDir& scratch, const std::string& version, std::string pack) {
  test::WriteFileOrDie(scratch / "p", pack);
  auto index = BuildBlockIndex(scratch / "p");
  EXPECT_TRUE(index.has_value());
  return Release{version, std::move(pack), index ? EncodeBlockIndex(*index) : ""};
}

// The start of the range a request asked for; 0 for a plain GET.
int64_t rangeStart(const test::RecordedRequest& r) {
  const std::string range = r.Header("Range");
  if (range.rfind("bytes=", 0) != 0) return 0;
  return std::stoll(range.substr(6));
}

TEST(KillHarness, KilledBlockTransfersAndDownloadsAreContinued) {
  const int runs = test::EnvIntOr("DH_KILL_RUNS", 8);
  const unsigned seed = test::KillSeed();
  std::cout << "kill harness (block transfers): " << runs << " kills per phase, seed " << seed
            << "\n";
  std::mt19937 rng(seed);

  TempDir tmp;
  ReleaseServer server;
  const std::string inst = tmp / "inst";
  const std::string partial = inst + "/duskharbor.pck.tmp";
  std::string changed = PatternedBytes(12u << 20, 7);
  const Release first = makeRelease(tmp, "7.0", changed);
  for (int i = 0; i < 20; ++i) {
    changed.replace(static_cast<size_t>(i) * (600u << 10) + 1000, 30000, PatternedBytes(30000, i));
  }
  changed.insert(5u << 20, PatternedBytes(4096, 99));
  const Release second = makeRelease(tmp, "7.1", changed);

  auto publish = [&](const Release& r) {
    const std::string dir = "/releases/" + r.version + "/";
    server.AddFile(dir + "duskharbor.pck", r.pack);
    server.AddFile(dir + "duskharbor.pck.idx", r.index);
    // Slow enough that kills land inside the transfer.
    test::Behavior paced = test::Behavior::Trickle(256 << 10, std::chrono::milliseconds(8));
    paced.ETag = "\"" + r.version + "\"";
    server.SetBehavior(dir + "duskharbor.pck", paced);
    server.AddFile("/releases/manifest.json",
                   test::ManifestJSON(test::IndexedPackManifest(r.version, r.pack, r.index)));
  };
  const std::vector<std::string> argv =
      test::UpdateOnlyArgv(DH_LAUNCHER_EXE, inst, server.URL("/releases/manifest.json"));
  auto run = [&](std::chrono::microseconds killAfter) {
    return test::RunProcess(argv, {"HOME=" + tmp.Path()}, tmp.Path(), 120, [&](int pid) {
      if (killAfter.count() <= 0) return;
      std::this_thread::sleep_for(killAfter);
      ::kill(pid, SIGKILL);
    });
  };

  for (const Release* target : {&first, &second}) {
    SCOPED_TRACE("to " + target->version);
    const std::string packPath = "/releases/" + target->version + "/duskharbor.pck";
    const std::string beforePack = ReadFileOrEmpty(inst + "/duskharbor.pck");
    const std::string before = beforePack.empty() ? "" : Sha256Hex(beforePack);
    publish(*target);
    // The whole update, timed on a scratch copy, spreads the kills.
    const auto start = Clock::now();
    {
      TempDir probeHome;
      auto copy = argv;
      copy[4] = probeHome / "inst";
      if (!before.empty())
        test::WriteFileOrDie(copy[4] + "/duskharbor.pck",
                             ReadFileOrEmpty(inst + "/duskharbor.pck"));
      ASSERT_EQ(
          test::RunProcess(copy, {"HOME=" + probeHome.Path()}, probeHome.Path(), 120).ExitCode, 0);
    }
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    int landed = 0;
    int64_t keptBlocks = -1;  // whole blocks the last killed run left to continue from
    for (int i = 0; i < runs && !HasFatalFailure(); ++i) {
      std::uniform_int_distribution<int64_t> pick(0, whole.count());
      const auto delay = std::chrono::microseconds(pick(rng));
      const std::string label =
          "kill " + std::to_string(i) + " after " + std::to_string(delay.count() / 1000) + " ms";
      const size_t requestsBefore = server.RequestsFor(packPath).size();
      auto killed = run(delay);
      if (killed.Signal == SIGKILL) ++landed;

      // A partial download left by the kill before was continued, not restarted.
      auto requests = server.RequestsFor(packPath);
      if (keptBlocks > 0 && requests.size() > requestsBefore) {
        EXPECT_GE(rangeStart(requests[requestsBefore]), keptBlocks * 16384) << label;
      }
      // One whole pack: the one before, or (after a kill past the rename) the new one.
      const std::string sum = PathExists(inst + "/duskharbor.pck")
                                  ? Sha256Hex(ReadFileOrEmpty(inst + "/duskharbor.pck"))
                                  : "";
      EXPECT_TRUE(sum == before || sum == Sha256Hex(target->pack)) << label;
      keptBlocks = -1;
      if (PathExists(partial) && LoadResumeRecord(partial)) {
        keptBlocks = static_cast<int64_t>(ReadFileOrEmpty(partial).size()) / 16384;
      }
      if (killed.ExitCode == 0) {
        // The update finished before the kill: back to where the phase
        // started, so that every kill meets a transfer.
        EXPECT_EQ(sum, Sha256Hex(target->pack)) << label;
        if (beforePack.empty()) {
          ::unlink((inst + "/duskharbor.pck").c_str());
        } else {
          test::WriteFileOrDie(inst + "/duskharbor.pck", beforePack);
        }
      }
    }
    auto done = run(std::chrono::microseconds(0));
    ASSERT_EQ(done.ExitCode, 0) << done.Out << done.Err;
    EXPECT_EQ(Sha256Hex(ReadFileOrEmpty(inst + "/duskharbor.pck")), Sha256Hex(target->pack));
    EXPECT_FALSE(PathExists(partial));
    EXPECT_FALSE(PathExists(partial + ".resume"));
    std::cout << "kill harness (block transfers): to " << target->version << ": whole update "
              << whole.count() / 1000 << " ms, " << landed << " kills landed\n";
  }
}

}  // namespace
}  // namespace dh
