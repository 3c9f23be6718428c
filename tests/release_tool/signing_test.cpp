// The publisher's signing commands: keygen, public-key, sign and
// manifest --sign, checked against openssl as a peer implementation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/openssl_peer.h"
#include "support/test_util.h"

namespace dh {
namespace {

using test::OpenSSL;
using test::OpenSSLPublicHex;
using test::OpenSSLVerifies;
using test::PathExists;
using test::ReadFileOrEmpty;
using test::RunProcess;
using test::TempDir;
using test::WriteFileOrDie;

// The build passes the tool's path in, so these tests run the built program as a separate process
// and judge it by exit status, output and files alone.
const std::string kTool = DH_RELEASE_EXE;

// Takes the arguments by value because it puts the program's own path in front of them before
// running the process.
test::ProcessOutput tool(std::vector<std::string> args) {
  args.insert(args.begin(), kTool);
  return RunProcess(args);
}

unsigned modeOf(const std::string& path) {
  // Zeroed first: if stat fails the mode stays 0, and a comparison with 0600 or 0644 fails instead
  // of reading an uninitialised value.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file-type bits and keeps the permissions with setuid, setgid and sticky. A regular
  // file of mode 0100600 gives 0600.
  return st.st_mode & 07777;
}

TEST(ReleaseKeygen, WritesAPrivateKeyOnlyItsOwnerCanReadAndPrintsThePublicKey) {
  TempDir tmp;
  const std::string key = tmp / "release.key";
  auto run = tool({"keygen", "--out", key});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(modeOf(key), 0600u);
  const std::string hex = OpenSSLPublicHex(tmp, key);
  // 32 key bytes make 64 hex digits. This must stop the test: with an empty string the search in
  // standard error below would match the bare flag.
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(run.Out, hex + "\n");
  // Standard output holds the key and nothing else, so it can be captured as it is; the build flag
  // that carries the key goes to standard error.
  EXPECT_NE(run.Err.find("-DDUSKHARBOR_RELEASE_PUBLIC_KEY=" + hex), std::string::npos) << run.Err;

  auto pub = tool({"public-key", "--key", key});
  EXPECT_EQ(pub.ExitCode, 0) << pub.Err;
  EXPECT_EQ(pub.Out, hex + "\n");

  // An existing key is never replaced.
  const std::string before = ReadFileOrEmpty(key);
  auto again = tool({"keygen", "--out", key});
  EXPECT_EQ(again.ExitCode, 1);
  EXPECT_NE(again.Err.find("already exists"), std::string::npos) << again.Err;
  EXPECT_EQ(ReadFileOrEmpty(key), before);
  EXPECT_EQ(test::ListDir(tmp.Path()),
            (std::vector<std::string>{"pub.der", "release.key"}));  // no temporary left
}

TEST(ReleaseSign, WritesASignatureThatOpenSSLVerifies) {
  TempDir tmp;
  WriteFileOrDie(tmp / "game.pck", "pack bytes");
  auto made = tool({"manifest", "--out", tmp / "rel/manifest.json", "--version", "1.0.0", "--pck",
                    tmp / "game.pck"});
  ASSERT_EQ(made.ExitCode, 0) << made.Err;

  // A key made by openssl signs as well as one made by keygen.
  ASSERT_EQ(OpenSSL({"genpkey", "-algorithm", "ed25519", "-out", tmp / "ossl.key"}).ExitCode, 0);
  // The second pass finds the first pass's .sig in place and must replace it. A signature left
  // from the first key would not verify against the second.
  for (const std::string& key : {std::string(DH_TEST_RELEASE_KEY_FILE), tmp / "ossl.key"}) {
    SCOPED_TRACE(key);
    auto run = tool({"sign", "--key", key, tmp / "rel/manifest.json"});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out, "wrote " + tmp / "rel/manifest.json.sig" + " (public key " +
                           OpenSSLPublicHex(tmp, key) + ")\n");
    EXPECT_EQ(modeOf(tmp / "rel/manifest.json.sig"), 0644u);
    EXPECT_TRUE(
        OpenSSLVerifies(tmp, key, tmp / "rel/manifest.json", tmp / "rel/manifest.json.sig"));
  }
}

TEST(ReleaseSign, RefusesWhatALauncherWouldRefuse) {
  TempDir tmp;
  const std::string key = DH_TEST_RELEASE_KEY_FILE;
  // Passes the manifest checks, so each variant below has one thing wrong with it. 64 times 'a'
  // merely has the shape of a SHA-256 digest.
  const std::string valid =
      "{\"schema_version\":1,\"version\":\"1\",\"published_at\":\"2026-04-01T12:00:00Z\","
      "\"platforms\":{\"darwin_arm64\":{\"pck_url\":\"p\",\"pck_sha256\":\"" +
      std::string(64, 'a') + "\"}}}";
  std::string noTime = valid;
  // The timestamp is 20 characters long: ten for the date, T, eight for the time, and Z.
  noTime.replace(noTime.find("2026-04-01T12:00:00Z"), 20, "last Tuesday");
  WriteFileOrDie(tmp / "valid.json", valid);
  WriteFileOrDie(tmp / "no-time.json", noTime);
  WriteFileOrDie(tmp / "invalid.json", "{\"schema_version\":2}");
  // Trailing spaces keep the JSON valid, so size is the only reason to refuse it: 2097152 spaces
  // plus the manifest itself is over the limit.
  WriteFileOrDie(tmp / "huge.json", valid + std::string(2 * 1024 * 1024, ' '));
  WriteFileOrDie(tmp / "not-a-key.pem", "hello");

  // Status 2 stands for a command line that is wrong in itself, status 1 for a well-formed command
  // that fails on its files.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // part of standard error
  } cases[] = {
      {"no --key", {"sign", tmp / "valid.json"}, 2, "sign: --key is required"},
      {"no manifest", {"sign", "--key", key}, 2, "sign: name exactly one manifest file"},
      {"two manifests",
       {"sign", "--key", key, tmp / "valid.json", tmp / "valid.json"},
       2,
       "sign: name exactly one manifest file"},
      {"missing key file",
       {"sign", "--key", tmp / "none.pem", tmp / "valid.json"},
       1,
       "key " + tmp / "none.pem"},
      {"not a key",
       {"sign", "--key", tmp / "not-a-key.pem", tmp / "valid.json"},
       1,
       "read private key"},
      {"published_at not RFC 3339",
       {"sign", "--key", key, tmp / "no-time.json"},
       1,
       "published_at must be an RFC 3339 date and time"},
      {"invalid manifest",
       {"sign", "--key", key, tmp / "invalid.json"},
       1,
       "manifest is invalid: unsupported manifest schema_version 2"},
      {"larger than a launcher reads",
       {"sign", "--key", key, tmp / "huge.json"},
       1,
       "manifest is larger than the 2097152 bytes a launcher reads"},
      {"missing manifest", {"sign", "--key", key, tmp / "none.json"}, 1, tmp / "none.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = tool(c.args);
    EXPECT_EQ(run.ExitCode, c.status) << run.Err;
    EXPECT_NE(run.Err.find(c.err), std::string::npos) << run.Err;
  }
  // Each refused manifest is looked at for a signature beside it, including the one that does not
  // exist.
  for (const char* name : {"valid", "no-time", "invalid", "huge", "none"}) {
    EXPECT_FALSE(PathExists(tmp / (std::string(name) + ".json.sig"))) << name;
  }
}

TEST(ReleaseManifestSign, WritesTheManifestAndItsSignatureInOneStep) {
  TempDir tmp;
  WriteFileOrDie(tmp / "game.pck", "pack bytes");
  const std::string key = DH_TEST_RELEASE_KEY_FILE;
  auto run = tool({"manifest", "--out", tmp / "rel/manifest.json", "--version", "1.0.0", "--pck",
                   tmp / "game.pck", "--sign", key});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Out.find("wrote " + tmp / "rel/manifest.json.sig\n"), std::string::npos) << run.Out;
  EXPECT_TRUE(OpenSSLVerifies(tmp, key, tmp / "rel/manifest.json", tmp / "rel/manifest.json.sig"));
  // The default publication time is now, in RFC 3339 form.
  EXPECT_NE(ReadFileOrEmpty(tmp / "rel/manifest.json").find("\"published_at\": \"20"),
            std::string::npos);

  // A run that cannot sign writes nothing at all.
  WriteFileOrDie(tmp / "not-a-key.pem", "hello");
  // A key that cannot be used is a failure (1); a blank --sign or a date in free text is a usage
  // error (2).
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int status;
  } cases[] = {
      {"unreadable key", {"--sign", tmp / "not-a-key.pem"}, 1},
      {"missing key", {"--sign", tmp / "none.pem"}, 1},
      {"empty --sign", {"--sign", " "}, 2},
      {"free-text publication time", {"--sign", key, "--published-at", "spring"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output goes to a directory that does not exist yet, so the check below also notices a
    // run that created the directory and then failed.
    std::vector<std::string> args = {"manifest",      "--out", tmp / "other/manifest.json",
                                     "--version",     "1.0.0", "--pck",
                                     tmp / "game.pck"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = tool(args);
    EXPECT_EQ(r.ExitCode, c.status) << r.Err;
    EXPECT_FALSE(PathExists(tmp / "other")) << r.Err;
  }
}

}  // namespace
}  // namespace dh
