// The launcher built with the test release key, run headless against
// releases made by the release tool: only a release signed with that key is
// ever downloaded, installed, launched or swapped in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/release_server.h"
#include "support/test_util.h"
#include "update/release/release_signature.h"

namespace dh {
namespace {

using test::PathExists;
using test::ReadFileOrEmpty;
using test::ReleaseServer;
using test::RunProcess;
using test::TempDir;
using test::WriteFileOrDie;

const std::string kTool = DH_RELEASE_EXE;

// Every test has its own HOME, server, release and install directory. makeRelease has to come
// before run, because it fills /rel/ on the server, where run points the launcher.
class SignedLauncher : public ::testing::Test {
 protected:
  TempDir home;
  ReleaseServer server;
  std::string rel = home / "rel";
  std::string installDir = home / "install";
  std::string launcher = home / "bin/duskharbor-launcher";
  std::string pack = std::string(200000, 'p');
  // Recognisable if it were ever swapped in and started: it prints its own line and exits with 3,
  // a status no test here expects.
  std::string newBuild = "#!/bin/sh\necho the published launcher\nexit 3\n";

  void SetUp() override {
    WriteFileOrDie(home / "src/duskharbor.pck", pack);
    WriteFileOrDie(home / "src/launcher-build", newBuild, 0755);
    // A copy is run because a self-update replaces the running executable; the built one stays
    // untouched, and its directory holds nothing else.
    WriteFileOrDie(launcher, ReadFileOrEmpty(DH_LAUNCHER_SIGNED_EXE), 0755);
  }

  // Makes the release with the release tool (extra: e.g. {"--sign", key})
  // and serves every file of it.
  void makeRelease(std::vector<std::string> extra, bool withLauncher = false) {
    std::vector<std::string> argv = {kTool,       "manifest", "--out", rel + "/manifest.json",
                                     "--version", "1.0.0",    "--pck", home / "src/duskharbor.pck"};
    if (withLauncher) {
      argv.insert(argv.end(),
                  {"--launcher", home / "src/launcher-build", "--launcher-version", "0.2.0"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = RunProcess(argv);
    // A fatal assertion leaves only this function, not the test that called it, and needs the void
    // return type.
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // Serving whatever the tool wrote means that the signature is there exactly when the tool made
    // one.
    for (const auto& name : test::ListDir(rel)) {
      server.AddDiskFile("/rel/" + name, rel + "/" + name);
    }
  }
  test::ProcessOutput run(const std::string& exe, std::vector<std::string> args) {
    std::vector<std::string> argv = {exe, "--dir", installDir, "--manifest",
                                     server.URL("/rel/manifest.json")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {"HOME=" + home.Path()}, home.Path(), 60);
  }
};

TEST_F(SignedLauncher, InstallsAReleaseSignedWithItsKey) {
  makeRelease({"--sign", DH_TEST_RELEASE_KEY_FILE});
  auto r = run(launcher, {"--update-only"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(ReadFileOrEmpty(installDir + "/duskharbor.pck"), pack);
  EXPECT_TRUE(PathExists(installDir + "/release_record.json"));
  // However often the manifest is fetched, its signature must be requested just as often.
  EXPECT_EQ(server.RequestsFor("/rel/manifest.json.sig").size(),
            server.RequestsFor("/rel/manifest.json").size());
}

TEST_F(SignedLauncher, RefusesUnsignedAndForeignReleasesBeforeAnyDownload) {
  auto keygen = RunProcess({kTool, "keygen", "--out", home / "other.key"});
  ASSERT_EQ(keygen.ExitCode, 0) << keygen.Err;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string why;  // part of the error
  } cases[] = {
      {"unsigned", {}, "fetch manifest: signature: HTTP 404 404 Not Found for "},
      {"signed with another key",
       {"--sign", home / "other.key"},
       "fetch manifest: signature: does not verify with the root key (no release key certificate "
       "came with it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((rel + "/manifest.json.sig").c_str());
    makeRelease(c.extra, /*withLauncher=*/true);
    const std::string before = ReadFileOrEmpty(launcher);
    auto r = run(launcher, {"--cli"});
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    EXPECT_NE(r.Err.find(c.why), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out.find("launcher update available"), std::string::npos) << r.Out;
    EXPECT_EQ(ReadFileOrEmpty(launcher), before);
    EXPECT_EQ(test::ListDir(home / "bin"), std::vector<std::string>{"duskharbor-launcher"});
    EXPECT_FALSE(PathExists(installDir + "/duskharbor.pck"));
  }
  EXPECT_TRUE(server.RequestsFor("/rel/duskharbor.pck").empty());
  EXPECT_TRUE(server.RequestsFor("/rel/launcher-build").empty());
}

// A build without a key takes what it is served as before: it never asks for
// the files beside the manifest and never reads "expires".
TEST_F(SignedLauncher, ABuildWithoutAKeyTakesTheUnsignedRelease) {
  makeRelease({"--published-at", "2025-01-01T00:00:00Z", "--expires", "2025-02-01T00:00:00Z"});
  auto r = run(DH_LAUNCHER_EXE, {"--update-only"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(ReadFileOrEmpty(installDir + "/duskharbor.pck"), pack);
  for (const char* beside : {".sig", ".revoked", ".root-2"}) {
    EXPECT_TRUE(server.RequestsFor("/rel/manifest.json" + std::string(beside)).empty()) << beside;
  }
  EXPECT_FALSE(PathExists(installDir + "/release_record.json"));
}

// A manifest past its "expires" is refused before any download; the tool
// will not sign one, so the test signs it itself.
TEST_F(SignedLauncher, RefusesAnExpiredReleaseBeforeAnyDownload) {
  const std::vector<std::string> expired = {"--published-at", "2025-01-01T00:00:00Z", "--expires",
                                            "2025-02-01T00:00:00Z"};
  std::vector<std::string> signedExpired = expired;
  signedExpired.insert(signedExpired.end(), {"--sign", DH_TEST_RELEASE_KEY_FILE});
  std::vector<std::string> argv = {kTool,       "manifest", "--out", home / "other/manifest.json",
                                   "--version", "1.0.0",    "--pck", home / "src/duskharbor.pck"};
  argv.insert(argv.end(), signedExpired.begin(), signedExpired.end());
  auto refused = RunProcess(argv);
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_NE(refused.Err.find("the manifest expired at 2025-02-01T00:00:00Z"), std::string::npos)
      << refused.Err;
  EXPECT_FALSE(PathExists(home / "other/manifest.json"));

  makeRelease(expired);
  auto sig = SignRelease(ReadFileOrEmpty(DH_TEST_RELEASE_KEY_FILE),
                         ReadFileOrEmpty(rel + "/manifest.json"));
  ASSERT_TRUE(sig) << sig.error().Message();
  server.AddFile("/rel/manifest.json.sig", *sig);
  auto r = run(launcher, {"--update-only"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  EXPECT_NE(r.Err.find("fetch manifest: manifest expired at 2025-02-01T00:00:00Z; the release "
                       "host may be serving a stale release"),
            std::string::npos)
      << r.Err;
  EXPECT_TRUE(server.RequestsFor("/rel/duskharbor.pck").empty());
  EXPECT_FALSE(PathExists(installDir + "/duskharbor.pck"));
}

// The publisher's key ceremony through the tool: a release key certified by
// the root signs releases; revoking it refuses them; the root is handed over
// to a new one, which the launcher follows and never leaves again.
TEST_F(SignedLauncher, FollowsTheToolsCertificatesRevocationsAndRootRotation) {
  const std::string root = DH_TEST_RELEASE_KEY_FILE;
  const std::string key = home / "release.key";
  const std::string newRoot = home / "root-2.key";
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    auto r = RunProcess(args);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    return r;
  };
  tool({"keygen", "--out", key});
  tool({"keygen", "--out", newRoot});
  tool({"certify", "--root", root, "--key", key, "--serial", "7", "--until", "30d", "--out",
        home / "release.cert"});

  // Certified: installs. The tool warns about a signed manifest without expiry.
  auto made = RunProcess({kTool, "manifest", "--out", rel + "/manifest.json", "--version", "1.0.0",
                          "--pck", home / "src/duskharbor.pck", "--sign", key, "--cert",
                          home / "release.cert", "--published-at", "2026-04-01T00:00:00Z"});
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
  EXPECT_NE(made.Err.find("warning: the signed manifest has no \"expires\""), std::string::npos)
      << made.Err;
  for (const auto& name : test::ListDir(rel)) server.AddDiskFile("/rel/" + name, rel + "/" + name);
  auto first = run(launcher, {"--update-only"});
  ASSERT_EQ(first.ExitCode, 0) << first.Out << first.Err;
  EXPECT_EQ(ReadFileOrEmpty(installDir + "/duskharbor.pck"), pack);

  // Revoked: the next release signed with it is refused, even once the list
  // is no longer served.
  tool({"revoke", "--root", root, "--serial", "7", "--number", "1", "--out",
        rel + "/manifest.json.revoked"});
  makeRelease({"--sign", key, "--cert", home / "release.cert", "--expires", "3650d",
               "--published-at", "2026-04-02T00:00:00Z"});
  for (bool listServed : {true, false}) {
    SCOPED_TRACE(listServed ? "list served" : "list gone");
    if (!listServed) server.SetBehavior("/rel/manifest.json.revoked", test::Behavior::Status(404));
    auto r = run(launcher, {"--update-only"});
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    EXPECT_NE(r.Err.find("fetch manifest: signature: release key (certificate serial 7) is "
                         "revoked by revocation list 1"),
              std::string::npos)
        << r.Err;
  }

  // Rotated: the new root signs; its list replaces the old root's.
  tool({"rotate-root", "--root", root, "--new-root", newRoot, "--out",
        rel + "/manifest.json.root-2"});
  tool({"revoke", "--root", newRoot, "--serial", "7", "--out", rel + "/manifest.json.revoked"});
  server.SetBehavior("/rel/manifest.json.revoked", {});
  makeRelease({"--sign", newRoot, "--expires", "3650d", "--published-at", "2026-04-03T00:00:00Z"});
  auto rotated = run(launcher, {"--update-only"});
  ASSERT_EQ(rotated.ExitCode, 0) << rotated.Out << rotated.Err;
  EXPECT_NE(ReadFileOrEmpty(installDir + "/release_record.json").find("\"root_number\": 2"),
            std::string::npos);

  // The statement gone, the old root's newer release is still refused.
  server.SetBehavior("/rel/manifest.json.root-2", test::Behavior::Status(404));
  makeRelease({"--sign", root, "--expires", "3650d", "--published-at", "2026-04-04T00:00:00Z"});
  auto old = run(launcher, {"--update-only"});
  EXPECT_EQ(old.ExitCode, 1) << old.Out << old.Err;
  EXPECT_NE(old.Err.find("fetch manifest: signature: does not verify with the root key"),
            std::string::npos)
      << old.Err;
}

}  // namespace
}  // namespace dh
