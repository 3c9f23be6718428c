// Behaviour of a build that has no built-in manifest URL.
#include "update/updater.h"

#include <gtest/gtest.h>

#include "base/build_info.h"
#include "support/test_util.h"
#include "update/installation/install_state.h"
#include "update/operations/verify.h"

namespace dh {
namespace {

TEST(NoManifestURL, FetchCheckAndUpdateFailAtOnce) {
  ASSERT_TRUE(defaultManifestURL.empty());
  test::TempDir dir;
  auto u = Updater::NewUpdater("", dir / "install");
  ASSERT_EQ(u->Config().ManifestURL, "");

  auto m = u->FetchManifest(Context::Background());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "manifest URL is not configured");

  std::vector<Progress> reports;
  auto state = u->ApplyUpdate(Context::Background(), [&](Progress p) { reports.push_back(p); });
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Message(), "manifest URL is not configured");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Stage, "checking");
  EXPECT_EQ(reports[1], (Progress{"error", "", 0, 0, 0, 0, "manifest URL is not configured"}));
  EXPECT_FALSE(test::PathExists(dir / "install"));  // no install directory step
  EXPECT_EQ(u->LastCheck(), nullptr);
}

TEST(NoManifestURL, VerifyFallsBackWithoutFetching) {
  test::TempDir dir;
  auto u = Updater::NewUpdater("", dir.Path());
  test::WriteFileOrDie(u->PCKPath(), "pack");
  auto out = u->VerifyLocalFiles(Context::Background());
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.value.Source, "local_state");
  EXPECT_EQ(out.value.ExpectedSHA256, "");
  EXPECT_EQ(out.value.Error, "no expected SHA-256 available (configure manifest URL)");
}

}  // namespace
}  // namespace dh
