// What the player keeps in and around the install directory against real
// updates: links of every kind survive engine and pack updates, the pack can
// live behind a link, and a partial download with a second name is never
// written through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/install_tree.h"
#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_util.h"
#include "support/updater_fixture.h"
#include "support/zip_builder.h"
#include "update/transfer/resume_record.h"

namespace dh {
namespace {

namespace fs = std::filesystem;

using test::ListDir;
using test::ManifestParams;
using test::PathExists;
using test::ReadFileOrEmpty;
using test::ReplaceAll;
using test::Sha256Hex;
using test::UnixDir;
using test::UnixFile;
using test::UnixLink;
using test::WriteFileOrDie;
using test::ZipEntry;

std::string linkTextAt(const std::string& path) {
  std::error_code ec;
  auto text = fs::read_symlink(path, ec);
  return ec ? "(no link)" : text.string();
}

// An UpdaterWithRelease publishing releases of an engine archive and a pack;
// <dir>/shared holds what the player keeps outside the install directory.
class Releases {
 public:
  Releases() {
    UpdaterOptions options;
    options.Download.Retry.Pauses = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    u = std::make_unique<test::UpdaterWithRelease>(options);
    inst = u->InstallDir;
    shared = u->Dir / "shared";
    WriteFileOrDie(shared + "/mods/a.mod", "mod", 0600);
    WriteFileOrDie(shared + "/music.ogg", "music", 0600);
  }

  void publish(const std::string& version, const std::vector<ZipEntry>& engine,
               const std::string& pack) {
    const std::string zip = u->Dir / "engine.zip";
    test::BuildZipOrDie(zip, engine);
    const std::string bytes = ReadFileOrEmpty(zip);
    fs::remove(zip);
    u->Release.AddFile("/releases/engine-" + version + ".zip", bytes);
    u->Release.AddFile("/releases/duskharbor.pck", pack);
    published.Version = version;
    published.EngineURL = "engine-" + version + ".zip";
    published.EngineSHA256 = Sha256Hex(bytes);
    published.EngineSize = static_cast<long long>(bytes.size());
    published.Executable = "Game.app/game";
    published.PCKSHA256 = Sha256Hex(pack);
    published.PCKSize = static_cast<long long>(pack.size());
    u->Publish(published);
  }
  Result<InstallState> apply() {
    return u->TheUpdater->ApplyUpdate(Context::Background(), u->Recorder());
  }
  bool upToDate() {
    auto check = u->TheUpdater->CheckUpdate(Context::Background());
    return check && (*check)->UpToDate && (*check)->ExecutableExists;
  }
  void expectSharedUntouched() const {
    EXPECT_EQ(ListDir(shared + "/mods"), std::vector<std::string>{"a.mod"});
    EXPECT_EQ(ReadFileOrEmpty(shared + "/mods/a.mod"), "mod");
    EXPECT_EQ(ReadFileOrEmpty(shared + "/music.ogg"), "music");
  }

  std::unique_ptr<test::UpdaterWithRelease> u;
  std::string inst;
  std::string shared;
  ManifestParams published;
};

const std::string kPack1(150000, '1');
const std::string kPack2 = std::string(75000, '1') + std::string(75000, '2');

// An engine with the executable `game`, a folder user/mods, and either a
// directory r with a link e -> r/.. (inside) or, turnedOut, r as a link to
// ".", which turns an earlier e outward.
std::vector<ZipEntry> engine(const std::string& game, bool turnedOut) {
  std::vector<ZipEntry> entries = {UnixFile("Game.app/game", game, 0755), UnixDir("user/mods/")};
  if (turnedOut) {
    entries.push_back(UnixLink("r", "."));
  } else {
    entries.push_back(UnixDir("r/"));
    entries.push_back(UnixLink("e", "r/.."));
  }
  return entries;
}
const std::vector<ZipEntry> kEngine1 = engine("bin1", false);
const std::vector<ZipEntry> kEngine2 = engine("bin2", true);

TEST(PlayersLinks, SurviveEngineAndPackUpdates) {
  struct Link {
    std::string label;
    std::string path;  // below the install directory
    std::string text;  // "@SHARED@" and "@INST@" expand
  };
  const std::vector<Link> links = {
      {"to a folder outside, where the engine has that folder", "user/mods", "@SHARED@/mods"},
      {"to a file outside, inside the engine's folder", "Game.app/music.ogg", "@SHARED@/music.ogg"},
      {"to a folder inside", "saves", "Game.app"},
      {"to the pack", "pack-link", "duskharbor.pck"},
      {"to the pack by its absolute path", "deep/pack", "@INST@/duskharbor.pck"},
      {"dangling", "dangling", "@SHARED@/not-there"},
      {"relative, climbing out", "deep/er/up", "../../.."},
      {"to the root of the file system", "root", "/"},
  };
  Releases rel;
  auto expand = [&](const std::string& s) {
    return ReplaceAll(ReplaceAll(s, "@SHARED@", rel.shared), "@INST@", rel.inst);
  };
  rel.publish("1.0.0", kEngine1, kPack1);
  auto first = rel.apply();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(linkTextAt(rel.inst + "/e"), "r/..");
  fs::remove(rel.inst + "/user/mods");
  for (const auto& l : links) {
    fs::create_directories(fs::path(rel.inst + "/" + l.path).parent_path());
    fs::create_symlink(expand(l.text), rel.inst + "/" + l.path);
  }

  for (const bool packToo : {false, true}) {
    SCOPED_TRACE(packToo ? "an update of the engine and the pack" : "an update of the engine");
    if (packToo) {
      rel.publish("3.0.0", kEngine2, kPack2);
    } else {
      rel.publish("2.0.0", engine("bin1b", false), kPack1);
    }
    auto r = rel.apply();
    ASSERT_TRUE(r) << r.error().Message();
    for (const auto& l : links) {
      SCOPED_TRACE(l.label);
      EXPECT_EQ(linkTextAt(rel.inst + "/" + l.path), expand(l.text));
    }
    EXPECT_EQ(Sha256Hex(ReadFileOrEmpty(rel.inst + "/pack-link")),
              Sha256Hex(packToo ? kPack2 : kPack1));
    rel.expectSharedUntouched();
    EXPECT_TRUE(rel.upToDate());
  }
  // The archive's own link that release 2 turned outward is gone.
  EXPECT_EQ(linkTextAt(rel.inst + "/e"), "(no link)");
  EXPECT_EQ(linkTextAt(rel.inst + "/r"), ".");
  EXPECT_EQ(ReadFileOrEmpty(rel.inst + "/Game.app/game"), "bin2");
}

// The pack moved to another disk and linked back is updated where it lies;
// a link that leads to no pack stops an update that needs the pack, and
// stays.
TEST(PlayersLinks, APackBehindALink) {
  struct Case {
    std::string label;
    std::string text;       // of the pack's link; "@DISK@" expands
    std::string wantError;  // empty: the update succeeds; "@INST@", "@DISK@" expand
  };
  const std::vector<Case> cases = {
      {"moved to another disk", "@DISK@/duskharbor.pck", ""},
      {"moved under another name, by a relative link", "../disk2/game-data.pck", ""},
      {"dangling", "@DISK@/gone.pck",
       "pack update failed: @INST@/duskharbor.pck is a link that leads to no file: No such file "
       "or directory"},
      {"to a folder", "@DISK@",
       "pack update failed: @INST@/duskharbor.pck is a link to @DISK@, which is no pack file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Releases rel;
    const std::string disk = rel.u->Dir / "disk2";
    auto expand = [&](const std::string& s) {
      return ReplaceAll(ReplaceAll(s, "@DISK@", disk), "@INST@", rel.inst);
    };
    rel.publish("1.0.0", kEngine1, kPack1);
    ASSERT_TRUE(rel.apply());
    const std::string text = expand(c.text);
    fs::create_directories(disk);
    const std::string target = (fs::path(rel.inst) / text).lexically_normal().string();
    if (c.wantError.empty()) fs::rename(rel.inst + "/duskharbor.pck", target);
    fs::remove(rel.inst + "/duskharbor.pck");
    fs::create_symlink(text, rel.inst + "/duskharbor.pck");

    // The engine alone, then the engine and the pack.
    rel.publish("2.0.0", kEngine2, kPack1);
    auto engineOnly = rel.apply();
    rel.publish("3.0.0", kEngine1, kPack2);
    auto both = rel.apply();
    EXPECT_EQ(linkTextAt(rel.inst + "/duskharbor.pck"), text);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(both);
      EXPECT_EQ(both.error().Message(), expand(c.wantError));
      continue;
    }
    ASSERT_TRUE(engineOnly) << engineOnly.error().Message();
    ASSERT_TRUE(both) << both.error().Message();
    EXPECT_EQ(Sha256Hex(ReadFileOrEmpty(target)), Sha256Hex(kPack2));
    EXPECT_EQ(ListDir(disk), std::vector<std::string>{fs::path(target).filename().string()});
    EXPECT_FALSE(PathExists(rel.inst + "/duskharbor.pck.tmp"));
    const size_t fetched = rel.u->Release.RequestsFor("/releases/duskharbor.pck").size();
    EXPECT_TRUE(rel.upToDate());
    EXPECT_TRUE(rel.apply());
    EXPECT_EQ(rel.u->Release.RequestsFor("/releases/duskharbor.pck").size(), fetched);
  }
}

// A partial download whose file has a second name, with a resume record
// forged to match the release, is never continued: the other name keeps its
// bytes, also when the download then fails.
TEST(PlayersLinks, APartialWithASecondNameIsNeverWrittenThrough) {
  struct Case {
    std::string label;
    bool installedPack;  // the second name is the installed pack, else a file outside
    bool drop;           // the server drops every response early
  };
  // The installed pack holds the new pack's first half, as the file outside
  // does: continuing either would look right.
  const std::vector<Case> cases = {
      {"a file outside", false, false},
      {"the installed pack, and the download fails", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Releases rel;
    rel.publish("1.0.0", kEngine1, kPack2.substr(0, kPack2.size() / 2));
    ASSERT_TRUE(rel.apply());
    const std::string partial = rel.inst + "/duskharbor.pck.tmp";
    const std::string other = c.installedPack ? rel.inst + "/duskharbor.pck" : rel.shared + "/half";
    if (!c.installedPack) WriteFileOrDie(other, kPack2.substr(0, kPack2.size() / 2));
    const std::string before = ReadFileOrEmpty(other);
    ASSERT_EQ(::link(other.c_str(), partial.c_str()), 0);
    ASSERT_TRUE(SaveResumeRecord(partial,
                                 ResumeRecord{.URL = rel.u->Release.URL("/releases/duskharbor.pck"),
                                              .SHA256 = Sha256Hex(kPack2),
                                              .Size = static_cast<int64_t>(kPack2.size()),
                                              .Validator = "",
                                              .GoodBytes = static_cast<int64_t>(before.size())}));
    ASSERT_TRUE(LoadResumeRecord(partial));
    if (c.drop) {
      test::Behavior b;
      b.DropAfterBytes = 1000;
      rel.u->Release.SetBehavior("/releases/duskharbor.pck", b);
    }
    rel.publish("2.0.0", kEngine1, kPack2);
    auto r = rel.apply();
    EXPECT_EQ(static_cast<bool>(r), !c.drop) << (r ? "" : r.error().Message());
    EXPECT_EQ(Sha256Hex(ReadFileOrEmpty(other)), Sha256Hex(before));
    if (!c.drop) {
      EXPECT_EQ(Sha256Hex(ReadFileOrEmpty(rel.inst + "/duskharbor.pck")), Sha256Hex(kPack2));
      // The whole pack was fetched: nothing of the other name counted.
      auto requests = rel.u->Release.RequestsFor("/releases/duskharbor.pck");
      ASSERT_FALSE(requests.empty());
      EXPECT_EQ(requests.back().Header("Range"), "");
    }
  }
}

}  // namespace
}  // namespace dh
