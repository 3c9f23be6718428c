#include "update/install/engine_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/install_tree.h"
#include "support/test_util.h"
#include "support/zip_builder.h"
#include "update/install/zip_extract.h"

namespace dh {
namespace {

using test::ExpectNode;
using test::ExtractFixture;
using test::ListDir;
using test::Node;
using test::NodeAt;
using test::PathExists;
using test::ReadFileOrEmpty;
using test::ReplaceAll;
using test::UnixDir;
using test::UnixFile;
using test::UnixLink;
using test::ZipEntry;

namespace fs = std::filesystem;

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
    auto expand = [&](std::string v) { return ReplaceAll(std::move(v), "@INST@", fx.inst); };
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
    for (const auto& n : c.want) ExpectNode(fx.inst, n, c.label);
    fx.ExpectOutsideUntouched(c.label);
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
    EXPECT_EQ(NodeAt(fx.inst + "/.engine.links").type, 'f');
    EXPECT_EQ(ReadFileOrEmpty(fx.inst + "/.engine.links"), std::string("l\0a\0", 4));
    fx.ExpectOutsideUntouched("planted link");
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
    fx.ExpectOutsideUntouched("too many links");
  }
}

}  // namespace
}  // namespace dh
