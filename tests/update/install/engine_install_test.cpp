#include "update/install/engine_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "support/zip_builder.h"
#include "update/install/engine_leftovers.h"
#include "update/install/zip_entries.h"
#include "update/install/zip_extract.h"
#include "update/installation/file_names.h"

namespace dh {
namespace {

using test::DosFile;
using test::ListDir;
using test::PathExists;
using test::ReadFileOrEmpty;
using test::TempDir;
using test::UnixDir;
using test::UnixFile;
using test::UnixLink;
using test::WriteFileOrDie;
using test::ZipEntry;

namespace fs = std::filesystem;

// What one path below a tree is: 'f' regular file, 'd' directory, 'l' link,
// '-' absent. `value` is the content of a file or the text of a link.
struct Node {
  std::string path;
  char type = 'f';
  std::string value = {};
  unsigned perm = 0;  // 0: not checked
};

Node nodeAt(const std::string& path) {
  Node n;
  n.path = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    n.type = '-';
    return n;
  }
  n.perm = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    n.type = 'l';
    n.value = fs::read_symlink(path).string();
  } else if (S_ISDIR(st.st_mode)) {
    n.type = 'd';
  } else {
    n.value = ReadFileOrEmpty(path);
  }
  return n;
}

// Every path below root with its kind, mode and content or link text.
std::map<std::string, Node> snapshot(const std::string& root) {
  std::map<std::string, Node> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    Node n = nodeAt(it->path().string());
    n.path = rel;
    out[rel] = n;
  }
  return out;
}

void expectNode(const std::string& root, const Node& want, const std::string& label) {
  Node got = nodeAt(root + "/" + want.path);
  EXPECT_EQ(got.type, want.type) << label << ": " << want.path;
  if (got.type != want.type) return;
  if (want.type != 'd') {
    EXPECT_EQ(got.value, want.value) << label << ": " << want.path;
  }
  if (want.perm != 0) {
    EXPECT_EQ(got.perm, want.perm)
        << label << ": " << want.path << std::oct << " mode " << got.perm;
  }
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// A temporary directory holding the install directory "inst", a directory
// "outside" beside it with one file, and the archive "a.zip"; after each case
// nothing but the install directory may have changed.
class ExtractFixture {
 public:
  ExtractFixture() {
    WriteFileOrDie(outside + "/keep", "keep", 0600);
    fs::create_directory(inst);
  }
  void expectOutsideUntouched(const std::string& label) const {
    EXPECT_EQ(ListDir(tmp.Path()), (std::vector<std::string>{"a.zip", "inst", "outside"})) << label;
    EXPECT_EQ(ListDir(outside), std::vector<std::string>{"keep"}) << label;
    Node keep = nodeAt(outside + "/keep");
    EXPECT_EQ(keep.value, "keep") << label;
    EXPECT_EQ(keep.perm, 0600u) << label;
  }

  TempDir tmp;
  std::string inst = tmp / "inst";
  std::string outside = tmp / "outside";
  std::string zip = tmp / "a.zip";
};

struct ExtractCase {
  std::string label;
  std::vector<ZipEntry> entries;  // "@INST@" in names and data stands for the install dir
  std::string wantError;          // exact message, empty for success
  std::vector<Node> want;         // paths relative to the install dir
  // Links the player made below the install dir before extracting: path ->
  // text ("@TMP@" expands).
  std::vector<std::pair<std::string, std::string>> preLinks = {};
  std::vector<std::pair<std::string, std::string>> preFiles = {};
  // An earlier release extracted first (its links are the launcher's).
  std::vector<ZipEntry> earlier = {};
};

TEST(ExtractZipSafe, ContainmentLinksAndModes) {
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
    auto expand = [&](std::string s) {
      return replaceAll(replaceAll(std::move(s), "@INST@", fx.inst), "@TMP@", fx.tmp.Path());
    };
    std::vector<ZipEntry> entries = c.entries;
    for (auto& e : entries) {
      e.Name = expand(e.Name);
      e.Data = expand(e.Data);
    }
    if (!c.earlier.empty()) {
      test::BuildZipOrDie(fx.zip, c.earlier);
      auto r = extractZipSafe(fx.zip, fx.inst);
      ASSERT_TRUE(r) << r.error().Message();
    }
    for (const auto& [path, text] : c.preLinks) {
      fs::create_directories(fs::path(fx.inst + "/" + path).parent_path());
      fs::remove(fx.inst + "/" + path);
      fs::create_symlink(expand(text), fx.inst + "/" + path);
    }
    for (const auto& [path, data] : c.preFiles) WriteFileOrDie(fx.inst + "/" + path, data);
    test::BuildZipOrDie(fx.zip, entries);
    // "nodash" has no trailing slash: only its recorded mode marks it a directory.
    auto r = extractZipSafe(fx.zip, fx.inst);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << c.label << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().Message(), expand(c.wantError)) << c.label;
    }
    for (auto n : c.want) {
      n.value = expand(n.value);
      expectNode(fx.inst, n, c.label);
    }
    fx.expectOutsideUntouched(c.label);
  }
}

// The launcher's own names, as a case-insensitive volume would match them.
TEST(LauncherFileNames, MatchAsCaseInsensitiveVolumesDo) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"duskharbor.pck", true},
      {"DUSKHARBOR.PCK", true},
      {"duskharbor.pc\u212a", true},      // Kelvin sign
      {"in\u017ftall_state.json", true},  // long s
      // Full case folding turns one code point into several.
      {"in\ufb06all_state.json", true},            // the "st" ligature
      {"launcher_con\ufb01g.json", true},          // the "fi" ligature
      {".DUSKHARBOR-DIGE\ufb05S.JSON.tmp", true},  // the long "st" ligature
      {"\u0130nstall_state.json", true},           // capital I with a dot
      {"in\ufb06all_state.jso", false},
      {"duskharbor\u200b.pck", true},       // zero-width space
      {"\ufeffrelease_record.json", true},  // byte order mark
      {"Release_Record.JSON.tmp", true},
      {"launcher_config.json.tmp", true},
      {".duskharbor-install.lock", true},
      {".Duskharbor-Launcher.Lock", true},
      {".engine.incomplete", true},
      {".ENGINE.download.tmp", true},
      {".duskharbor-launcher.new.tmp", true},
      {".duskharbor-window.lock", true},
      {".DUSKHARBOR-WINDOW.json", true},
      {"duskharbor.pck.tmp.resume", true},
      {".engine.download.tmp.resume.tmp", true},
      {"duskharbor.pck.resume", false},
      {".duskharbor-digests.json", true},
      {".DUSKHARBOR-digests.json.tmp", true},
      {"duskharbor.pck.extract.tmp", false},
      {"duskharbor.pck2", false},
      {"duskharbor.pc", false},
      {"release_record.json.old", false},
      {"Duskharbor.app", false},
      {"duskharbor.p\xffk", false},  // a malformed byte
      {"", false},
  };
  for (const auto& [name, reserved] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(IsLauncherFileName(name), reserved);
  }
}

// Every link below root that leads outside it, or would once the missing
// parts of its target were made: their paths relative to root, except those
// in `players` (which the player made, and which stay).
std::vector<std::string> linksLeadingOutside(const std::string& root,
                                             const std::vector<std::string>& players = {}) {
  std::vector<std::string> out;
  const fs::path realRoot = fs::canonical(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_symlink()) continue;
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(it->path(), ec);
    const auto rel = target.lexically_relative(realRoot);
    const std::string path = it->path().lexically_relative(root).string();
    if ((ec || rel.empty() || *rel.begin() == "..") &&
        std::find(players.begin(), players.end(), path) == players.end()) {
      out.push_back(path);
    }
  }
  return out;
}

// Releases extracted one after another into one root: a later archive can
// change what an earlier one's links resolve through, and a failing entry
// must not leave the way out open either.
TEST(ExtractZipSafe, SeveralArchivesIntoOneRootLeaveNoLinkLeadingOutside) {
  struct Step {
    std::vector<ZipEntry> entries;
    std::string wantError;  // exact message, empty for success; "@INST@" expands
  };
  struct Case {
    std::string label;
    std::vector<Step> steps;
    std::vector<Node> want;  // afterwards
    std::vector<std::pair<std::string, std::string>> preLinks = {};
  };
  const std::vector<Case> cases = {
      {"a later release turns the directory an earlier link climbs out of into a link",
       {{{UnixDir("r/"), UnixLink("e", "r/..")}, ""}, {{UnixLink("r", ".")}, ""}},
       {{"r", 'l', "."}, {"e", '-'}}},
      {"the same chain in one archive, then an entry that climbs out",
       {{{UnixDir("r/"), UnixLink("e", "r/.."), UnixLink("r", "."), UnixFile("../evil", "x")},
         R"(unsafe zip entry path: "../evil")"}},
       {{"r", 'l', "."}, {"e", '-'}}},
      {"the same chain, then an entry that fails to write",
       {{{UnixDir("r/"), UnixLink("e", "r/.."), UnixLink("r", "."), UnixFile("f", "1"),
          UnixFile("f/g", "2")},
         "mkdir @INST@/f: Not a directory"}},
       {{"r", 'l', "."}, {"e", '-'}, {"f", 'f', "1"}}},
      {"the same chain, then a refused link",
       {{{UnixDir("r/"), UnixLink("e", "r/.."), UnixLink("r", "."), UnixLink("l", "/etc")},
         R"(unsafe zip symlink target: "l" -> "/etc")"}},
       {{"r", 'l', "."}, {"e", '-'}, {"l", '-'}}},
      {"a later release turns the directory into a link to a subdirectory",
       {{{UnixDir("r/"), UnixDir("s/t/"), UnixLink("e", "r/../x")}, ""},
        {{UnixLink("r", "s/t")}, ""}},
       // e still lands inside today, but only as long as r points where it does.
       {{"r", 'l', "s/t"}, {"e", '-'}}},
      {"an earlier link through a directory that becomes a link inside stays",
       {{{UnixDir("a/b/"), UnixLink("l", "a/b")}, ""}, {{UnixLink("a", "c"), UnixDir("c/")}, ""}},
       {{"l", 'l', "a/b"}, {"a", 'l', "c"}}},
      // The player's links are not the archives': they stay, whatever they
      // lead to, while the archives' links are still checked.
      {"the player's links, and a later release turns an earlier link outward",
       {{{UnixFile("Game.app/x", "1"), UnixDir("r/"), UnixLink("e", "r/..")}, ""},
        {{UnixFile("Game.app/y", "2"), UnixLink("r", ".")}, ""}},
       {{"Game.app/x", 'f', "1"},
        {"Game.app/y", 'f', "2"},
        {"deep/out", 'l', "../../outside"},
        {"Game.app/mods", 'l', "../../outside"},
        {"r", 'l', "."},
        {"e", '-'}},
       {{"deep/out", "../../outside"}, {"Game.app/mods", "../../outside"}}},
      {"a release that fails at its first entry changes nothing",
       {{{UnixDir("r/"), UnixLink("e", "r/..")}, ""},
        {{UnixFile("../evil", "x")}, R"(unsafe zip entry path: "../evil")"}},
       {{"r", 'd'}, {"e", 'l', "r/.."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExtractFixture fx;
    auto expand = [&](std::string v) { return replaceAll(std::move(v), "@INST@", fx.inst); };
    std::vector<std::string> players;
    for (const auto& [path, text] : c.preLinks) {
      fs::create_directories(fs::path(fx.inst + "/" + path).parent_path());
      fs::create_symlink(text, fx.inst + "/" + path);
      players.push_back(path);
    }
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      test::BuildZipOrDie(fx.zip, step.entries);
      auto r = extractZipSafe(fx.zip, fx.inst);
      if (step.wantError.empty()) {
        EXPECT_TRUE(r) << "archive " << i << ": " << r.error().Message();
      } else {
        EXPECT_FALSE(r) << "archive " << i;
        if (!r) {
          EXPECT_EQ(r.error().Message(), expand(step.wantError)) << "archive " << i;
        }
      }
      EXPECT_EQ(linksLeadingOutside(fx.inst, players), std::vector<std::string>{})
          << "archive " << i;
    }
    for (const auto& n : c.want) expectNode(fx.inst, n, c.label);
    fx.expectOutsideUntouched(c.label);
  }
}

// The record of the links an install made: bounded, and never written
// through whatever stands at its name.
TEST(ExtractZipSafe, TheRecordOfLinksIsBoundedAndMadeAfresh) {
  {
    SCOPED_TRACE("a link planted at the record's name");
    ExtractFixture fx;
    fs::create_symlink(fx.outside + "/keep", fx.inst + "/.engine.links");
    test::BuildZipOrDie(fx.zip, {UnixFile("a", "1"), UnixLink("l", "a")});
    auto r = extractZipSafe(fx.zip, fx.inst);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(nodeAt(fx.inst + "/.engine.links").type, 'f');
    EXPECT_EQ(ReadFileOrEmpty(fx.inst + "/.engine.links"), std::string("l\0a\0", 4));
    fx.expectOutsideUntouched("planted link");
  }
  {
    SCOPED_TRACE("more links than the record holds");
    ExtractFixture fx;
    std::vector<ZipEntry> entries = {UnixFile("a", "1")};
    for (int i = 0; i <= 16384; ++i) entries.push_back(UnixLink("l/" + std::to_string(i), "../a"));
    test::BuildZipOrDie(fx.zip, entries);
    auto r = extractZipSafe(fx.zip, fx.inst);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "record engine links: more than 16384 links in the engine");
    EXPECT_EQ(ListDir(fx.inst + "/l").size(), 16384u);
    EXPECT_FALSE(PathExists(fx.inst + "/l/16384"));
    fx.expectOutsideUntouched("too many links");
  }
}

// The CRC-32 covers the content, not the size the archive declares for it:
// both must hold, and an entry may not write more than it declared.
TEST(ExtractZipSafe, DeclaredSizeMustMatchTheContent) {
  const std::string big = std::string(100000, 'z');
  struct Case {
    std::string label;
    ZipEntry entry;
    uint32_t declared;
    std::string wantError;  // "@INST@" expands
  } cases[] = {
      {"compressed, declared smaller", UnixFile("big", big), 10,
       "read @INST@/big: size mismatch: the archive declares 10 bytes, the entry holds more"},
      {"compressed, declared larger", UnixFile("big", big), 100001,
       "read @INST@/big: size mismatch: the archive declares 100001 bytes, the entry holds 100000"},
      {"compressed, declared empty", UnixFile("big", big), 0,
       "read @INST@/big: size mismatch: the archive declares 0 bytes, the entry holds more"},
      {"a link, declared smaller", UnixLink("l", "target/inside"), 6,
       "read @INST@/l: size mismatch: the archive declares 6 bytes, the entry holds more"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExtractFixture fx;
    c.entry.Deflate = true;
    test::BuildZipOrDie(fx.zip, {UnixFile("first", "1"), c.entry});
    test::SetDeclaredSizeOrDie(fx.zip, c.entry.Name, c.declared);
    auto r = extractZipSafe(fx.zip, fx.inst);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Message(), replaceAll(c.wantError, "@INST@", fx.inst));
    }
    EXPECT_EQ(ListDir(fx.inst), std::vector<std::string>{"first"});
    fx.expectOutsideUntouched(c.label);
  }
}

// What a run killed during extraction left behind: temporary files in
// directories the next release may not have, and links made before the final
// check. The next update removes them, going by the journal the extraction
// kept in the engine marker.
TEST(RemoveEngineInstallLeftovers, RemovesWhatAnInterruptedExtractionLeft) {
  ExtractFixture fx;
  const std::string marker = fx.inst + "/.engine.incomplete";
  WriteFileOrDie(marker, "");
  test::BuildZipOrDie(fx.zip, {UnixFile("Old.app/Contents/Res/a", "1"), UnixFile("top", "2"),
                               UnixDir("r/"), UnixLink("e", "r/..")});
  ASSERT_TRUE(extractZipSafe(fx.zip, fx.inst, marker));
  // As a kill between the temporary file and its rename, and between a link
  // and the check that would have removed it, leave them.
  WriteFileOrDie(fx.inst + "/Old.app/Contents/Res/a.extract.tmp", "half");
  WriteFileOrDie(fx.inst + "/top.extract.tmp", "half");
  fs::create_symlink(fx.outside + "/keep", fx.inst + "/Old.app/Contents/Res/b.extract.tmp");
  fs::create_directories(fx.inst + "/Old.app/Contents/Res/dir.extract.tmp");
  fs::remove(fx.inst + "/r");
  fs::create_symlink(".", fx.inst + "/r");
  // Not ours: a directory the extraction never wrote in.
  WriteFileOrDie(fx.inst + "/Saves/slot.extract.tmp", "mine");

  auto paths = [&] {
    std::vector<std::string> out;
    for (const auto& [path, node] : snapshot(fx.inst)) out.push_back(path);
    return out;
  };
  // Without the marker no install was interrupted: nothing is touched.
  const std::string journal = ReadFileOrEmpty(marker);
  fs::remove(marker);
  const auto before = paths();
  RemoveEngineInstallLeftovers(fx.inst);
  EXPECT_EQ(paths(), before);

  WriteFileOrDie(marker, journal);
  RemoveEngineInstallLeftovers(fx.inst);
  for (const Node& n : std::vector<Node>{{"Old.app/Contents/Res/a", 'f', "1"},
                                         {"Old.app/Contents/Res/a.extract.tmp", '-'},
                                         {"Old.app/Contents/Res/b.extract.tmp", '-'},
                                         {"Old.app/Contents/Res/dir.extract.tmp", 'd'},
                                         {"top", 'f', "2"},
                                         {"top.extract.tmp", '-'},
                                         {"r", 'l', "."},
                                         {"e", '-'},
                                         {"Saves/slot.extract.tmp", 'f', "mine"}}) {
    expectNode(fx.inst, n, "after the clean-up");
  }
  fx.expectOutsideUntouched("after the clean-up");
}

TEST(ExtractZipSafe, RelativeDestinationIsTakenFromWorkingDirectory) {
  ExtractFixture fx;
  test::BuildZipOrDie(fx.zip, {UnixFile("f", "x")});
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(fx.tmp.Path().c_str()), 0);
  auto r = extractZipSafe("a.zip", "inst");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadFileOrEmpty(fx.inst + "/f"), "x");
}

TEST(ExtractZipSafe, RefusedFirstEntryDoesNotCreateTheDestination) {
  TempDir tmp;
  test::BuildZipOrDie(tmp / "a.zip", {UnixFile("../evil", "x"), UnixFile("f", "x")});
  auto r = extractZipSafe(tmp / "a.zip", tmp / "inst");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(unsafe zip entry path: "../evil")");
  EXPECT_EQ(ListDir(tmp.Path()), std::vector<std::string>{"a.zip"});
}

TEST(ExtractZipSafe, CrcMismatchFailsAndLeavesNoTemporaryFile) {
  ExtractFixture fx;
  const std::string payload = "PAYLOAD-0123456789-abcdefghijklmnopqrstuvwxyz";
  test::BuildZipOrDie(fx.zip, {UnixFile("good", "fine"), UnixFile("bad", payload)});
  std::string bytes = ReadFileOrEmpty(fx.zip);
  auto pos = bytes.find(payload);
  ASSERT_NE(pos, std::string::npos);
  bytes[pos + 10] ^= 0x01;
  WriteFileOrDie(fx.zip, bytes);

  auto r = extractZipSafe(fx.zip, fx.inst);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("CRC"), std::string::npos) << r.error().Message();
  // Entries before the failing one stay; the failing one leaves nothing.
  EXPECT_EQ(ListDir(fx.inst), std::vector<std::string>{"good"});
}

TEST(ExtractZipSafe, DamagedArchiveChangesNothing) {
  TempDir tmp;
  const std::string good = tmp / "good.zip";
  test::BuildZipOrDie(good, {UnixFile("f", std::string(4000, 'z'))});
  const std::string whole = ReadFileOrEmpty(good);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not an archive", "hello, this is no archive"},
      {"truncated archive", whole.substr(0, whole.size() / 2)},
      {"empty file", ""},
  };
  for (const auto& [label, data] : cases) {
    SCOPED_TRACE(label);
    const std::string inst = tmp / ("inst-" + label);
    WriteFileOrDie(inst + "/existing", "old");
    WriteFileOrDie(tmp / "bad.zip", data);
    auto r = extractZipSafe(tmp / "bad.zip", inst);
    EXPECT_FALSE(r) << label;
    if (r) continue;
    EXPECT_EQ(r.error().Message().rfind("open zip: ", 0), 0u)
        << label << ": " << r.error().Message();
    EXPECT_EQ(ListDir(inst), std::vector<std::string>{"existing"}) << label;
  }
  auto r = extractZipSafe(tmp / "missing.zip", tmp / "never");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("open zip: ", 0), 0u) << r.error().Message();
  EXPECT_FALSE(PathExists(tmp / "never"));
}

// An application bundle as the packaging tools make it, with framework links.
void makeBundle(const std::string& src) {
  const std::string app = src + "/Duskharbor.app/Contents";
  const std::string fw = app + "/Frameworks/Engine.framework";
  WriteFileOrDie(app + "/Info.plist", "<plist/>", 0644);
  WriteFileOrDie(app + "/MacOS/Duskharbor", "#!/bin/sh\necho game\n", 0700);
  WriteFileOrDie(fw + "/Versions/A/Engine", "engine-binary", 0750);
  WriteFileOrDie(fw + "/Versions/A/Resources/data.txt", "data", 0640);
  fs::create_directories(app + "/Resources/empty");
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
  auto zipped = test::RunProcess(
      {"/usr/bin/zip", "-q", "-y", "-r", tmp / "bundle.zip", "Duskharbor.app"}, {}, src);
  ASSERT_EQ(zipped.ExitCode, 0) << zipped.Err;
  const std::string exe = "Duskharbor.app/Contents/MacOS/Duskharbor";
  const std::string url = "https://releases.test/engine/Duskharbor-1.2.zip";

  auto install = [&]() {
    const std::string downloaded = inst + "/engine.download";
    fs::copy_file(tmp / "bundle.zip", downloaded, fs::copy_options::overwrite_existing);
    auto r = installEngineArtifact(downloaded, url, inst, exe);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(PathExists(downloaded));
  };
  fs::create_directories(inst);
  install();

  auto want = snapshot(src);
  want[exe].perm = 0755;  // the declared executable is made runnable
  for (auto& [path, n] : want) {
    if (n.type == 'd') n.perm = 0755;
  }
  auto expectExact = [&](const std::string& label) {
    auto got = snapshot(inst);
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
  WriteFileOrDie(plist, "changed", 0600);
  WriteFileOrDie(plist + ".extract.tmp", "stale junk that is longer than the file", 0600);
  WriteFileOrDie(inst + "/extra.txt", "mine");
  struct stat before;
  ASSERT_EQ(::stat(plist.c_str(), &before), 0);
  install();
  expectExact("reinstall");
  struct stat after;
  ASSERT_EQ(::stat(plist.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced by rename, not rewritten in place";
  EXPECT_FALSE(PathExists(plist + ".extract.tmp"));
  EXPECT_EQ(ReadFileOrEmpty(inst + "/extra.txt"), "mine");
}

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
      EXPECT_EQ(r.error().Message().rfind(c.wantError, 0), 0u)
          << c.label << ": " << r.error().Message();
      EXPECT_EQ(ListDir(tmp.Path()), std::vector<std::string>{"inst"}) << c.label;
      continue;
    }
    EXPECT_TRUE(r) << c.label << ": " << r.error().Message();
    if (!r) continue;
    EXPECT_FALSE(PathExists(downloaded)) << c.label;
    Node n = nodeAt(inst + "/" + c.wantFile);
    EXPECT_EQ(n.type, 'f') << c.label;
    EXPECT_EQ(n.perm, 0755u) << c.label;
    EXPECT_EQ(n.value, c.content == "@ZIP@" ? "zipped game" : c.content) << c.label;
  }
}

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
    EXPECT_EQ(nodeAt(tmp / "outside-file").perm, 0600u) << exe;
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
      EXPECT_EQ(nodeAt(inst + "/bin").value, tmp / "elsewhere");
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(nodeAt(inst + "/bin").type, 'd');
      EXPECT_EQ(ReadFileOrEmpty(inst + "/bin/game"), "exe");
    }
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
    std::string wantPath = {};
  };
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
    auto expand = [&](std::string v) {
      return replaceAll(replaceAll(std::move(v), "@INST@", inst), "@TMP@", tmp.Path());
    };
    fs::create_directories(tmp / "elsewhere");
    WriteFileOrDie(inst + "/duskharbor.pck", "good");
    WriteFileOrDie(inst + "/install_state.json", "{}");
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
      Node n = nodeAt(inst + "/" + c.wantPath);
      EXPECT_EQ(n.type, 'f');
      EXPECT_EQ(n.value, "exe");
      EXPECT_EQ(n.perm, 0755u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), expand(c.wantError));
    }
    EXPECT_EQ(ReadFileOrEmpty(inst + "/duskharbor.pck"), "good");
    EXPECT_EQ(ReadFileOrEmpty(inst + "/install_state.json"), "{}");
    EXPECT_EQ(nodeAt(inst + "/Mine.app/out").value, tmp / "elsewhere");
    EXPECT_TRUE(ListDir(tmp / "elsewhere").empty());
  }
}

TEST(HasZipMagic, ChecksTheFirstFourBytes) {
  TempDir tmp;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"PK\x03", false},
      {std::string("PK\x03\x04", 4), true},
      {std::string("PK\x03\x05rest", 8), false},
      {std::string("PK\x03\x04rest", 8), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = tmp / ("f" + std::to_string(i));
    WriteFileOrDie(path, cases[i].first);
    EXPECT_EQ(hasZipMagic(path), cases[i].second) << "case " << i;
  }
  EXPECT_FALSE(hasZipMagic(tmp / "missing"));
  EXPECT_FALSE(hasZipMagic(tmp.Path()));
}

}  // namespace
}  // namespace dh
