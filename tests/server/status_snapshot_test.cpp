#include "server/status_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/file_identity.h"
#include "platform/files.h"
#include "support/release_fixture.h"
#include "support/test_util.h"
#include "support/updater_fixture.h"
#include "update/digest/known_digest.h"
#include "update/updater.h"

namespace dh {
namespace {

using test::ManifestParams;
using test::PatternedBytes;
using test::ReadFileOrEmpty;
using test::Sha256Hex;
using test::WriteFileOrDie;

// The check, the status snapshot (which every broadcast sends) and local
// verification against the known-digest record an install leaves.
class KnownDigestsOfAnInstall : public ::testing::Test, protected test::UpdaterWithRelease {
 protected:
  void SetUp() override {
    Release.AddFile("/releases/duskharbor.pck", pack);
    ManifestParams published;
    published.PCKSHA256 = Sha256Hex(pack);
    published.PCKSize = static_cast<long long>(pack.size());
    Publish(published);
    auto state = TheUpdater->ApplyUpdate(Context::Background(), nullptr);
    ASSERT_TRUE(state) << state.error().Message();
  }

  // Makes the record claim `digest` for the pack: a digest read from the
  // record shows as this text, one hashed as the pack's.
  void claim(const std::string& digest) {
    const std::string path = TheUpdater->KnownDigestsPath();
    std::string text = ReadFileOrEmpty(path);
    const size_t at = text.find(Sha256Hex(pack));
    ASSERT_NE(at, std::string::npos) << "the install recorded no digest:\n" << text;
    text.replace(at, digest.size(), digest);
    WriteFileOrDie(path, text);
  }

  std::string checked() {
    auto c = TheUpdater->CheckUpdate(Context::Background());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? (*c)->LocalPCKSHA256 : "";
  }

  const std::string pack = PatternedBytes(3 * 1024 * 1024 + 11, 4);
  const std::string claimed = Sha256Hex("claimed");
};

TEST_F(KnownDigestsOfAnInstall, CheckAndSnapshotTakeTheRecordAndVerificationReadsTheBytes) {
  // The install left the pack's digest in the record; both take it from there.
  claim(claimed);
  EXPECT_EQ(ReadUpdaterStatus(*TheUpdater).LocalPCKSHA256, claimed);
  EXPECT_EQ(checked(), claimed);

  // Verification reads every byte, whatever the record says, and mends it.
  auto v = TheUpdater->VerifyLocalFiles(Context::Background());
  ASSERT_FALSE(v.error);
  EXPECT_TRUE(v.value.Valid);
  EXPECT_EQ(v.value.LocalSHA256, Sha256Hex(pack));
  StatusSnapshot s = ReadUpdaterStatus(*TheUpdater);
  EXPECT_EQ(s.LocalPCKSHA256, Sha256Hex(pack));
  EXPECT_EQ(s.LocalPCKSize, static_cast<int64_t>(pack.size()));
  EXPECT_TRUE(s.PCKExists);
  EXPECT_EQ(checked(), Sha256Hex(pack));
}

TEST_F(KnownDigestsOfAnInstall, APackChangedInPlaceWithItsTimesPutBackIsCaughtEverywhere) {
  const std::string path = TheUpdater->PCKPath();
  struct stat was;
  ASSERT_EQ(::stat(path.c_str(), &was), 0);
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), "?", 1, 4096), 1);
  }
  struct timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const std::string changed = Sha256Hex(ReadFileOrEmpty(path));
  ASSERT_NE(changed, Sha256Hex(pack));

  EXPECT_EQ(ReadUpdaterStatus(*TheUpdater).LocalPCKSHA256, changed);
  auto c = TheUpdater->CheckUpdate(Context::Background());
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->LocalPCKSHA256, changed);
  EXPECT_TRUE((*c)->NeedsPCK);
  auto v = TheUpdater->VerifyLocalFiles(Context::Background());
  EXPECT_FALSE(v.value.Valid);
  EXPECT_EQ(v.value.LocalSHA256, changed);
}

}  // namespace
}  // namespace dh
