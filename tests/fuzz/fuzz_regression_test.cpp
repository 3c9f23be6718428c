// Replays every kept input of the fuzz targets (fuzz/<target>/corpus and
// fuzz/<target>/regressions, where each crash a fuzzer found is kept) through
// the same checks, so the ordinary build keeps them fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checks.h"
#include "support/test_util.h"

namespace dh {
namespace {

namespace fs = std::filesystem;

TEST(FuzzRegressions, KeptInputsPassTheirChecks) {
  struct Target {
    std::string name;
    std::string (*check)(std::string_view);
  };
  const std::vector<Target> targets = {
      {"manifest", &fuzz::CheckManifest},          {"config", &fuzz::CheckConfig},
      {"install_state", &fuzz::CheckInstallState}, {"options", &fuzz::CheckOptions},
      {"zip_extract", &fuzz::CheckZipExtract},     {"block_index", &fuzz::CheckBlockIndex},
      {"release_trust", &fuzz::CheckReleaseTrust},
  };
  for (const auto& t : targets) {
    int inputs = 0;
    for (const char* kind : {"corpus", "regressions"}) {
      const fs::path dir = fs::path(DH_SOURCE_DIR) / "fuzz" / t.name / kind;
      ASSERT_TRUE(fs::is_directory(dir)) << dir;
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string file = e.path().filename().string();
        if (file.front() == '.' || !e.is_regular_file()) continue;
        SCOPED_TRACE(t.name + "/" + kind + "/" + file);
        ++inputs;
        EXPECT_EQ(t.check(test::ReadFileOrEmpty(e.path().string())), "");
      }
    }
    EXPECT_GT(inputs, 0) << t.name << " has no kept inputs";
  }
}

}  // namespace
}  // namespace dh
