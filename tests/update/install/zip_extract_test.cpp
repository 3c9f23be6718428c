/*
 * Runs archives through extractZipSafe and compares the resulting tree, link texts, modes and
 * exact error messages with what is expected. One table holds most of the cases: each row gets a
 * fresh ExtractFixture, is prepared in a fixed order (earlier release, player's links, plain
 * files), and is then extracted and checked, with the files outside the install directory looked
 * at last. That order matters because the extractor treats links made by an earlier extraction
 * differently from links the player made. Two smaller tests cover relative paths and a destination
 * that does not exist yet.
 */
#include "update/install/zip_extract.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/install_tree.h"
#include "support/test_util.h"
#include "support/zip_builder.h"

namespace dh {
namespace {

using test::DosFile;
using test::ExpectNode;
using test::ExtractFixture;
using test::ListDir;
using test::Node;
using test::ReadFileOrEmpty;
using test::ReplaceAll;
using test::TempDir;
using test::UnixDir;
using test::UnixFile;
using test::UnixLink;
using test::WriteFileOrDie;
using test::ZipEntry;

namespace fs = std::filesystem;

// One row of the table: the tree before extraction, the archive, and the outcome. The members with
// defaults are given by position, so a row that needs only a later one passes {} for those before
// it. They are declared in another order than they are used: earlier is extracted before preLinks
// and preFiles are put in place.
struct ExtractCase {
  std::string label;
  // Names reach the archive in the spelling given, which matters for the launcher's own files:
  // variants of their names must be refused too. "./INSTALL_STATE.json" differs by case and a
  // leading "./". The Kelvin sign U+212A folds to k, and the ligature U+FB06 folds to "st", so
  // "in" + U+FB06 + "all_state.json" folds to install_state.json. A file system that ignores case
  // may take such a name for the real file.
  std::vector<ZipEntry> entries;  // "@INST@" in names and data stands for the install dir
  std::string wantError;          // exact message, empty for success
  // The type letters are 'f' for a file with its content, 'l' for a link with its text, 'd' for a
  // directory and '-' for nothing at that path. Only the listed paths are checked, so a leftover
  // is noticed where a row names it, as the one for f.extract.tmp does. Rows that expect an error
  // list nodes too: they show what stays after the failure.
  std::vector<Node> want;         // paths relative to the install dir
  // Links the player made below the install dir before extracting: path ->
  // text ("@TMP@" expands).
  std::vector<std::pair<std::string, std::string>> preLinks = {};
  // Path -> content, written as it stands: placeholders do not expand here.
  std::vector<std::pair<std::string, std::string>> preFiles = {};
  // An earlier release extracted first (its links are the launcher's).
  std::vector<ZipEntry> earlier = {};
};

// An entry name is judged by where it leads, not by whether it holds "..". "a/../b" lands at b
// without making a, while "a/../../evil" goes into a, back to the root and then above it, and is
// refused. A link's text has to be followed through other links: with d -> ".", the text
// "d/../outside" looks like a path below the root, but d is the root itself, so ".." steps above
// it. A later entry can change such a path, as when directory a becomes a link to ".", so a link
// accepted earlier can still be refused and removed.
TEST(ExtractZipSafe, ContainmentLinksAndModes) {
  // What happens to something in an entry's way depends on who made it. Leftovers of an earlier
  // release give way. A link the player made stops the entry with an error and stays, with two
  // exceptions at the entry's own place: a directory entry accepts the link as it is, and a link
  // that leads inside is replaced. Within one archive, an empty directory may become a link, but a
  // file x followed by x/y, or a filled directory x followed by a link x, is an error.
  const std::vector<ExtractCase> cases = {
      {"leading dot-dot", {UnixFile("../evil", "x")}, R"(unsafe zip entry path: "../evil")", {}},
      {"inner dot-dot climbing out",
       {UnixFile("a/../../evil", "x")},
       R"(unsafe zip entry path: "a/../../evil")",
       {{"a", '-'}}},
      {"absolute name lands below the root",
       {UnixFile("/abs/name", "x")},
       "",
       {{"abs/name", 'f', "x", 0644}, {"abs", 'd', "", 0755}}},
      {"inner dot-dot staying inside",
       {UnixFile("a/../b", "x")},
       "",
       {{"b", 'f', "x"}, {"a", '-'}}},
      {"directory entries naming the root", {UnixDir("a/../"), UnixDir("./")}, "", {{"a", '-'}}},
      {"file entry naming the root",
       {UnixFile("a/..", "x")},
       R"(unsafe zip entry path: "a/..")",
       {}},
      {"relative link inside kept verbatim",
       {UnixDir("sub/"), UnixLink("sub/l", "../other/x")},
       "",
       {{"sub/l", 'l', "../other/x"}}},
      {"relative link climbing out",
       {UnixLink("sub/l", "../../outside/keep")},
       R"(unsafe zip symlink target: "sub/l" -> "../../outside/keep")",
       {{"sub", 'd'}, {"sub/l", '-'}}},
      {"absolute link inside", {UnixLink("l", "@INST@/sub/x")}, "", {{"l", 'l', "@INST@/sub/x"}}},
      {"absolute link with root prefix climbing out",
       {UnixLink("l", "@INST@/../outside/keep")},
       R"(unsafe zip symlink target: "l" -> "@INST@/../outside/keep")",
       {{"l", '-'}}},
      {"chained links: dot-dot through an earlier link",
       {UnixLink("d", "."), UnixLink("e", "d/../outside"), UnixFile("e/file", "x")},
       R"(unsafe zip symlink target: "e" -> "d/../outside")",
       {{"d", 'l', "."}, {"e", '-'}}},
      {"chained links made in reverse order",
       {UnixLink("e", "d/../outside"), UnixLink("d", "."), UnixFile("e/file", "x")},
       R"(unsafe zip symlink target: "e" -> "d/../outside")",
       {{"e", '-'}, {"d", '-'}}},
      {"dot-dot after a link that a later entry replaces",
       {UnixDir("a/b/"), UnixLink("d", "a/b"), UnixLink("e", "d/../x"), UnixLink("./d", "."),
        UnixFile("e/file", "x")},
       R"(unsafe zip symlink target: "e" -> "d/../x")",
       {{"d", 'l', "a/b"}, {"e", '-'}}},
      // Where an archive's link leads through the player's link is the
      // player's arrangement; a ".." after it could lead anywhere.
      {"link through the player's link that climbs out",
       {UnixLink("l", "up/keep")},
       "",
       {{"l", 'l', "up/keep"}, {"up", 'l', "../outside"}},
       {{"up", "../outside"}}},
      {"dot-dot after the player's link",
       {UnixLink("l", "in/../x")},
       R"(unsafe zip symlink target: "l" -> "in/../x")",
       {{"l", '-'}},
       {{"in", "sub"}},
       {{"sub/x", "1"}}},
      {"link through an earlier release's link that a player's link turns outward",
       {UnixLink("l", "up/keep")},
       "",
       {{"l", 'l', "up/keep"}, {"up", 'l', "mine"}, {"mine", 'l', "../outside"}},
       {{"mine", "../outside"}},
       {},
       {UnixDir("mine/"), UnixLink("up", "mine")}},
      // The player's links are never written through nor removed: an entry
      // that would have to fails, naming the link.
      {"parent is the player's link to outside",
       {UnixFile("up/file", "x")},
       R"(zip entry "up/file": a link the launcher did not make is in the way: @INST@/up (left in place))",
       {{"up", 'l', "@TMP@/outside"}},
       {{"up", "@TMP@/outside"}}},
      {"parent is the player's link inside",
       {UnixFile("up/file", "x")},
       R"(zip entry "up/file": a link the launcher did not make is in the way: @INST@/up (left in place))",
       {{"up", 'l', "mine"}, {"mine", 'd'}, {"mine/file", '-'}},
       {{"up", "mine"}},
       {{"mine/.keep", ""}}},
      {"directory entry below the player's link",
       {UnixDir("up/new/")},
       R"(zip entry "up/new/": a link the launcher did not make is in the way: @INST@/up (left in place))",
       {{"up", 'l', "@TMP@/outside"}},
       {{"up", "@TMP@/outside"}}},
      {"directory entry at the player's link is left as the player made it",
       {UnixDir("user/mods/"), UnixFile("other", "1")},
       "",
       {{"user/mods", 'l', "@TMP@/outside"}, {"other", 'f', "1"}},
       {{"user/mods", "@TMP@/outside"}}},
      {"file at the place of the player's link to outside",
       {UnixFile("f", "new")},
       R"(zip entry "f": a link the launcher did not make is in the way: @INST@/f (left in place))",
       {{"f", 'l', "@TMP@/outside/keep"}},
       {{"f", "@TMP@/outside/keep"}}},
      {"link at the place of the player's dangling link to outside",
       {UnixLink("l", "inside")},
       R"(zip entry "l": a link the launcher did not make is in the way: @INST@/l (left in place))",
       {{"l", 'l', "@TMP@/nowhere"}},
       {{"l", "@TMP@/nowhere"}}},
      // At an entry's own place a link leading nowhere outside gives way, as
      // the links of builds that kept no record did.
      {"file at the place of an unrecorded link inside",
       {UnixFile("f", "new")},
       "",
       {{"f", 'f', "new"}, {"g", 'f', "old"}},
       {{"f", "g"}},
       {{"g", "old"}}},
      // What an earlier release left in an entry's way gives way to it; a
      // link there is removed, never written through.
      {"parent is an earlier release's link",
       {UnixFile("up/file", "x")},
       "",
       {{"up", 'd'}, {"up/file", 'f', "x"}, {"sub/.keep", 'f', ""}},
       {},
       {},
       {UnixFile("sub/.keep", ""), UnixLink("up", "sub")}},
      {"earlier link became a directory",
       {UnixDir("C/Current/"), UnixFile("C/Current/f", "x")},
       "",
       {{"C/Current", 'd'}, {"C/Current/f", 'f', "x"}, {"C/A/old", 'f', "o"}},
       {},
       {},
       {UnixFile("C/A/old", "o"), UnixLink("C/Current", "A")}},
      {"a recorded link the player changed is the player's",
       {UnixFile("up/file", "x")},
       R"(zip entry "up/file": a link the launcher did not make is in the way: @INST@/up (left in place))",
       {{"up", 'l', "@TMP@/outside"}},
       {{"up", "@TMP@/outside"}},
       {},
       {UnixFile("sub/.keep", ""), UnixLink("up", "sub")}},
      {"earlier directory became a link",
       {UnixLink("Lib", "Versions/A")},
       "",
       {{"Lib", 'l', "Versions/A"}},
       {},
       {{"Lib/deep/x", "1"}},
       {UnixLink("Lib/deep/own", "x")}},
      {"earlier file became a directory",
       {UnixFile("Res/data", "d")},
       "",
       {{"Res", 'd'}, {"Res/data", 'f', "d"}},
       {},
       {{"Res", "file"}}},
      {"earlier directory became a file",
       {UnixFile("Res", "f")},
       "",
       {{"Res", 'f', "f"}},
       {},
       {{"Res/data", "x"}}},
      {"earlier directory holding the player's link becomes a file",
       {UnixFile("Res", "f")},
       R"(zip entry "Res": a link the launcher did not make is in the way: @INST@/Res/deep/l (left in place))",
       {{"Res/deep/l", 'l', "@TMP@/outside/keep"}, {"Res/data", 'f', "x"}},
       {{"Res/deep/l", "@TMP@/outside/keep"}},
       {{"Res/data", "x"}}},
      {"own file then a directory below it",
       {UnixFile("x", "1"), UnixFile("x/y", "2")},
       "mkdir @INST@/x: Not a directory",
       {{"x", 'f', "1"}}},
      {"own directory then a link in its place",
       {UnixFile("x/y", "1"), UnixLink("x", "z")},
       "symlink z @INST@/x: File exists",
       {{"x/y", 'f', "1"}}},
      {"own file then a directory entry at its name",
       {UnixFile("x", "1"), UnixDir("x/")},
       "mkdir @INST@/x: Not a directory",
       {{"x", 'f', "1"}}},
      {"link resolved again after a later entry replaced a directory",
       {UnixDir("a/"), UnixLink("l", "a/../x"), UnixLink("a", ".")},
       R"(unsafe zip symlink target: "l" -> "a/../x")",
       {{"l", '-'}, {"a", 'l', "."}}},
      {"link text with a NUL byte",
       {UnixLink("l", std::string("a\0/../../outside", 16))},
       R"(unsafe zip symlink target: "l" -> "a\x00/../../outside")",
       {{"l", '-'}}},
      {"entries named like the launcher's files",
       {UnixFile("duskharbor.pck", "evil")},
       R"(unsafe zip entry path: "duskharbor.pck")",
       {{"duskharbor.pck", 'f', "good"}},
       {},
       {{"duskharbor.pck", "good"}}},
      {"launcher's file in another letter case",
       {UnixFile("Bundle/ok", "1"), UnixFile("./INSTALL_STATE.json", "{}")},
       R"(unsafe zip entry path: "./INSTALL_STATE.json")",
       {{"Bundle/ok", 'f', "1"}, {"install_state.json", '-'}}},
      {"directory below a launcher's file",
       {UnixFile("/duskharbor.pck/x", "evil")},
       R"(unsafe zip entry path: "/duskharbor.pck/x")",
       {{"duskharbor.pck", 'f', "good"}},
       {},
       {{"duskharbor.pck", "good"}}},
      {"the rollback record",
       {UnixFile("Bundle/ok", "1"),
        UnixFile("release_record.json", R"({"published_at":"9999-01-01T00:00:00Z"})")},
       R"(unsafe zip entry path: "release_record.json")",
       {{"Bundle/ok", 'f', "1"}, {"release_record.json", 'f', "kept"}},
       {},
       {{"release_record.json", "kept"}}},
      {"the pack's name with a Kelvin sign for its k",
       {UnixFile("duskharbor.pc\u212a", "evil")},
       "unsafe zip entry path: \"duskharbor.pc\u212a\"",
       {{"duskharbor.pck", 'f', "good"}, {"duskharbor.pc\u212a", '-'}},
       {},
       {{"duskharbor.pck", "good"}}},
      {"the install state's name with a ligature that folds to two letters",
       {UnixFile("in\ufb06all_state.json", "{}")},
       "unsafe zip entry path: \"in\ufb06all_state.json\"",
       {{"in\ufb06all_state.json", '-'}}},
      {"launcher's temporary and lock files",
       {UnixLink("launcher_config.json.tmp", "x")},
       R"(unsafe zip entry path: "launcher_config.json.tmp")",
       {{"launcher_config.json.tmp", '-'}}},
      {"parent is a link from the same archive",
       {UnixDir("sub/"), UnixLink("l", "sub"), UnixFile("l/f", "x")},
       R"(unsafe zip entry path: "l/f")",
       {{"l", 'l', "sub"}, {"sub/f", '-'}}},
      // Nothing is ever opened through a link, so no entry, and no temporary
      // file of one, lands outside even before the final sweep.
      {"link to outside, then a file through it",
       {UnixLink("link", "../outside"), UnixFile("link/x", "x")},
       R"(unsafe zip symlink target: "link" -> "../outside")",
       {{"link", '-'}}},
      {"absolute link to outside, then a file through it",
       {UnixLink("link", "@TMP@/outside"), UnixFile("link/x", "x")},
       R"(unsafe zip symlink target: "link" -> "@TMP@/outside")",
       {{"link", '-'}}},
      {"link turned outside by a later entry, then a file through it",
       {UnixDir("r/"), UnixLink("e", "r/.."), UnixLink("r", "."), UnixFile("e/outside/x", "x")},
       R"(unsafe zip entry path: "e/outside/x")",
       {{"r", 'l', "."}, {"e", '-'}}},
      {"file replaces an earlier release's link instead of writing through it",
       {UnixFile("f", "new")},
       "",
       {{"f", 'f', "new", 0644}, {"g", 'f', "old"}},
       {},
       {},
       {UnixFile("g", "old"), UnixLink("f", "g")}},
      {"stale temporary file that is a link",
       {UnixFile("f", "new", 0755)},
       "",
       {{"f", 'f', "new", 0755}, {"f.extract.tmp", '-'}},
       {{"f.extract.tmp", "@TMP@/outside/keep"}}},
      {"link replaces an existing file",
       {UnixLink("x", "y")},
       "",
       {{"x", 'l', "y"}},
       {},
       {{"x", "old"}}},
      {"link replaces an empty directory",
       {UnixDir("x/"), UnixLink("x", "y")},
       "",
       {{"x", 'l', "y"}}},
      {"permissions",
       {UnixFile("p0", "a", 0), UnixFile("p755", "b", 0755), UnixFile("suid", "c", 04755),
        DosFile("ro", "d", true), UnixDir("nodash", 0700)},
       "",
       {{"p0", 'f', "a", 0644},
        {"p755", 'f', "b", 0755},
        {"suid", 'f', "c", 0755},
        {"ro", 'f', "d", 0444},
        {"nodash", 'd', "", 0755}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExtractFixture fx;
    // The real paths are known only once the fixture exists, so the table holds placeholders and
    // each row is expanded here.
    auto expand = [&](std::string s) {
      return ReplaceAll(ReplaceAll(std::move(s), "@INST@", fx.inst), "@TMP@", fx.tmp.Path());
    };
    std::vector<ZipEntry> entries = c.entries;
    for (auto& e : entries) {
      e.Name = expand(e.Name);
      // For a link entry the data is the link's text, so this also fills in absolute targets. The
      // text with a NUL byte is built in the table with an explicit length of 16; without it the
      // string would end after "a" and the row would test a harmless link.
      e.Data = expand(e.Data);
    }
    // This has to run before the player's links are made: a row can then replace a link the first
    // extraction recorded, as "up" -> "sub" becomes "up" -> "@TMP@/outside", and expect it to
    // count as the player's. The names and data of these entries are not expanded.
    if (!c.earlier.empty()) {
      test::BuildZipOrDie(fx.zip, c.earlier);
      auto r = extractZipSafe(fx.zip, fx.inst);
      ASSERT_TRUE(r) << r.error().Message();
    }
    for (const auto& [path, text] : c.preLinks) {
      fs::create_directories(fs::path(fx.inst + "/" + path).parent_path());
      // Clears what the earlier release left at this name, such as the empty directory "mine";
      // creating the link would throw if anything stood there. Removing a link takes the link and
      // not its target, and a name that does not exist is no error.
      fs::remove(fx.inst + "/" + path);
      fs::create_symlink(expand(text), fx.inst + "/" + path);
    }
    // Files come after the links, which may dangle until then: "up" -> "mine" is made first, and
    // writing "mine/.keep" then brings its target into being.
    for (const auto& [path, data] : c.preFiles) WriteFileOrDie(fx.inst + "/" + path, data);
    // Overwrites the earlier release's archive. What links the two extractions is the install
    // directory alone.
    test::BuildZipOrDie(fx.zip, entries);
    // "nodash" has no trailing slash: only its recorded mode marks it a directory.
    auto r = extractZipSafe(fx.zip, fx.inst);
    if (c.wantError.empty()) {
      // The message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.label << ": " << r.error().Message();
    } else {
      // A fatal check, because the next line needs an error to read. It ends the whole test, so
      // the rows after this one do not run.
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().Message(), expand(c.wantError)) << c.label;
    }
    // Taken by value because the expected value is expanded in place and the table is const.
    for (auto n : c.want) {
      n.value = expand(n.value);
      // Where a row gives a mode, it is the one expected on disk, not the one recorded in the
      // archive. A recorded 0 becomes 0644, 04755 loses its set-user-ID bit and becomes 0755, a
      // DOS read-only file becomes 0444, and a directory recorded as 0700 comes out as 0755.
      ExpectNode(fx.inst, n, c.label);
    }
    // Checked for refused archives as well: an error message alone would not show that nothing was
    // written outside before the refusal.
    fx.ExpectOutsideUntouched(c.label);
  }
}

TEST(ExtractZipSafe, RelativeDestinationIsTakenFromWorkingDirectory) {
  ExtractFixture fx;
  test::BuildZipOrDie(fx.zip, {UnixFile("f", "x")});
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process, so it is put back right after the call and
  // before the result is checked. A failed extraction then cannot leave later tests running in a
  // temporary directory that is gone.
  ASSERT_EQ(::chdir(fx.tmp.Path().c_str()), 0);
  auto r = extractZipSafe("a.zip", "inst");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(r) << r.error().Message();
  // Read through the fixture's own path, which shows that "inst" was resolved against the
  // directory in force during the call.
  EXPECT_EQ(ReadFileOrEmpty(fx.inst + "/f"), "x");
}

// Uses a bare TempDir because ExtractFixture already provides an install directory, which would
// hide whether the extractor made one.
TEST(ExtractZipSafe, RefusedFirstEntryDoesNotCreateTheDestination) {
  TempDir tmp;
  // The second entry is harmless, but the refusal of the first ends the extraction before it is
  // reached.
  test::BuildZipOrDie(tmp / "a.zip", {UnixFile("../evil", "x"), UnixFile("f", "x")});
  auto r = extractZipSafe(tmp / "a.zip", tmp / "inst");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(unsafe zip entry path: "../evil")");
  // Just the archive is left: neither "inst" nor "evil" was created.
  EXPECT_EQ(ListDir(tmp.Path()), std::vector<std::string>{"a.zip"});
}

}  // namespace
}  // namespace dh
