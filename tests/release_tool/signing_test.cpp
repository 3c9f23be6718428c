// The publisher's signing commands: keygen, public-key, sign, manifest --sign
// and the root key's certify, revoke and rotate-root, checked against openssl
// as a peer implementation and against what launchers read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/openssl_peer.h"
#include "support/test_util.h"
#include "update/release/release_signature.h"
#include "update/release/release_trust.h"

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

// The tests run the release tool as a child process and judge it from outside: by its exit status,
// its output and the files it leaves in the test's own temporary directory. What it writes is read
// back through openssl or through the parsers and verifiers of the update library.
// DH_TEST_RELEASE_KEY_FILE is a release key in some tests and the root key in others, and is only
// read. In the refusal tables status 2 goes with a command line that is turned down, such as a
// missing --key, and 1 with a key or file that will not do.
const std::string kTool = DH_RELEASE_EXE;

test::ProcessOutput tool(std::vector<std::string> args) {
  args.insert(args.begin(), kTool);
  return RunProcess(args);
}

// "manifest --out OUT --version 1.0.0 --pck PCK" with the given options after.
test::ProcessOutput manifestCommand(const std::string& out, const std::string& pck,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"manifest", "--out", out, "--version", "1.0.0", "--pck", pck};
  args.insert(args.end(), extra.begin(), extra.end());
  return tool(args);
}

// The permission bits of a file without its type: a regular file's 0100600 becomes 0600. st starts
// zeroed so that a path stat cannot read gives 0, which matches none of the modes expected here.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ReleaseKeygen, WritesAPrivateKeyOnlyItsOwnerCanReadAndPrintsThePublicKey) {
  TempDir tmp;
  const std::string key = tmp / "release.key";
  auto run = tool({"keygen", "--out", key});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(modeOf(key), 0600u);
  // openssl derives the public half from the private key file by itself, so the tool's output is
  // held against a second opinion. An Ed25519 public key has 32 bytes, hence 64 hex digits.
  const std::string hex = OpenSSLPublicHex(tmp, key);
  ASSERT_EQ(hex.size(), 64u);
  // Standard output carries the key and a newline and nothing else, so a script can capture it;
  // the build option goes to standard error.
  EXPECT_EQ(run.Out, hex + "\n");
  EXPECT_NE(run.Err.find("-DDUSKHARBOR_RELEASE_PUBLIC_KEY=" + hex), std::string::npos) << run.Err;

  auto pub = tool({"public-key", "--key", key});
  EXPECT_EQ(pub.ExitCode, 0) << pub.Err;
  EXPECT_EQ(pub.Out, hex + "\n");

  // An existing key is never replaced.
  const std::string before = ReadFileOrEmpty(key);
  // The file must not be truncated on the way to the refusal, since a lost private key cannot be
  // rebuilt from its public half.
  auto again = tool({"keygen", "--out", key});
  EXPECT_EQ(again.ExitCode, 1);
  EXPECT_NE(again.Err.find("already exists"), std::string::npos) << again.Err;
  EXPECT_EQ(ReadFileOrEmpty(key), before);
  // pub.der comes from OpenSSLPublicHex, which works in the same directory. The full listing is
  // compared, so a leftover under whatever name would show.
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
  // Both rounds sign the same manifest, so the second also shows that sign replaces an earlier
  // signature, where keygen refuses to replace a key. The std::string around the macro gives both
  // elements one type, without which the list's type could not be deduced.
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
  const std::string valid =
      "{\"schema_version\":1,\"version\":\"1\",\"published_at\":\"2026-04-01T12:00:00Z\","
      "\"platforms\":{\"darwin_arm64\":{\"pck_url\":\"p\",\"pck_sha256\":\"" +
      std::string(64, 'a') + "\"}}}";
  std::string noTime = valid;
  // The timestamp is 20 characters long, so exactly that is taken out and the JSON stays well
  // formed: only the meaning of the field is wrong.
  noTime.replace(noTime.find("2026-04-01T12:00:00Z"), 20, "last Tuesday");
  WriteFileOrDie(tmp / "valid.json", valid);
  WriteFileOrDie(tmp / "no-time.json", noTime);
  WriteFileOrDie(tmp / "invalid.json", "{\"schema_version\":2}");
  // Trailing spaces keep the JSON valid, so size alone is at fault: the padding is 2 * 1024 * 1024
  // = 2097152 bytes, and the manifest in front of it takes the file past the limit.
  WriteFileOrDie(tmp / "huge.json", valid + std::string(2 * 1024 * 1024, ' '));
  WriteFileOrDie(tmp / "not-a-key.pem", "hello");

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
  // Looked at once after the loop, since the rows share tmp and a signature written by an earlier
  // row would still be there. valid is in the list because the command-line rows name it.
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
  // The row called empty passes a single space, which has to be treated like no value: status 2,
  // where a key file that cannot be read gives 1.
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
    // Nothing else creates the directory other. Its absence shows that the key and the publication
    // time are checked before the output path is touched, so no unsigned manifest is left behind.
    auto r = manifestCommand(tmp / "other/manifest.json", tmp / "game.pck", c.extra);
    EXPECT_EQ(r.ExitCode, c.status) << r.Err;
    EXPECT_FALSE(PathExists(tmp / "other")) << r.Err;
  }
}

// Seconds since the epoch, rounded down. A certificate made at 100.9 s may carry 100, and a time
// taken just before it must not be larger; rounding up to 101 would break that comparison.
int64_t nowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The key in the raw form that parsed statements hold, not the hex the commands print. A file that
// yields no key gives an empty string, which then shows as a mismatch.
std::string rawPublic(const std::string& pemFile) {
  return ReleasePublicKey(ReadFileOrEmpty(pemFile)).value_or("");
}

// The statement a command wrote, read back.
std::string statementBytes(const std::string& path) {
  auto b = DecodeStatementText(ReadFileOrEmpty(path));
  EXPECT_TRUE(b) << path << ": " << b.error().Message();
  return b.value_or("");
}

TEST(ReleaseRootCommands, CertifyRevokeAndRotateWriteWhatLaunchersRead) {
  TempDir tmp;
  const std::string root = DH_TEST_RELEASE_KEY_FILE;
  ASSERT_EQ(tool({"keygen", "--out", tmp / "release.key"}).ExitCode, 0);
  ASSERT_EQ(tool({"keygen", "--out", tmp / "root-2.key"}).ExitCode, 0);
  auto pub = tool({"public-key", "--key", tmp / "release.key"});
  // public-key prints hex, so this file holds one line of hex rather than PEM; certify has to take
  // either form for --key.
  WriteFileOrDie(tmp / "release.pub", pub.Out);

  // From the private key or from its public half alone.
  for (const std::string& key : {tmp / "release.key", tmp / "release.pub"}) {
    SCOPED_TRACE(key);
    const int64_t before = nowSeconds();
    auto run = tool(
        {"certify", "--root", root, "--key", key, "--serial", "12", "--out", tmp / "release.cert"});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_NE(run.Out.find("serial 12"), std::string::npos) << run.Out;
    auto cert = ParseCertificate(statementBytes(tmp / "release.cert"));
    ASSERT_TRUE(cert) << cert.error().Message();
    EXPECT_EQ(cert->RootKey, rawPublic(root));
    EXPECT_EQ(cert->ReleaseKey, rawPublic(tmp / "release.key"));
    EXPECT_EQ(cert->Serial, 12u);
    EXPECT_GE(cert->ValidFrom, before);
    // A year of 365 days is 365 * 86400 = 31536000 seconds. It is measured from ValidFrom, so the
    // moment the test runs does not matter.
    EXPECT_EQ(cert->ValidUntil - cert->ValidFrom, 365 * 86400);  // the default
  }
  ASSERT_EQ(tool({"certify", "--root", root, "--key", tmp / "release.key", "--until",
                  "2030-01-01T00:00:00Z", "--out", tmp / "until.cert"})
                .ExitCode,
            0);
  auto until = ParseCertificate(statementBytes(tmp / "until.cert"));
  ASSERT_TRUE(until);
  EXPECT_EQ(FormatStatementTime(until->ValidUntil), "2030-01-01T00:00:00Z");

  ASSERT_EQ(
      tool({"revoke", "--root", root, "--serial", "12,3", "--number", "5", "--out", tmp / "list-5"})
          .ExitCode,
      0);
  // Without --number the new list takes the earlier one's number plus one, 5 + 1 = 6. Its serial
  // joins those carried over, sorted: 12 and 3 with 40 give 3,12,40. Without the carrying over,
  // the newer list would no longer name certificates already revoked.
  auto carried = tool({"revoke", "--root", root, "--from", tmp / "list-5", "--serial", "40",
                       "--out", tmp / "list-6"});
  ASSERT_EQ(carried.ExitCode, 0) << carried.Err;
  EXPECT_NE(carried.Out.find("revocation list 6 revoking serials 3,12,40"), std::string::npos)
      << carried.Out;
  auto list = ParseRevocationList(statementBytes(tmp / "list-6"));
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(VerifyRevocationList(*list, rawPublic(root)));
  EXPECT_EQ(list->Number, 6u);
  EXPECT_EQ(list->Serials, (std::vector<uint64_t>{3, 12, 40}));

  // The verification is told which number to expect, so a rotation counts for one place in the
  // chain. 2 is the lowest number the command takes.
  for (uint32_t number : {2u, 3u}) {
    SCOPED_TRACE(number);
    auto run = tool({"rotate-root", "--root", root, "--new-root", tmp / "root-2.key", "--number",
                     std::to_string(number), "--out", tmp / "rotation"});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    auto rotation = ParseRootRotation(statementBytes(tmp / "rotation"));
    ASSERT_TRUE(rotation) << rotation.error().Message();
    EXPECT_EQ(rotation->NewRoot, rawPublic(tmp / "root-2.key"));
    EXPECT_TRUE(VerifyRootRotation(*rotation, rawPublic(root), number));
  }
}

TEST(ReleaseRootCommands, RefuseWhatWouldNotServe) {
  TempDir tmp;
  const std::string root = DH_TEST_RELEASE_KEY_FILE;
  ASSERT_EQ(tool({"keygen", "--out", tmp / "other.key"}).ExitCode, 0);
  // Both lists have number 4 and serial 1 and differ in the key that signed them, so foreign-list
  // is refused for its signer alone.
  ASSERT_EQ(tool({"revoke", "--root", tmp / "other.key", "--serial", "1", "--number", "4", "--out",
                  tmp / "foreign-list"})
                .ExitCode,
            0);
  ASSERT_EQ(
      tool({"revoke", "--root", root, "--serial", "1", "--number", "4", "--out", tmp / "list-4"})
          .ExitCode,
      0);
  // The first row passes the root as --key and must stop at the missing --root before that
  // matters. The two revoke rows with --from name no serial, which gets them past the check that
  // refuses to revoke nothing.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // part of standard error
  } cases[] = {
      {"certify without a root",
       {"certify", "--key", root, "--out", tmp / "c"},
       2,
       "certify: --root is required"},
      {"certify until a past time",
       {"certify", "--root", root, "--key", tmp / "other.key", "--until", "2020-01-01T00:00:00Z",
        "--out", tmp / "c"},
       2,
       "certify: --until lies in the past"},
      {"certify until nonsense",
       {"certify", "--root", root, "--key", tmp / "other.key", "--until", "later", "--out",
        tmp / "c"},
       2,
       "is neither a duration"},
      {"certify the root itself",
       {"certify", "--root", root, "--key", root, "--out", tmp / "c"},
       1,
       "--key names the root key itself"},
      {"revoke nothing",
       {"revoke", "--root", root, "--out", tmp / "c"},
       2,
       "revoke: name the serials to revoke"},
      {"revoke a bad serial",
       {"revoke", "--root", root, "--serial", "1,x", "--out", tmp / "c"},
       2,
       "revoke: --serial takes whole numbers"},
      {"revoke from another root's list",
       {"revoke", "--root", root, "--from", tmp / "foreign-list", "--out", tmp / "c"},
       1,
       "signed by another root key"},
      {"revoke with a number that does not follow",
       {"revoke", "--root", root, "--from", tmp / "list-4", "--number", "4", "--out", tmp / "c"},
       2,
       "revoke: --number must be higher than the earlier list's 4"},
      {"rotate to the same key",
       {"rotate-root", "--root", root, "--new-root", root, "--out", tmp / "c"},
       1,
       "the new root key is the old one"},
      {"rotate to number 1",
       {"rotate-root", "--root", root, "--new-root", tmp / "other.key", "--number", "1", "--out",
        tmp / "c"},
       2,
       "rotate-root: --number is the new root's place in the chain, 2 or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = tool(c.args);
    EXPECT_EQ(run.ExitCode, c.status) << run.Err;
    EXPECT_NE(run.Err.find(c.err), std::string::npos) << run.Err;
    EXPECT_FALSE(PathExists(tmp / "c"));
  }
}

TEST(ReleaseManifestSign, ExpiryAndTheReleaseKeysCertificate) {
  TempDir tmp;
  const std::string root = DH_TEST_RELEASE_KEY_FILE;
  WriteFileOrDie(tmp / "game.pck", "pack bytes");
  ASSERT_EQ(tool({"keygen", "--out", tmp / "release.key"}).ExitCode, 0);
  ASSERT_EQ(tool({"keygen", "--out", tmp / "other.key"}).ExitCode, 0);
  ASSERT_EQ(tool({"certify", "--root", root, "--key", tmp / "release.key", "--until", "10d",
                  "--out", tmp / "release.cert"})
                .ExitCode,
            0);
  // The calls below all write the same rel/manifest.json, so a check has to read the file before
  // the next call replaces it.
  auto manifest = [&](const std::vector<std::string>& extra) {
    return manifestCommand(tmp / "rel/manifest.json", tmp / "game.pck", extra);
  };

  // A duration counts from published_at; a time is kept as written.
  struct Expiry {
    std::string given, published, want;
  } expiries[] = {
      {"30d", "2030-01-01T00:00:00Z", "2030-01-31T00:00:00Z"},
      {"36h", "2030-01-01T00:00:00Z", "2030-01-02T12:00:00Z"},
      {"2030-06-01T00:00:00+02:00", "2030-01-01T00:00:00Z", "2030-06-01T00:00:00+02:00"},
  };
  // 30 days after 1 January is 31 January, and 36 hours after midnight is noon on the 2nd. The
  // third row must keep its +02:00 offset rather than come out as 2030-05-31T22:00:00Z.
  for (const auto& e : expiries) {
    SCOPED_TRACE(e.given);
    auto run = manifest({"--published-at", e.published, "--expires", e.given});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_NE(ReadFileOrEmpty(tmp / "rel/manifest.json").find("\"expires\": \"" + e.want + "\""),
              std::string::npos)
        << ReadFileOrEmpty(tmp / "rel/manifest.json");
  }

  // Signed with the certified key: the certificate follows the signature,
  // and the launcher's check accepts it under the root.
  auto run =
      manifest({"--sign", tmp / "release.key", "--cert", tmp / "release.cert", "--expires", "30d"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Err.find("warning: the manifest expires at "), std::string::npos) << run.Err;
  const std::string sig = ReadFileOrEmpty(tmp / "rel/manifest.json.sig");
  EXPECT_NE(sig.find("\ncertificate "), std::string::npos) << sig;
  // The check is given the root's public key and not the release key, so it can accept the
  // signature only by way of the certificate in sig.
  EXPECT_TRUE(VerifyManifestSignature(
      rawPublic(root), nullptr, ReadFileOrEmpty(tmp / "rel/manifest.json"), sig, nowSeconds()));
  // sign does the same for a manifest already written, and warns without
  // an expiry.
  ASSERT_EQ(manifest({}).ExitCode, 0);
  auto signedLater = tool({"sign", "--key", tmp / "release.key", "--cert", tmp / "release.cert",
                           tmp / "rel/manifest.json"});
  ASSERT_EQ(signedLater.ExitCode, 0) << signedLater.Err;
  EXPECT_NE(signedLater.Err.find("warning: the signed manifest has no \"expires\""),
            std::string::npos)
      << signedLater.Err;
  EXPECT_TRUE(
      VerifyManifestSignature(rawPublic(root), nullptr, ReadFileOrEmpty(tmp / "rel/manifest.json"),
                              ReadFileOrEmpty(tmp / "rel/manifest.json.sig"), nowSeconds()));

  // What cannot be signed writes nothing.
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int status;
    std::string err;
  } cases[] = {
      {"an expiry that is no time", {"--expires", "soon"}, 2, "manifest: --expires: "},
      {"a certificate without a key",
       {"--cert", tmp / "release.cert"},
       2,
       "manifest: --cert goes with --sign"},
      {"the certificate of another key",
       {"--sign", tmp / "other.key", "--cert", tmp / "release.cert"},
       1,
       "certifies release key "},
      {"an expiry before the publication",
       {"--sign", root, "--published-at", "2030-01-01T00:00:00Z", "--expires",
        "2029-01-01T00:00:00Z"},
       1,
       "the manifest expires before it is published"},
  };
  // other.key and release.cert are each in order, but the third row is refused because they do not
  // belong together. The last row signs with root, which needs no certificate here, so only its
  // dates are wrong.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = manifestCommand(tmp / "other/manifest.json", tmp / "game.pck", c.extra);
    EXPECT_EQ(r.ExitCode, c.status) << r.Err;
    EXPECT_NE(r.Err.find(c.err), std::string::npos) << r.Err;
    EXPECT_FALSE(PathExists(tmp / "other/manifest.json")) << r.Err;
  }
}

}  // namespace
}  // namespace dh
