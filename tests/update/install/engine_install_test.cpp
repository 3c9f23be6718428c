/*
 * Installs engine downloads into temporary directories and checks what ends up on disk. Each test
 * puts a download inside the install directory and calls installEngineArtifact with its URL, the
 * directory and the declared executable path. The download is unpacked if its URL suffix or first
 * bytes mark it as a zip; otherwise it becomes the executable itself, named by the declared path
 * or, if that is empty, by the URL. Success consumes the download. The later tests plant links and
 * files in and around the directory to check that an install neither writes outside it nor
 * replaces what belongs to the player.
 */
#include "update/install/engine_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/install_tree.h"
#include "support/test_util.h"
#include "support/zip_builder.h"
#include "update/install/zip_extract.h"

namespace dh {
namespace {

using test::ListDir;
using test::Node;
using test::NodeAt;
using test::PathExists;
using test::ReadFileOrEmpty;
using test::ReplaceAll;
using test::Snapshot;
using test::TempDir;
using test::UnixFile;
using test::UnixLink;
using test::WriteFileOrDie;

namespace fs = std::filesystem;

// An application bundle as the packaging tools make it, with framework links.
void makeBundle(const std::string& src) {
  const std::string app = src + "/Duskharbor.app/Contents";
  const std::string fw = app + "/Frameworks/Engine.framework";
  WriteFileOrDie(app + "/Info.plist", "<plist/>", 0644);
  // The modes here are deliberately uneven (0700, 0750, 0640), so an installer that applied one
  // default mode to extracted files would fail the comparison.
  WriteFileOrDie(app + "/MacOS/Duskharbor", "#!/bin/sh\necho game\n", 0700);
  WriteFileOrDie(fw + "/Versions/A/Engine", "engine-binary", 0750);
  WriteFileOrDie(fw + "/Versions/A/Resources/data.txt", "data", 0640);
  // An empty directory reaches the install only through its own archive entry, since no file path
  // implies it.
  fs::create_directories(app + "/Resources/empty");
  // The first argument is the link's text, read relative to the directory holding the link.
  // Framework/Engine goes through Versions/Current, itself a link to A, so two links must resolve.
  // The engine-link climbs with ".." but stays inside the bundle, so it has to be accepted.
  fs::create_symlink("A", fw + "/Versions/Current");
  fs::create_symlink("Versions/Current/Engine", fw + "/Engine");
  fs::create_symlink("Versions/Current/Resources", fw + "/Resources");
  fs::create_symlink("../Frameworks/Engine.framework/Engine", app + "/Resources/engine-link");
}

TEST(InstallEngineArtifact, InfoZipBundleInstallsExactlyAndReinstallsInPlace) {
  TempDir tmp;
  const std::string src = tmp / "src";
  const std::string inst = tmp / "inst";
  makeBundle(src);
  // The -y option stores links as links; without it zip would follow them and the snapshot would
  // differ in type. Running in src makes the entry names start with Duskharbor.app.
  auto zipped = test::RunProcess(
      {"/usr/bin/zip", "-q", "-y", "-r", tmp / "bundle.zip", "Duskharbor.app"}, {}, src);
  ASSERT_EQ(zipped.ExitCode, 0) << zipped.Err;
  const std::string exe = "Duskharbor.app/Contents/MacOS/Duskharbor";
  const std::string url = "https://releases.test/engine/Duskharbor-1.2.zip";

  // Copies the archive afresh on each call because a successful install removes the download. A
  // failed ASSERT leaves only this lambda, not the test around it.
  auto install = [&]() {
    const std::string downloaded = inst + "/engine.download";
    fs::copy_file(tmp / "bundle.zip", downloaded, fs::copy_options::overwrite_existing);
    auto r = installEngineArtifact(downloaded, url, inst, exe);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(PathExists(downloaded));
  };
  fs::create_directories(inst);
  install();

  auto want = Snapshot(src);
  want[exe].perm = 0755;  // the declared executable is made runnable
  // Directories are expected as 0755 whatever mode they had in the source tree, while files other
  // than the executable keep theirs.
  for (auto& [path, n] : want) {
    if (n.type == 'd') n.perm = 0755;
  }
  // Walks the wanted entries only, so additional ones such as .engine.links or extra.txt pass
  // here. The listing after the first install covers extras at the top level.
  auto expectExact = [&](const std::string& label) {
    auto got = Snapshot(inst);
    for (const auto& [path, n] : want) {
      ASSERT_TRUE(got.count(path)) << label << ": missing " << path;
      EXPECT_EQ(got[path].type, n.type) << label << ": " << path;
      EXPECT_EQ(got[path].value, n.value) << label << ": " << path;
      EXPECT_EQ(got[path].perm & 0777, n.perm & 0777) << label << ": " << path;
    }
  };
  expectExact("first install");
  EXPECT_EQ(ListDir(inst), (std::vector<std::string>{".engine.links", "Duskharbor.app"}));

  // Reinstall over a changed tree with a stale temporary file from a crash.
  const std::string plist = inst + "/Duskharbor.app/Contents/Info.plist";
  // Both content and mode are changed, so the reinstall has to restore the two of them. The stale
  // temporary file is longer than the real one, so writing over it without truncating would leave
  // junk at the end.
  WriteFileOrDie(plist, "changed", 0600);
  WriteFileOrDie(plist + ".extract.tmp", "stale junk that is longer than the file", 0600);
  WriteFileOrDie(inst + "/extra.txt", "mine");
  struct stat before;
  // The inode is read after the tampering and just before the reinstall, so a different one
  // afterwards shows that a new file took the name.
  ASSERT_EQ(::stat(plist.c_str(), &before), 0);
  install();
  expectExact("reinstall");
  struct stat after;
  ASSERT_EQ(::stat(plist.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced by rename, not rewritten in place";
  EXPECT_FALSE(PathExists(plist + ".extract.tmp"));
  EXPECT_EQ(ReadFileOrEmpty(inst + "/extra.txt"), "mine");
}

// An archive is known by a .zip suffix in any case, looked for before the query and fragment, or
// by its leading signature. The suffix alone decides: plain bytes under ENGINE.ZIP are opened as a
// zip and fail. "PK\x03" is one byte short of the four-byte signature, so it is installed as an
// executable. The last two rows show that a path from the URL is checked just like a declared one.
TEST(InstallEngineArtifact, RecognisesArchivesAndSingleExecutables) {
  struct Case {
    std::string label;
    std::string url;
    std::string executable;
    std::string content;    // "@ZIP@": a real archive holding "bin/game"
    std::string wantError;  // prefix; empty for success
    std::string wantFile;   // installed path below the install dir
  };
  const std::vector<Case> cases = {
      {"upper-case suffix with query and fragment is an archive without looking",
       "https://h.test/e/ENGINE.ZIP?x=1#y", "", "plain bytes", "open zip: ", ""},
      {"signature bytes make an archive", "https://h.test/e/engine.bin", "bin/game", "@ZIP@", "",
       "bin/game"},
      {"three bytes with another suffix are an executable", "https://h.test/e/engine.bin", "",
       "PK\x03", "", "engine.bin"},
      {"name from the URL without query and fragment", "https://h.test/dl/Game-Mac?sig=1#f", "",
       "#!/bin/sh\n", "", "Game-Mac"},
      {"URL path ending in a slash names its last element", "https://h.test/dl/Game-Mac/?sig=1", "",
       "exe", "", "Game-Mac"},
      {"declared executable in a new directory", "https://h.test/e/x", "bin/sub/game", "exe", "",
       "bin/sub/game"},
      {"executable climbing out", "https://h.test/e/x", "../escape", "exe",
       R"(unsafe engine executable path: "../escape")", ""},
      {"URL naming no file", "https://h.test/e/..", "", "exe",
       R"(unsafe engine executable path: "..")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const std::string inst = tmp / "inst";
    const std::string downloaded = inst + "/download.tmp";
    fs::create_directories(inst);
    std::string content = c.content;
    if (content == "@ZIP@") {
      test::BuildZipOrDie(tmp / "z.zip", {UnixFile("bin/game", "zipped game", 0)});
      content = ReadFileOrEmpty(tmp / "z.zip");
    }
    WriteFileOrDie(downloaded, content, 0600);
    auto r = installEngineArtifact(downloaded, c.url, inst, c.executable);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r) << c.label;
      // rfind from position 0 can match only at the start, which makes this a prefix test; "open
      // zip: " is followed by details that are not pinned down.
      EXPECT_EQ(r.error().Message().rfind(c.wantError, 0), 0u)
          << c.label << ": " << r.error().Message();
      // Only inst may exist in the temporary directory, so a file written to "../escape" would
      // show up here.
      EXPECT_EQ(ListDir(tmp.Path()), std::vector<std::string>{"inst"}) << c.label;
      continue;
    }
    EXPECT_TRUE(r) << c.label << ": " << r.error().Message();
    // Without an installed file the checks below would only repeat the same failure.
    if (!r) continue;
    EXPECT_FALSE(PathExists(downloaded)) << c.label;
    Node n = NodeAt(inst + "/" + c.wantFile);
    EXPECT_EQ(n.type, 'f') << c.label;
    // The download was written as 0600, so moving it into place is not enough; the mode has to be
    // set as well.
    EXPECT_EQ(n.perm, 0755u) << c.label;
    EXPECT_EQ(n.value, c.content == "@ZIP@" ? "zipped game" : c.content) << c.label;
  }
}

// The three paths reach the same outside file in different ways: through the link game, through
// sub/up, whose "../.." leads from inst/sub to the temporary directory, and by plain climbing. The
// archive holds just "other", so the links stay in place when the executable is to be made
// runnable. The install still succeeds, and the outside file must stay at 0600 instead of becoming
// 0755.
TEST(InstallEngineArtifact, DeclaredExecutableIsNotChangedThroughALinkToOutside) {
  TempDir tmp;
  const std::string inst = tmp / "inst";
  WriteFileOrDie(tmp / "outside-file", "secret", 0600);
  fs::create_directories(inst + "/sub");
  fs::create_symlink(tmp / "outside-file", inst + "/game");
  fs::create_symlink("../..", inst + "/sub/up");
  test::BuildZipOrDie(tmp / "z.zip", {UnixFile("other", "x")});
  for (const std::string exe : {"game", "sub/up/outside-file", "../outside-file"}) {
    fs::copy_file(tmp / "z.zip", inst + "/dl", fs::copy_options::overwrite_existing);
    auto r = installEngineArtifact(inst + "/dl", "https://h.test/e.zip", inst, exe);
    ASSERT_TRUE(r) << exe << ": " << r.error().Message();
    EXPECT_EQ(NodeAt(tmp / "outside-file").perm, 0600u) << exe;
  }
}

// A link in a single executable's path is removed when an earlier engine
// made it; the player's stays, and the install fails. Neither is written
// through.
TEST(InstallEngineArtifact, SingleExecutableNeverWritesThroughALinkInItsPath) {
  for (const bool players : {false, true}) {
    SCOPED_TRACE(players ? "the player's link" : "an earlier engine's link");
    TempDir tmp;
    const std::string inst = tmp / "inst";
    fs::create_directories(tmp / "elsewhere");
    fs::create_directories(inst + "/lib");
    if (players) {
      fs::create_symlink(tmp / "elsewhere", inst + "/bin");
    } else {
      // Installing this archive is what makes the link bin -> lib an earlier engine's; the other
      // branch creates its link directly, with no install behind it.
      test::BuildZipOrDie(inst + "/dl", {UnixLink("bin", "lib")});
      ASSERT_TRUE(installEngineArtifact(inst + "/dl", "https://h.test/e.zip", inst, ""));
    }
    WriteFileOrDie(inst + "/dl", "exe");
    auto r = installEngineArtifact(inst + "/dl", "https://h.test/x", inst, "bin/game");
    if (players) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(),
                "engine executable \"bin/game\": a link the launcher did not "
                "make is in the way: " +
                    inst + "/bin (left in place)");
      EXPECT_EQ(NodeAt(inst + "/bin").value, tmp / "elsewhere");
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      // The link has given way to a real directory, so game lies in bin itself and not in lib.
      EXPECT_EQ(NodeAt(inst + "/bin").type, 'd');
      EXPECT_EQ(ReadFileOrEmpty(inst + "/bin/game"), "exe");
    }
    // These hold in both rounds: a write through bin would have put game into elsewhere for the
    // player's link and into lib for the engine's.
    EXPECT_TRUE(ListDir(tmp / "elsewhere").empty());
    EXPECT_TRUE(ListDir(inst + "/lib").empty());
  }
}

// Where a single-file engine lands: the place it is launched from, which must
// lie in the install directory and must not be one of the launcher's files.
TEST(InstallEngineArtifact, SingleExecutablePlaces) {
  struct Case {
    std::string label;
    std::string executable;  // "@INST@" and "@TMP@" expand
    std::string wantError;   // empty: installed at wantPath
    // The default lets rows that expect an error leave the path out.
    std::string wantPath = {};
  };
  // The NUL row passes its length of 5, since a plain literal would end at the NUL and test just
  // "..". The error shows that byte as \x00. "./Install_State.json" differs from the state file in
  // spelling only, and on a file system that ignores case it would name the same file. The two
  // .app rows aim at existing directories: one made by an extraction may be replaced, one with the
  // player's link may not.
  const std::vector<Case> cases = {
      {"absolute inside the install directory", "@INST@/bin/game", "", "bin/game"},
      {"absolute outside", "@TMP@/elsewhere/game",
       R"(unsafe engine executable path: "@TMP@/elsewhere/game")"},
      {"absolute climbing out", "@INST@/../elsewhere/game",
       R"(unsafe engine executable path: "@INST@/../elsewhere/game")"},
      {"NUL byte cutting the path", std::string("..\0/x", 5),
       R"(unsafe engine executable path: "..\x00/x")"},
      {"the pack's name", "duskharbor.pck", R"(unsafe engine executable path: "duskharbor.pck")"},
      {"the state file in another case", "./Install_State.json",
       R"(unsafe engine executable path: "./Install_State.json")"},
      {"a directory left by an earlier engine", "Old.app", "", "Old.app"},
      {"a directory holding the player's link", "Mine.app",
       R"(engine executable "Mine.app": a link the launcher did not make is in the way: @INST@/Mine.app/out (left in place))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const std::string inst = tmp / "inst";
    // Applied to the expected messages too, because they quote paths that exist only once the
    // temporary directory does.
    auto expand = [&](std::string v) {
      return ReplaceAll(ReplaceAll(std::move(v), "@INST@", inst), "@TMP@", tmp.Path());
    };
    fs::create_directories(tmp / "elsewhere");
    WriteFileOrDie(inst + "/duskharbor.pck", "good");
    WriteFileOrDie(inst + "/install_state.json", "{}");
    // Extracting through extractZipSafe, not writing the files by hand, makes the link in Old.app
    // one of the launcher's. Mine.app gets the same shape by hand, so the two differ in who made
    // the link.
    test::BuildZipOrDie(tmp / "old.zip", {UnixFile("Old.app/Contents/x", "old"),
                                          UnixLink("Old.app/Contents/out", "x")});
    ASSERT_TRUE(extractZipSafe(tmp / "old.zip", inst));
    fs::remove(tmp / "old.zip");
    WriteFileOrDie(inst + "/Mine.app/x", "mine");
    fs::create_symlink(tmp / "elsewhere", inst + "/Mine.app/out");
    WriteFileOrDie(inst + "/dl", "exe");
    auto r = installEngineArtifact(inst + "/dl", "https://h.test/x", inst, expand(c.executable));
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      Node n = NodeAt(inst + "/" + c.wantPath);
      EXPECT_EQ(n.type, 'f');
      EXPECT_EQ(n.value, "exe");
      EXPECT_EQ(n.perm, 0755u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), expand(c.wantError));
    }
    // Checked after successes and refusals alike: whichever place was asked for, the pack, the
    // state file, the player's link and its target must be as they were.
    EXPECT_EQ(ReadFileOrEmpty(inst + "/duskharbor.pck"), "good");
    EXPECT_EQ(ReadFileOrEmpty(inst + "/install_state.json"), "{}");
    EXPECT_EQ(NodeAt(inst + "/Mine.app/out").value, tmp / "elsewhere");
    EXPECT_TRUE(ListDir(tmp / "elsewhere").empty());
  }
}

}  // namespace
}  // namespace dh
