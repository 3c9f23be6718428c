#include "update/installation/file_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace dh {
namespace {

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

}  // namespace
}  // namespace dh
