#include "update/install/engine_leftovers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/install_tree.h"
#include "support/test_util.h"
#include "support/zip_builder.h"
#include "update/install/zip_extract.h"

namespace dh {
namespace {

using test::ExpectNode;
using test::ExtractFixture;
using test::Node;
using test::ReadFileOrEmpty;
using test::Snapshot;
using test::UnixDir;
using test::UnixFile;
using test::UnixLink;
using test::WriteFileOrDie;

namespace fs = std::filesystem;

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
    for (const auto& [path, node] : Snapshot(fx.inst)) out.push_back(path);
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
    ExpectNode(fx.inst, n, "after the clean-up");
  }
  fx.ExpectOutsideUntouched("after the clean-up");
}

}  // namespace
}  // namespace dh
