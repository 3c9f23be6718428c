/*
 * Checks how an installed pack is judged against an expected SHA-256, and which source supplies
 * that digest: a freshly fetched manifest, one kept from an earlier fetch, the install state file,
 * or none. The fixture tests go through TheUpdater, which holds on to a fetched manifest between
 * calls, so the order of publishing, changing the URL and verifying matters within a test. The
 * last test calls VerifyInstalledPack directly and passes in the cached manifest and the recorder
 * that the updater would otherwise supply.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json_write.h"
#include "base/text.h"
#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_util.h"
#include "support/updater_fixture.h"
#include "update/installation/installation.h"
#include "update/release/manifest.h"
#include "update/updater.h"

namespace dh {
namespace {

using test::ManifestParams;
using test::Sha256Hex;
using test::WriteFileOrDie;

// The tests rely on nothing listening on loopback port 1, so that a fetch fails without leaving
// the machine.
const char* kClosed = "http://127.0.0.1:1/releases/manifest.json";

class VerifyLocalFiles : public ::testing::Test, protected test::UpdaterWithRelease {
 protected:
  // Its 13 bytes appear as a literal pck_size in the expected JSON below, so changing the text
  // means changing that number too.
  const std::string pack = "pack contents";

  // The default platform is the one these tests expect the updater to look up; another value gives
  // a manifest that downloads well but has no usable entry.
  void publish(const std::string& digest, const std::string& platform = "darwin_arm64") {
    ManifestParams published;
    published.Platform = platform;
    published.PCKSHA256 = digest;
    published.Executable = "Game.app/Contents/MacOS/Game";
    Publish(published);
    SetManifestURL(ManifestURL());
  }
  VerifyOutcome verify() { return TheUpdater->VerifyLocalFiles(Context::Background()); }
};

TEST_F(VerifyLocalFiles, FreshManifestAndIntactPack) {
  WriteFileOrDie(TheUpdater->PCKPath(), pack);
  publish(Sha256Hex(pack));
  auto out = verify();
  ASSERT_FALSE(out.error);
  const VerifyResult& r = out.value;
  EXPECT_TRUE(r.Valid);
  EXPECT_TRUE(r.PCKExists);
  EXPECT_EQ(r.Source, "manifest");
  EXPECT_EQ(r.LocalSHA256, Sha256Hex(pack));
  EXPECT_EQ(r.PCKSize, static_cast<int64_t>(pack.size()));
  EXPECT_EQ(r.ExecutablePath, InstallDir + "/Game.app/Contents/MacOS/Game");
  EXPECT_FALSE(r.ExecutableExists);  // absent engine alone does not invalidate
  JsonWriter w(false);
  WriteVerifyResultJson(w, r);
  // Comparing the whole string pins the key order, and also that a successful result carries no
  // error key.
  EXPECT_EQ(w.str(), "{\"valid\":true,\"pck_exists\":true,\"local_sha256\":\"" + Sha256Hex(pack) +
                         "\",\"expected_sha256\":\"" + Sha256Hex(pack) +
                         "\",\"pck_size\":13,\"executable_exists\":false,\"executable_path\":\"" +
                         (InstallDir + "/Game.app/Contents/MacOS/Game") +
                         "\",\"source\":\"manifest\"}");
  // The next step depends on this: without a stored manifest the closed URL would leave no digest
  // to compare with.
  ASSERT_TRUE(TheUpdater->LastManifest());

  // The server goes away: the manifest fetched earlier still serves.
  SetManifestURL(kClosed);
  out = verify();
  EXPECT_EQ(out.value.Source, "cached_manifest");
  EXPECT_TRUE(out.value.Valid);
}

TEST_F(VerifyLocalFiles, FallsBackToInstallStateThenNothing) {
  SetManifestURL(kClosed);
  WriteFileOrDie(TheUpdater->PCKPath(), pack);
  // No manifest was ever fetched and no state file is written yet, so the pack is present but
  // nothing says what it should hash to, and it counts as not valid.
  auto out = verify();
  EXPECT_EQ(out.value.Source, "local_state");
  EXPECT_EQ(out.value.ExpectedSHA256, "");
  EXPECT_FALSE(out.value.Valid);
  EXPECT_EQ(out.value.Error, "no expected SHA-256 available (configure manifest URL)");

  // The state file holds the digest in upper case while the result is expected in lower case, so a
  // digest's letter case must not cause a mismatch.
  std::string upper = ToUpperASCII(Sha256Hex(pack));
  WriteFileOrDie(TheUpdater->InstallStatePath(),
                 "{\"pck_sha256\":\"" + upper + "\",\"executable\":\"Bin/game\"}");
  out = verify();
  EXPECT_EQ(out.value.Source, "install_state");
  EXPECT_EQ(out.value.ExpectedSHA256, Sha256Hex(pack));
  EXPECT_EQ(out.value.ExecutablePath, InstallDir + "/Bin/game");
  EXPECT_TRUE(out.value.Valid);
}

TEST_F(VerifyLocalFiles, ManifestWithoutPlatformIsCachedButNotUsed) {
  WriteFileOrDie(TheUpdater->PCKPath(), pack);
  WriteFileOrDie(TheUpdater->InstallStatePath(), "{\"pck_sha256\":\"" + Sha256Hex(pack) + "\"}");
  // The manifest's digest is wrong for this pack and the state file's is right, so a valid result
  // proves that the foreign platform's entry was passed over.
  publish(Sha256Hex("other"), "windows_amd64");
  auto out = verify();
  EXPECT_EQ(out.value.Source, "install_state");
  EXPECT_TRUE(out.value.Valid);
  ASSERT_TRUE(TheUpdater->LastManifest());
  EXPECT_EQ(TheUpdater->LastManifest()->Platforms.count("windows_amd64"), 1u);
}

TEST_F(VerifyLocalFiles, MissingChangedAndUnreadablePack) {
  publish(Sha256Hex(pack));
  // No pack has been written yet. A missing pack is an ordinary result with its own message, not a
  // failure of the call.
  auto out = verify();
  ASSERT_FALSE(out.error);
  EXPECT_FALSE(out.value.PCKExists);
  EXPECT_FALSE(out.value.Valid);
  EXPECT_EQ(out.value.LocalSHA256, "");
  EXPECT_EQ(out.value.PCKSize, 0);
  EXPECT_EQ(out.value.Error, "duskharbor.pck not found in install directory");

  // Only the first letter's case differs, so the size is still 13 and the digest alone reveals the
  // change. The message shows the first 12 hex digits of each.
  WriteFileOrDie(TheUpdater->PCKPath(), "Pack contents");
  out = verify();
  EXPECT_FALSE(out.value.Valid);
  EXPECT_EQ(out.value.Error, "SHA-256 mismatch: local " + Sha256Hex("Pack contents").substr(0, 12) +
                                 " != expected " + Sha256Hex(pack).substr(0, 12));

  ::unlink(TheUpdater->PCKPath().c_str());
  // A directory at the pack's path exists but cannot be read as a file, even by root. Unlike a
  // missing pack this sets out.error, and the result repeats its message.
  ASSERT_EQ(::mkdir(TheUpdater->PCKPath().c_str(), 0755), 0);
  out = verify();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.value.Error, out.error->Message());
  EXPECT_EQ(out.value.Source, "manifest");
  EXPECT_FALSE(out.value.Valid);
}

// Verification alone, without an Updater: the manifest it is handed stands
// in when none is fetched, and only a fetched one goes to the recorder.
TEST(VerifyInstalledPack, TakesTheGivenManifestWhenNoneIsFetched) {
  // A proxy set in the environment could otherwise intercept requests meant for the local server.
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(n);
  test::TempDir dir;
  test::ReleaseServer release;
  const std::string pack = "pack contents";
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex(pack);
  const std::string document = test::ManifestJSON(published);
  release.AddFile("/releases/manifest.json", document);
  // Parsed from the very document the server offers, so both routes expect the same digest and
  // differ only in the reported source and the recorder count.
  auto cached = ParseManifest(document, release.URL("/releases/manifest.json"));
  ASSERT_TRUE(cached) << cached.error().Message();
  auto client = NewHttpClient();

  struct Case {
    const char* name;
    std::string manifestURL;
    bool given;  // the cached manifest is handed in
    const char* wantSource;
    bool wantValid;
    size_t wantRecorded;
  } cases[] = {
      {"fetched", release.URL("/releases/manifest.json"), false, "manifest", true, 1},
      {"no URL, given", "", true, "cached_manifest", true, 0},
      {"fetch fails, given", kClosed, true, "cached_manifest", true, 0},
      {"fetch fails, none given", kClosed, false, "local_state", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Installation inst = test::BareInstallation(dir / "install", c.manifestURL);
    WriteFileOrDie(inst.PCKPath(), pack);
    size_t recorded = 0;
    // The client stays owned by this test, and the recorder captures the counter by reference, so
    // both must outlive the call.
    VerifyOutcome out = VerifyInstalledPack(
        Context::Background(), inst,
        VerifyOptions{
            .Client = client.get(),
            .Cached = c.given ? *cached : nullptr,
            .RecordManifest = [&recorded](std::shared_ptr<const Manifest>) { ++recorded; }});
    // Even the last case, with no expected digest, is no error, and the local hash is still
    // reported.
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.value.Source, c.wantSource);
    EXPECT_EQ(out.value.Valid, c.wantValid);
    EXPECT_EQ(out.value.LocalSHA256, Sha256Hex(pack));
    EXPECT_EQ(recorded, c.wantRecorded);
  }
}

}  // namespace
}  // namespace dh
