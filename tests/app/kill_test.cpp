// SIGKILL at random moments of real updates (a pack of tens of MiB, an engine
// archive of thousands of files). After every kill the pack is one whole
// release, the records parse, and the next run completes and leaves no
// temporary file and no link leading out of the install directory. The two
// releases' archives differ in layout (each has entries the other lacks, and
// a link of one climbs out of a directory the other turns into a link), and
// are extracted one after another into the same directory. DH_KILL_RUNS sets the number of kills
// (30 by default), DH_KILL_SEED the random seed (printed, so a failing run can be repeated).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_util.h"
#include "support/zip_builder.h"
#include "update/installation/install_state.h"
#include "update/updater.h"

namespace dh {
namespace {

using test::ManifestParams;
using test::PathExists;
using test::PatternedBytes;
using test::ReadFileOrEmpty;
using test::ReleaseServer;
using test::RunAndKill;
using test::Sha256Hex;
using test::TempDir;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEngineFiles = 2000;
constexpr int kOwnFiles = 200;  // per release, in a directory of its own

struct Release {
  std::string version;
  std::string pack;
  std::string engineZip;
  std::vector<std::string> engineFiles;  // content of Game.app/Contents/Resources/f<i>
};

Release makeRelease(const TempDir& scratch, int n) {
  Release r;
  r.version = "5." + std::to_string(n);
  r.pack = PatternedBytes(20u << 20, 100 + n);
  std::vector<test::ZipEntry> entries;
  entries.push_back(
      test::UnixFile("Game.app/Contents/MacOS/game", "#!/bin/sh\n# " + r.version, 0755));
  for (int i = 0; i < kEngineFiles; ++i) {
    r.engineFiles.push_back(r.version + " file " + std::to_string(i) + PatternedBytes(600, i + n));
    entries.push_back(
        test::UnixFile("Game.app/Contents/Resources/f" + std::to_string(i), r.engineFiles.back()));
  }
  entries.push_back(test::UnixLink("Game.app/Contents/Current", "Resources"));
  // Large enough that a kill often lands while its temporary file exists.
  entries.push_back(test::UnixFile("Game.app/Contents/Only" + std::to_string(n) + "/big",
                                   PatternedBytes(12u << 20, 50 + n)));
  for (int i = 0; i < kOwnFiles; ++i) {
    entries.push_back(
        test::UnixFile("Game.app/Contents/Only" + std::to_string(n) + "/g" + std::to_string(i),
                       PatternedBytes(600, 7 * i + n)));
  }
  // Release 0's "up" stays inside only while "lib" is a directory; release 1
  // makes "lib" a link to the install directory itself.
  if (n == 0) {
    entries.push_back(test::UnixFile("lib/x", r.version));
    entries.push_back(test::UnixLink("up", "lib/.."));
  } else {
    entries.push_back(test::UnixLink("lib", "."));
  }
  const std::string zip = scratch / ("engine" + std::to_string(n) + ".zip");
  test::BuildZipOrDie(zip, entries);
  r.engineZip = ReadFileOrEmpty(zip);
  return r;
}

std::vector<std::string> temporariesBelow(const std::string& root) {
  return test::PathsBelowEndingIn(root, {".tmp", ".lock"});
}

// The links below root that lead outside it (or would, once the missing parts
// of their targets were made).
std::vector<std::string> linksLeadingOutside(const std::string& root) {
  std::vector<std::string> out;
  const fs::path realRoot = fs::canonical(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_symlink()) continue;
    std::error_code ec;
    const auto rel = fs::weakly_canonical(it->path(), ec).lexically_relative(realRoot);
    if (ec || rel.empty() || *rel.begin() == "..") out.push_back(it->path().string());
  }
  return out;
}

TEST(KillHarness, RandomKillsLeaveOneWholeReleaseAndTheNextRunCompletes) {
  const int runs = test::EnvIntOr("DH_KILL_RUNS", 30);
  const unsigned seed = test::KillSeed();
  std::cout << "kill harness: " << runs << " kills, seed " << seed << "\n";
  std::mt19937 rng(seed);

  TempDir tmp;
  ReleaseServer server;
  const std::string inst = tmp / "inst";
  const Release releases[2] = {makeRelease(tmp, 0), makeRelease(tmp, 1)};
  auto publish = [&](const Release& r) {
    const std::string dir = "/releases/" + r.version + "/";
    server.AddFile(dir + "duskharbor.pck", r.pack);
    server.AddFile(dir + "engine.zip", r.engineZip);
    ManifestParams m;
    m.Version = r.version;
    m.PCKURL = r.version + "/duskharbor.pck";
    m.PCKSHA256 = Sha256Hex(r.pack);
    m.PCKSize = static_cast<long long>(r.pack.size());
    m.EngineURL = r.version + "/engine.zip";
    m.EngineSHA256 = Sha256Hex(r.engineZip);
    m.EngineSize = static_cast<long long>(r.engineZip.size());
    m.Executable = "Game.app/Contents/MacOS/game";
    server.AddFile("/releases/manifest.json", test::ManifestJSON(m));
  };
  const std::vector<std::string> argv =
      test::UpdateOnlyArgv(DH_LAUNCHER_EXE, inst, server.URL("/releases/manifest.json"));
  const std::string packSums[2] = {Sha256Hex(releases[0].pack), Sha256Hex(releases[1].pack)};

  auto expectComplete = [&](const Release& r, const std::string& label) {
    EXPECT_EQ(Sha256Hex(ReadFileOrEmpty(inst + "/duskharbor.pck")), Sha256Hex(r.pack)) << label;
    auto u = Updater::NewUpdater(inst + "/launcher_config.json", inst);
    auto state = u->LoadInstallState();
    ASSERT_TRUE(state && *state) << label;
    EXPECT_EQ((*state)->Version, r.version) << label;
    EXPECT_EQ(ReadFileOrEmpty(inst + "/Game.app/Contents/MacOS/game"), "#!/bin/sh\n# " + r.version)
        << label;
    for (int i = 0; i < kEngineFiles; ++i) {
      if (ReadFileOrEmpty(inst + "/Game.app/Contents/Resources/f" + std::to_string(i)) !=
          r.engineFiles[static_cast<size_t>(i)]) {
        ADD_FAILURE() << label << ": engine file f" << i << " is not " << r.version << "'s";
        break;
      }
    }
    EXPECT_EQ(fs::read_symlink(inst + "/Game.app/Contents/Current"), "Resources") << label;
    if (&r == &releases[0]) {
      EXPECT_EQ(fs::read_symlink(inst + "/up"), "lib/..") << label;
    } else {
      EXPECT_EQ(fs::read_symlink(inst + "/lib"), ".") << label;
      EXPECT_FALSE(fs::is_symlink(inst + "/up")) << label;
    }
    EXPECT_EQ(linksLeadingOutside(inst), std::vector<std::string>{}) << label;
    EXPECT_EQ(temporariesBelow(inst), std::vector<std::string>{}) << label;
  };

  // A first whole install, timed: kills are spread over that duration.
  publish(releases[0]);
  auto start = Clock::now();
  int status = -1;
  ASSERT_FALSE(RunAndKill(argv, tmp.Path(), "", std::chrono::seconds(120), &status));
  ASSERT_EQ(status, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  expectComplete(releases[0], "first install");

  int landed = 0;
  const auto harnessStart = Clock::now();
  for (int i = 0; i < runs && !HasFatalFailure(); ++i) {
    const Release& target = releases[(i + 1) % 2];
    publish(target);
    std::uniform_int_distribution<int64_t> pick(0, whole.count() * 11 / 10);
    const auto delay = std::chrono::microseconds(pick(rng));
    // Every fourth kill lands while a file of this release alone is being
    // extracted, leaving its temporary file where the other release has
    // nothing.
    const std::string ownTemporary =
        inst + "/Game.app/Contents/Only" + target.version.substr(2) + "/big.extract.tmp";
    std::function<bool()> killNow;
    if (i % 4 == 3) killNow = [&] { return PathExists(ownTemporary); };
    const std::string label =
        "kill " + std::to_string(i) +
        (killNow ? " during extraction" : " after " + std::to_string(delay.count() / 1000) + " ms");
    if (RunAndKill(argv, tmp.Path(), "", killNow ? std::chrono::seconds(120) : delay, &status,
                   killNow)) {
      ++landed;
    }

    // Whatever the moment: one whole pack, records that parse.
    const std::string sum = Sha256Hex(ReadFileOrEmpty(inst + "/duskharbor.pck"));
    EXPECT_TRUE(sum == packSums[0] || sum == packSums[1]) << label;
    auto u = Updater::NewUpdater(inst + "/launcher_config.json", inst);
    EXPECT_TRUE(u->LoadConfig()) << label;
    auto state = u->LoadInstallState();
    EXPECT_TRUE(state) << label << ": " << state.error().Message();

    // Half of the time the publisher has gone back to the release that was
    // installed before: an interrupted engine install must not pass for it.
    const Release& next = rng() % 2 ? target : releases[i % 2];
    publish(next);
    ASSERT_FALSE(RunAndKill(argv, tmp.Path(), "", std::chrono::seconds(120), &status)) << label;
    EXPECT_EQ(status, 0) << label;
    expectComplete(next, label + ", then " + next.version);
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - harnessStart);
  std::cout << "kill harness: whole update " << whole.count() / 1000 << " ms; " << landed << " of "
            << runs << " kills landed mid-update; " << took.count() << " ms in all\n";
}

}  // namespace
}  // namespace dh
