// The launcher built with the test release key, run headless against
// releases made by the release tool: only a release signed with that key is
// ever downloaded, installed, launched or swapped in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/release_server.h"
#include "support/test_util.h"

namespace dh {
namespace {

using test::PathExists;
using test::ReadFileOrEmpty;
using test::ReleaseServer;
using test::RunProcess;
using test::TempDir;
using test::WriteFileOrDie;

const std::string kTool = DH_RELEASE_EXE;

class SignedLauncher : public ::testing::Test {
 protected:
  TempDir home;
  ReleaseServer server;
  std::string rel = home / "rel";
  std::string installDir = home / "install";
  std::string launcher = home / "bin/duskharbor-launcher";
  std::string pack = std::string(200000, 'p');
  std::string newBuild = "#!/bin/sh\necho the published launcher\nexit 3\n";

  void SetUp() override {
    WriteFileOrDie(home / "src/duskharbor.pck", pack);
    WriteFileOrDie(home / "src/launcher-build", newBuild, 0755);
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
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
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

TEST_F(SignedLauncher, ABuildWithoutAKeyTakesTheUnsignedRelease) {
  makeRelease({});
  auto r = run(DH_LAUNCHER_EXE, {"--update-only"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(ReadFileOrEmpty(installDir + "/duskharbor.pck"), pack);
  EXPECT_TRUE(server.RequestsFor("/rel/manifest.json.sig").empty());
  EXPECT_FALSE(PathExists(installDir + "/release_record.json"));
}

}  // namespace
}  // namespace dh
