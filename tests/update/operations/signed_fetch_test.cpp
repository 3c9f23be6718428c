// A launcher built with a release key (the test key): manifest fetches check
// the detached signature and the rollback record before anything else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/build_info.h"
#include "platform/files.h"
#include "support/openssl_peer.h"
#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_util.h"
#include "update/installation/file_names.h"
#include "update/installation/install_state.h"
#include "update/installation/update_lock.h"
#include "update/operations/check.h"
#include "update/release/release_record.h"
#include "update/release/release_signature.h"
#include "update/release/release_trust.h"
#include "update/updater.h"

namespace dh {
namespace {

using test::Behavior;
using test::ManifestParams;
using test::PathExists;
using test::ReadFileOrEmpty;
using test::ReleaseServer;
using test::Sha256Hex;
using test::TempDir;
using test::WriteFileOrDie;

// The private half of the key pair whose public half is built into the launcher under test. It is
// read while globals are initialised; should the file be unreadable the string is empty, and the
// first call to sign reports the failure.
const std::string kTestKeyPEM = ReadFileOrEmpty(DH_TEST_RELEASE_KEY_FILE);
const std::string kPack = std::string(100000, 'p');

std::string sign(std::string_view body, const std::string& pem = kTestKeyPEM) {
  // Failures are reported with EXPECT and an empty string is returned, because the ASSERT macros
  // return without a value and so cannot be used in a function that returns one.
  auto s = SignRelease(pem, body);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : std::string();
}

// Serves one release from a local server to launchers that share a single install directory. Tests
// change the published fields, publish again and ask a new updater; anything remembered between
// two updaters has to come from files in that directory.
class SignedFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this the tests could run against a launcher built with another key or none, and
    // every later failure would look like a signature problem.
    ASSERT_EQ(kReleasePublicKey, DH_TEST_RELEASE_PUBLIC_KEY);
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(n);
    published.PCKSHA256 = Sha256Hex(kPack);
    published.PCKSize = static_cast<long long>(kPack.size());
    // A signed manifest needs this time, and it may not lie more than 24 hours ahead of the
    // machine's clock. The rollback tests use it as the base date, moving to later or earlier
    // ones.
    published.PublishedAt = "2026-04-01T12:00:00Z";
    srv.AddFile("/releases/duskharbor.pck", kPack);
  }

  // Publishes the manifest with a signature file of the given text.
  std::string publish(const std::string& sigText) {
    std::string body = test::ManifestJSON(published);
    srv.AddFile("/releases/manifest.json", body);
    srv.AddFile("/releases/manifest.json.sig", sigText);
    return body;
  }
  std::string publishSigned() {
    // The manifest is built here to be signed and again in publish to be served. The signature
    // fits only because ManifestJSON gives the same bytes for the same fields; any varying output
    // there would break all signed tests.
    std::string body = test::ManifestJSON(published);
    return publish(sign(body));
  }

  std::unique_ptr<Updater> updater(const std::string& url = "", const std::string& exe = "") {
    // Every call makes a new Updater on the same configuration and install directory, like a
    // launcher started again. In-memory state such as the last check is not carried over, so tests
    // that need it keep one updater in a variable.
    auto u = Updater::NewUpdater({.ConfigPath = dir / "launcher_config.json",
                                  .InstallDir = installDir,
                                  .ExecutablePath = exe});
    Config c = u->Config();
    c.ManifestURL = url.empty() ? srv.URL("/releases/manifest.json") : url;
    EXPECT_TRUE(u->SetConfig(c));
    return u;
  }
  std::string recordPath() const {
    return installDir + "/" + std::string(file_name::kReleaseRecord);
  }

  TempDir dir;
  // Uses dir in its initialiser, so it has to stay declared after it.
  std::string installDir = dir / "install";
  ReleaseServer srv;
  ManifestParams published;
};

TEST_F(SignedFetch, AcceptsAGoodSignatureAndRemembersTheRelease) {
  publishSigned();
  auto m = updater()->FetchManifest(Context::Background());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Version, "1.0.0");
  // Compares the whole file, so the record of a plain signed release holds these two keys and
  // nothing else. No root or revocation entry appears when the server has published neither.
  EXPECT_EQ(ReadFileOrEmpty(recordPath()),
            "{\n  \"published_at\": \"2026-04-01T12:00:00Z\",\n  \"version\": \"1.0.0\"\n}\n");

  // The signature is fetched like the manifest: same method and headers.
  auto sigReqs = srv.RequestsFor("/releases/manifest.json.sig");
  ASSERT_EQ(sigReqs.size(), 1u);
  EXPECT_EQ(sigReqs[0].Method, "GET");
  EXPECT_EQ(sigReqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(sigReqs[0].Header("Cache-Control"), "no-cache");
  // install_state.json keeps its own keys: the record is a file of its own.
  EXPECT_FALSE(PathExists(installDir + "/install_state.json"));
}

TEST_F(SignedFetch, AcceptsASignatureMadeByOpenSSL) {
  const std::string body = test::ManifestJSON(published);
  WriteFileOrDie(dir / "manifest.json", body);
  // Ed25519 signs the message itself rather than a digest of it, which is what -rawin asks for.
  // The output is the raw signature, so it is base64-encoded below to become a signature file.
  // This checks the verification against an independent implementation and not only against the
  // project's own signing code.
  auto r = test::OpenSSL({"pkeyutl", "-sign", "-rawin", "-inkey", DH_TEST_RELEASE_KEY_FILE, "-in",
                          dir / "manifest.json", "-out", dir / "sig.bin"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  publish(EncodeBase64(ReadFileOrEmpty(dir / "sig.bin")));
  auto m = updater()->FetchManifest(Context::Background());
  EXPECT_TRUE(m) << m.error().Message();
}

TEST_F(SignedFetch, RefusesMissingForeignAndTamperedSignatures) {
  const std::string body = test::ManifestJSON(published);
  auto other = GenerateReleaseKey();
  ASSERT_TRUE(other);
  std::string tampered = body;
  // Turns version 1.0.0 into 9.0.0. The result is still well-formed JSON of the same length, so
  // nothing but the signature can tell that it was changed.
  tampered[tampered.find("1.0.0")] = '9';
  const std::string sigURL = srv.URL("/releases/manifest.json.sig");

  // Two cases go over the 4096-byte limit in different ways: one adds 4096 line feeds to a good
  // signature, the other sends 5000 bytes chunked, with no length announced. The limit must
  // therefore also hold while reading, not only against a declared length.
  struct Case {
    const char* name;
    std::string manifest;  // served body
    std::string sig;       // served signature file; "-" for none (404)
    Behavior sigBehavior;
    std::string want;  // full message, or a prefix when it ends in "*"
  } cases[] = {
      {"manifest changed by one byte",
       tampered,
       sign(body),
       {},
       "fetch manifest: signature: does not verify with the root key (no release key certificate "
       "came with it)"},
      {"signature of another key",
       body,
       sign(body, other->PrivateKeyPEM),
       {},
       "fetch manifest: signature: does not verify with the root key (no release key certificate "
       "came with it)"},
      {"no signature file",
       body,
       "-",
       {},
       "fetch manifest: signature: HTTP 404 404 Not Found for " + sigURL},
      {"signature file answered 500", body, sign(body), Behavior::Status(500),
       "fetch manifest: signature: HTTP 500 500 Internal Server Error for " + sigURL},
      {"oversized signature file",
       body,
       sign(body) + std::string(4096, '\n'),
       {},
       "fetch manifest: signature: signature file is larger than 4096 bytes"},
      {"oversized without a declared length", body, std::string(5000, 'A'),
       Behavior::Framed(Behavior::Framing::kChunked),
       "fetch manifest: signature: signature file is larger than 4096 bytes"},
      {"not base64",
       body,
       "this is not a signature\n",
       {},
       "fetch manifest: signature: not base64: *"},
      {"empty signature file",
       body,
       "",
       {},
       "fetch manifest: signature: expected a 64-byte Ed25519 signature, got 0 bytes"},
      {"the manifest served as its signature",
       body,
       body,
       {},
       "fetch manifest: signature: not base64: *"},
      {"signature file cut short", body, sign(body), Behavior::DropAfter(40),
       "fetch manifest: signature: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directories, so neither a record nor a cached check from an earlier
    // case can affect the result.
    TempDir fresh;
    srv.AddFile("/releases/manifest.json", c.manifest);
    if (c.sig == "-") {
      srv.AddFile("/releases/manifest.json.sig", "");
      // A behaviour set for a path stays until it is replaced. That is why the other branch sets
      // one for every case, even an empty one: otherwise the 404 would carry over to the cases
      // after it.
      srv.SetBehavior("/releases/manifest.json.sig", Behavior::Status(404));
    } else {
      srv.AddFile("/releases/manifest.json.sig", c.sig);
      srv.SetBehavior("/releases/manifest.json.sig", c.sigBehavior);
    }
    auto u = Updater::NewUpdater(fresh / "launcher_config.json", fresh / "install");
    Config cfg = u->Config();
    cfg.ManifestURL = srv.URL("/releases/manifest.json");
    ASSERT_TRUE(u->SetConfig(cfg));

    auto m = u->CheckUpdate(Context::Background());
    ASSERT_FALSE(m);
    const std::string& msg = m.error().Message();
    // The star stands for text that comes from a lower layer and is not fixed here; it is cut off
    // and only the part before it is compared.
    if (c.want.back() == '*') {
      EXPECT_EQ(msg.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    // A refused manifest leaves no trace: there is no cached check a later step could act on, and
    // no record is written.
    EXPECT_EQ(u->LastCheck(), nullptr);
    EXPECT_FALSE(PathExists(fresh / ("install/" + std::string(file_name::kReleaseRecord))));
  }
  EXPECT_TRUE(srv.RequestsFor("/releases/duskharbor.pck").empty());
}

TEST_F(SignedFetch, SignedManifestsNeedAnRFC3339PublicationTime) {
  struct Case {
    std::string publishedAt, want;
  } cases[] = {
      {"",
       "fetch manifest: signed manifest has no valid published_at: published_at is missing or "
       "empty"},
      {"April 1st",
       "fetch manifest: signed manifest has no valid published_at: \"April 1st\" is not an RFC "
       "3339 date and time: expected a date YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.publishedAt);
    published.PublishedAt = c.publishedAt;
    // The signature over this manifest is good, so the refusal comes from the time alone. Without
    // a readable time two releases could not be ordered, and the rollback record would have
    // nothing to compare.
    publishSigned();
    auto m = updater()->FetchManifest(Context::Background());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.want);
  }
  EXPECT_FALSE(PathExists(recordPath()));
}

TEST_F(SignedFetch, RefusesAReplayedOlderRelease) {
  published.Version = "1.0.0";
  published.PublishedAt = "2026-04-01T12:00:00Z";
  const std::string oldBody = test::ManifestJSON(published);
  // Body and signature of the old release are kept before the fields change, because publish
  // always serves the current ones.
  const std::string oldSig = sign(oldBody);
  published.Version = "1.1.0";
  published.PublishedAt = "2026-05-01T12:00:00Z";
  publishSigned();

  auto u = updater();
  auto first = u->CheckUpdate(Context::Background());
  ASSERT_TRUE(first) << first.error().Message();
  const std::string record = ReadFileOrEmpty(recordPath());

  // The old release is still validly signed, but older than the one accepted.
  publish(oldSig);
  srv.AddFile("/releases/manifest.json", oldBody);
  auto replay = u->CheckUpdate(Context::Background());
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().Message(),
            "fetch manifest: rollback refused: manifest version \"1.0.0\" published at "
            "2026-04-01T12:00:00Z is older than version \"1.1.0\" published at "
            "2026-05-01T12:00:00Z, which this installation accepted");
  EXPECT_EQ(ReadFileOrEmpty(recordPath()), record);
  // Compares pointers, not contents: the failed check must leave the very same cached object in
  // place.
  EXPECT_EQ(u->LastCheck(), *first);  // the cache keeps the newer release

  // A new launcher process on the same installation remembers it too.
  auto again = updater()->ApplyUpdate(Context::Background(), nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message().rfind("fetch manifest: rollback refused: ", 0), 0u)
      << again.error().Message();
  EXPECT_TRUE(srv.RequestsFor("/releases/duskharbor.pck").empty());
  EXPECT_FALSE(PathExists(installDir + "/duskharbor.pck"));
}

// A validly signed release dated ahead of the clock would outrank every real
// release to come: it is refused, and nothing of it is remembered.
TEST_F(SignedFetch, RefusesAReleaseFromTheFutureAndRemembersNothing) {
  for (const std::string when : {"2062-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(when);
    published.PublishedAt = when;
    publishSigned();
    auto r = updater()->ApplyUpdate(Context::Background(), nullptr);
    ASSERT_FALSE(r);
    // The expected text stops at the bracket, since what follows depends on the clock of the
    // machine running the test.
    const std::string want = "fetch manifest: published_at " + when +
                             " is in the future: more than 24 hours after this machine's clock (";
    EXPECT_EQ(r.error().Message().rfind(want, 0), 0u) << r.error().Message();
    EXPECT_FALSE(PathExists(recordPath()));
  }
  EXPECT_TRUE(srv.RequestsFor("/releases/duskharbor.pck").empty());
  // The real release still installs.
  published.PublishedAt = "2026-04-01T12:00:00Z";
  publishSigned();
  // Succeeds only if the refused releases were not recorded. With 2062 or 9999 in the record, the
  // release of 2026 would count as older and be turned away as a rollback.
  auto ok = updater()->ApplyUpdate(Context::Background(), nullptr);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadFileOrEmpty(installDir + "/duskharbor.pck"), kPack);
}

// The record is written with the install directory locked, as an update
// writes there: a launcher that finds the lock held does not write it, and
// one that has nothing to record does not need the lock.
TEST_F(SignedFetch, WritesTheRecordUnderTheInstallLock) {
  publishSigned();
  // The directory has to exist before its lock file can be created in it; nothing has been
  // installed yet.
  ASSERT_TRUE(MkdirAll(installDir));
  {
    // Held by the enclosing block, so the lock is released at the closing brace and the next fetch
    // can write its record.
    auto held = LockDirectoryForUpdate(installDir, kInstallLockName);
    ASSERT_TRUE(held) << held.error().Message();
    auto m = updater()->FetchManifest(Context::Background());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(),
              "fetch manifest: release record: another launcher is updating " + installDir);
    // Only the lock file is there: the refused launcher left neither a record nor its temporary
    // file.
    EXPECT_EQ(test::ListDir(installDir), std::vector<std::string>{".duskharbor-install.lock"});
  }
  ASSERT_TRUE(updater()->FetchManifest(Context::Background()));
  const std::string record = ReadFileOrEmpty(recordPath());
  EXPECT_NE(record, "");
  // The lock is taken again, but now the same release is already on record. The fetch has nothing
  // to write and must succeed without waiting for the lock or failing on it.
  auto held = LockDirectoryForUpdate(installDir, kInstallLockName);
  ASSERT_TRUE(held) << held.error().Message();
  auto again = updater()->FetchManifest(Context::Background());
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ReadFileOrEmpty(recordPath()), record);
}

// A directory an interrupted run left at the record's temporary name is as
// stale as a file there: it goes, with what it holds, and the release is
// recorded.
TEST_F(SignedFetch, ADirectoryAtTheRecordsTemporaryNameIsRemoved) {
  publishSigned();
  const std::string tmp = recordPath() + ".tmp";
  WriteFileOrDie(tmp + "/sub/file", "stale");
  WriteFileOrDie(dir / "outside/keep", "keep");
  // The link leads from the stale directory to one that must survive. Listing outside at the end
  // shows that the link itself was removed and its target was not entered.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (tmp + "/sub/out").c_str()), 0);
  auto r = updater()->ApplyUpdate(Context::Background(), nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(PathExists(tmp));
  EXPECT_NE(ReadFileOrEmpty(recordPath()), "");
  EXPECT_EQ(test::ListDir(dir / "outside"), std::vector<std::string>{"keep"});
}

// A record that cannot be used fails every release closed, and the message
// says which file to remove and why.
TEST_F(SignedFetch, AnUnusableRecordNamesTheFileToRemove) {
  publishSigned();
  // Well-formed JSON with a number where a text belongs, so it is the record's content that fails
  // and not its syntax. Treating it as absent would accept any older release, which is why the
  // update stops instead.
  WriteFileOrDie(recordPath(), "{\"published_at\": 12}");
  auto r = updater()->ApplyUpdate(Context::Background(), nullptr);
  ASSERT_FALSE(r);
  // Only the fixed part of the message is compared; after the last colon comes the parser's own
  // wording.
  EXPECT_EQ(r.error().Message().rfind("fetch manifest: release record: " + recordPath() +
                                          " cannot be read (remove it to accept releases again; "
                                          "it only keeps the newest signed release accepted, so "
                                          "that older ones are refused): parse " +
                                          recordPath() + ": ",
                                      0),
            0u)
      << r.error().Message();
  EXPECT_TRUE(srv.RequestsFor("/releases/duskharbor.pck").empty());
  ::unlink(recordPath().c_str());
  // With the record gone the same manifest is accepted, so following the advice in the message is
  // enough to recover.
  EXPECT_TRUE(updater()->ApplyUpdate(Context::Background(), nullptr));
}

TEST_F(SignedFetch, BadlySignedUpdateDownloadsNothing) {
  const std::string body = test::ManifestJSON(published);
  srv.AddFile("/releases/manifest.json", body);
  // A real signature by the right key, but over the manifest plus one line feed. Verification
  // works on the exact bytes served, so even a trailing newline that means nothing to JSON is
  // refused.
  srv.AddFile("/releases/manifest.json.sig", sign(body + "\n"));
  std::vector<Progress> reports;
  auto r = updater()->ApplyUpdate(Context::Background(),
                                  [&](const Progress& p) { reports.push_back(p); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "fetch manifest: signature: does not verify with the root key (no release key "
            "certificate came with it)");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().Stage, "error");
  EXPECT_TRUE(srv.RequestsFor("/releases/duskharbor.pck").empty());
  EXPECT_FALSE(PathExists(installDir + "/duskharbor.pck"));

  // Signed, the same release installs.
  srv.AddFile("/releases/manifest.json.sig", sign(body));
  auto ok = updater()->ApplyUpdate(Context::Background(), nullptr);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadFileOrEmpty(installDir + "/duskharbor.pck"), kPack);
}

TEST_F(SignedFetch, UnsignedLauncherBuildIsNeverSwappedIn) {
  const std::string newBuild = "#!/bin/sh\necho replaced\n";
  srv.AddFile("/releases/launcher", newBuild);
  published.LauncherURL = "launcher";
  published.LauncherSHA256 = Sha256Hex(newBuild);
  published.LauncherSize = static_cast<long long>(newBuild.size());
  const std::string body = test::ManifestJSON(published);
  srv.AddFile("/releases/manifest.json", body);
  // The manifest offers a launcher with a correct digest and size, and only the signature is
  // missing. Digests come from the manifest itself, so they prove nothing until the manifest has
  // been verified.
  srv.SetBehavior("/releases/manifest.json.sig", Behavior::Status(404));

  const std::string exe = dir / "bin/duskharbor-launcher";
  WriteFileOrDie(exe, "#!/bin/sh\necho running build\n", 0755);
  auto u = updater("", exe);
  auto r = u->ApplyLauncherUpdate(Context::Background(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("fetch manifest: signature: HTTP 404", 0), 0u)
      << r.error().Message();
  EXPECT_TRUE(srv.RequestsFor("/releases/launcher").empty());
  EXPECT_EQ(ReadFileOrEmpty(exe), "#!/bin/sh\necho running build\n");
  // The listing also rules out a temporary download or a backup beside the launcher: the update
  // stopped before it touched the directory.
  EXPECT_EQ(test::ListDir(dir / "bin"), std::vector<std::string>{"duskharbor-launcher"});
}

TEST_F(SignedFetch, SignatureURLKeepsTheQueryAndDropsTheFragment) {
  const std::string body = publishSigned();
  // The suffix goes at the end of the path, before the query, so manifest.json?channel=beta
  // becomes manifest.json.sig?channel=beta. Appending it to the whole address would put it in the
  // query, or in the fragment, which is not sent to a server.
  auto m = updater(srv.URL("/releases/manifest.json?channel=beta#top"))
               ->FetchManifest(Context::Background());
  ASSERT_TRUE(m) << m.error().Message();
  auto reqs = srv.RequestsFor("/releases/manifest.json.sig");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/releases/manifest.json.sig?channel=beta");
}

// Whole seconds since the Unix epoch, rounded down: the unit in which certificates state when they
// begin and end.
int64_t nowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives an unrelated key pair on each call, used as release key, new root or stranger. A failure
// is reported and yields an empty pair, with which later signing steps fail visibly too.
ReleaseKeyPair newKey() {
  auto k = GenerateReleaseKey();
  EXPECT_TRUE(k) << k.error().Message();
  return k ? *k : ReleaseKeyPair{};
}

std::string rawKey(const std::string& pem) { return ReleasePublicKey(pem).value_or(""); }

// Lets a root vouch for the public half of keyPEM from one time until another, under a serial
// number that revocation lists refer to. The root is the built-in test root unless a case passes
// another.
ReleaseKeyCertificate certify(const std::string& keyPEM, uint64_t serial, int64_t from,
                              int64_t until, const std::string& rootPEM = kTestKeyPEM) {
  auto c = IssueCertificate(rootPEM, rawKey(keyPEM), serial, from, until);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : ReleaseKeyCertificate{};
}

// The signature file of body, made with pem, with the certificate after it.
std::string signWith(std::string_view body, const std::string& pem,
                     const std::optional<ReleaseKeyCertificate>& cert) {
  // Signs only the body, with whichever key is given. The certificate is put into the file beside
  // the signature and not covered by it; its own proof is the root's signature. With no
  // certificate given, the file holds the signature alone.
  auto sig = SignEd25519(pem, body);
  EXPECT_TRUE(sig) << sig.error().Message();
  return EncodeSignatureFile(sig.value_or(""), cert);
}

std::string revocationText(uint64_t number, std::vector<uint64_t> serials,
                           const std::string& rootPEM = kTestKeyPEM) {
  // The number orders the lists, so a launcher can tell a newer one from an older; the serials
  // name the certificates withdrawn. Both are signed by the root unless another key is passed.
  auto l = IssueRevocationList(rootPEM, number, std::move(serials));
  EXPECT_TRUE(l) << l.error().Message();
  return l ? EncodeStatementText(EncodeRevocationList(*l)) : std::string();
}

std::string rotationText(const std::string& oldPEM, const std::string& newPEM, uint32_t number) {
  // The number is that of the root being introduced. The built-in root counts as 1, so the first
  // rotation carries 2.
  auto r = IssueRootRotation(oldPEM, newPEM, number);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? EncodeStatementText(EncodeRootRotation(*r)) : std::string();
}

// A signed manifest whose "expires" has passed is a frozen release: refused
// before anything is recorded or downloaded, with an error of its own kind.
TEST_F(SignedFetch, AnExpiredManifestIsRefusedAndNothingIsDownloaded) {
  // The accepted case has to come last. It installs the pack and writes the record, while the
  // refused ones check that neither has happened yet.
  struct Case {
    std::string expires;
    std::string want;  // prefix of the error; empty: installs
  } cases[] = {
      {"2026-05-01T00:00:00Z",
       "fetch manifest: manifest expired at 2026-05-01T00:00:00Z; the release host may be "
       "serving a stale release"},
      {"soon", "fetch manifest: signed manifest has no valid expires: \"soon\" is not an RFC 3339"},
      {"2126-05-01T00:00:00+02:00", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    published.Expires = c.expires;
    publishSigned();
    auto r = updater()->ApplyUpdate(Context::Background(), nullptr);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(ReadFileOrEmpty(installDir + "/duskharbor.pck"), kPack);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
    // The special error kind is meant for a manifest past its time only. A date that cannot be
    // read is refused as well, but as an ordinary error, so both sides of the comparison are false
    // for "soon".
    EXPECT_EQ(r.error().Is(ErrorKind::kStaleRelease), c.want.find("expired") != std::string::npos);
    EXPECT_FALSE(PathExists(recordPath()));
    EXPECT_TRUE(srv.RequestsFor("/releases/duskharbor.pck").empty());
  }
  // The installed game stays; a later expired manifest fetches nothing again.
  const size_t packRequests = srv.RequestsFor("/releases/duskharbor.pck").size();
  published.Expires = "2026-05-01T00:00:00Z";
  // A day later than the release installed above, so this manifest passes the rollback check and
  // only its expiry can refuse it.
  published.PublishedAt = "2026-04-02T12:00:00Z";
  publishSigned();
  auto stale = updater()->CheckUpdate(Context::Background());
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrorKind::kStaleRelease));
  EXPECT_EQ(srv.RequestsFor("/releases/duskharbor.pck").size(), packRequests);
  EXPECT_EQ(ReadFileOrEmpty(installDir + "/duskharbor.pck"), kPack);
}

// A release key the root certified signs releases; a certificate that is
// missing, expired, forged or of another root refuses them, each by name.
TEST_F(SignedFetch, ACertifiedReleaseKeySignsAndABadCertificateIsNamed) {
  const std::string body = test::ManifestJSON(published);
  const ReleaseKeyPair release = newKey();
  const ReleaseKeyPair otherRoot = newKey();
  const int64_t now = nowSeconds();
  // Begins a minute ago and ends in an hour, so a slow test run or a small clock step does not
  // leave the valid period.
  const ReleaseKeyCertificate good = certify(release.PrivateKeyPEM, 7, now - 60, now + 3600);
  ReleaseKeyCertificate forged = good;
  // Changes the serial from 7 to 8 and keeps the root's signature made for 7. If the serial were
  // not covered by that signature, a revoked key could simply be given a new number.
  forged.Serial = 8;
  const ReleaseKeyCertificate expired = certify(release.PrivateKeyPEM, 7, now - 7200, now - 3600);

  struct Case {
    const char* name;
    std::string sig;
    std::string want;  // the error after "fetch manifest: signature: "; "*" ends a prefix
  } cases[] = {
      {"no certificate", signWith(body, release.PrivateKeyPEM, std::nullopt),
       "does not verify with the root key (no release key certificate came with it)"},
      {"expired certificate", signWith(body, release.PrivateKeyPEM, expired),
       "release key certificate expired at " + FormatStatementTime(now - 3600)},
      {"forged certificate", signWith(body, release.PrivateKeyPEM, forged),
       "release key certificate does not verify with the root key"},
      {"certificate of another root",
       signWith(body, release.PrivateKeyPEM,
                certify(release.PrivateKeyPEM, 7, now - 60, now + 3600, otherRoot.PrivateKeyPEM)),
       "release key certificate was issued by another root key (" +
           ReleasePublicKeyHex(otherRoot.PrivateKeyPEM).value_or("?") + ", not " +
           std::string(DH_TEST_RELEASE_PUBLIC_KEY) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same manifest is served each time and only the signature file differs, so each message
    // can be put down to the certificate in it.
    publish(c.sig);
    auto r = updater()->ApplyUpdate(Context::Background(), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "fetch manifest: signature: " + c.want);
    EXPECT_FALSE(PathExists(recordPath()));
  }
  EXPECT_TRUE(srv.RequestsFor("/releases/duskharbor.pck").empty());

  // Comes after all the refusals on the same install directory, so it also shows that they left
  // nothing behind that stands in the way of the good certificate.
  publish(signWith(body, release.PrivateKeyPEM, good));
  auto ok = updater()->ApplyUpdate(Context::Background(), nullptr);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadFileOrEmpty(installDir + "/duskharbor.pck"), kPack);
  // The signature file keeps within its old limit with a certificate in it.
  EXPECT_LT(signWith(body, release.PrivateKeyPEM, good).size(), 400u);
}

// Once a launcher has seen a revocation list, the keys it names stay refused:
// when the list is taken away, and when an older list is served instead.
TEST_F(SignedFetch, ARevokedKeyStaysRefusedOnceTheListWasSeen) {
  const ReleaseKeyPair leaked = newKey();
  const ReleaseKeyPair replacement = newKey();
  const int64_t now = nowSeconds();
  const std::string body = test::ManifestJSON(published);
  const std::string leakedSig =
      signWith(body, leaked.PrivateKeyPEM, certify(leaked.PrivateKeyPEM, 7, now - 60, now + 3600));
  const std::string listPath = "/releases/manifest.json.revoked";

  // Before any list, the leaked key's release is taken (nothing says otherwise).
  publish(leakedSig);
  // List 1 names serial 3, while the leaked key has serial 7, so the fetch below succeeds and
  // stores list 1 as the newest one seen.
  srv.AddFile(listPath, revocationText(1, {3}));
  ASSERT_TRUE(updater()->FetchManifest(Context::Background()));

  srv.AddFile(listPath, revocationText(2, {3, 7}));
  // The same message is expected in every step, naming list 2 even where list 1 or none is served.
  // That text shows which list the decision was based on.
  const std::string refused =
      "fetch manifest: signature: release key (certificate serial 7) is revoked by revocation "
      "list 2";
  struct Step {
    const char* name;
    std::string list;  // "-" for none (404)
  } steps[] = {{"the list that revokes it", revocationText(2, {3, 7})},
               {"an older list again", revocationText(1, {3})},
               {"no list at all", "-"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.list == "-") {
      srv.SetBehavior(listPath, Behavior::Status(404));
    } else {
      srv.AddFile(listPath, step.list);
    }
    // A new updater each time, so list 2 can only be known from the record on disk. It also
    // follows that the list is stored although the release that came with it was refused.
    auto r = updater()->CheckUpdate(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), refused);
  }
  auto held = LoadReleaseRecord(recordPath());
  ASSERT_TRUE(held && *held);
  // The record keeps the whole list in base64, not just its number, so the serials it names can
  // still be looked up when the server offers nothing.
  auto list = ParseRevocationList(*DecodeBase64((*held)->RevocationList));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Number, 2u);
  EXPECT_TRUE(list->Revokes(7));

  // A list the root did not sign is refused outright.
  srv.SetBehavior(listPath, {});
  // Its number 3 is higher than the 2 on record and it revokes nothing, so accepting it would
  // bring serial 7 back. It is signed with the leaked release key, which has no say over
  // revocations: only the root has.
  srv.AddFile(listPath, revocationText(3, {}, leaked.PrivateKeyPEM));
  auto forged = updater()->CheckUpdate(Context::Background());
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().Message().rfind(
                "fetch manifest: revocation list: signed by another root key (", 0),
            0u)
      << forged.error().Message();

  // The replacement key, certified anew, signs the next release.
  srv.AddFile(listPath, revocationText(2, {3, 7}));
  published.PublishedAt = "2026-04-02T12:00:00Z";
  const std::string next = test::ManifestJSON(published);
  srv.AddFile("/releases/manifest.json", next);
  srv.AddFile("/releases/manifest.json.sig",
              signWith(next, replacement.PrivateKeyPEM,
                       certify(replacement.PrivateKeyPEM, 8, now - 60, now + 3600)));
  auto ok = updater()->ApplyUpdate(Context::Background(), nullptr);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadFileOrEmpty(installDir + "/duskharbor.pck"), kPack);
}

// A root rotation published beside the manifest is followed from the
// built-in root, step by step; the root reached is remembered, and the old
// root is refused from then on, also once the statements are gone.
TEST_F(SignedFetch, ARotatedRootIsFollowedAndNeverUndone) {
  const ReleaseKeyPair second = newKey();
  const ReleaseKeyPair third = newKey();
  // Each statement sits under the number of the root it introduces, and the old root hands over to
  // the new one: the built-in root to the second, the second to the third. The launcher knows only
  // the first, so it has to take them in this order.
  srv.AddFile("/releases/manifest.json.root-2", rotationText(kTestKeyPEM, second.PrivateKeyPEM, 2));
  srv.AddFile("/releases/manifest.json.root-3",
              rotationText(second.PrivateKeyPEM, third.PrivateKeyPEM, 3));
  const std::string body = test::ManifestJSON(published);
  // Signed by the third root directly, with no certificate. This can only verify after both
  // rotations have been followed.
  publish(sign(body, third.PrivateKeyPEM));
  auto first = updater()->ApplyUpdate(Context::Background(), nullptr);
  ASSERT_TRUE(first) << first.error().Message();
  auto held = LoadReleaseRecord(recordPath());
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->RootNumber, 3);
  EXPECT_EQ((*held)->Root, ReleasePublicKeyHex(third.PrivateKeyPEM).value_or("?"));
  EXPECT_EQ((*held)->PublishedAt, "2026-04-01T12:00:00Z");

  // The statements taken away: the built-in root's newer release is refused,
  // the third root's still accepted, and nothing asks for root 2 again.
  srv.SetBehavior("/releases/manifest.json.root-2", Behavior::Status(404));
  srv.SetBehavior("/releases/manifest.json.root-3", Behavior::Status(404));
  // Counted before the loop so that the comparison at the end covers just the fetches made with
  // the third root already on record.
  const size_t root2Requests = srv.RequestsFor("/releases/manifest.json.root-2").size();
  struct Case {
    const char* name;
    std::string signer;
    std::string publishedAt;
    // The first two cases carry a newer date than the recorded one, so only the signer can be the
    // reason for their refusal. The third has the right signer and an older date: changing the
    // root does not reset the rollback check. The accepted case is last because it moves the
    // recorded date forward.
    std::string want;  // prefix of the error; empty: accepted
  } cases[] = {
      {"the built-in root", kTestKeyPEM, "2026-04-02T12:00:00Z",
       "fetch manifest: signature: does not verify with the root key"},
      {"the second root", second.PrivateKeyPEM, "2026-04-02T12:00:00Z",
       "fetch manifest: signature: does not verify with the root key"},
      {"the third root, an older release", third.PrivateKeyPEM, "2026-03-01T12:00:00Z",
       "fetch manifest: rollback refused: "},
      {"the third root", third.PrivateKeyPEM, "2026-04-02T12:00:00Z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    published.PublishedAt = c.publishedAt;
    const std::string doc = test::ManifestJSON(published);
    srv.AddFile("/releases/manifest.json", doc);
    srv.AddFile("/releases/manifest.json.sig", sign(doc, c.signer));
    auto r = updater()->FetchManifest(Context::Background());
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
    }
  }
  EXPECT_EQ(srv.RequestsFor("/releases/manifest.json.root-2").size(), root2Requests);
  // The first value() unwraps the load result and the second the optional record inside it, so a
  // missing or unreadable record fails the test here as well.
  EXPECT_EQ(LoadReleaseRecord(recordPath()).value().value().RootNumber, 3);
}

// A chain that does not verify step by step is refused, and nothing of it is
// remembered.
TEST_F(SignedFetch, ARotationThatDoesNotVerifyIsRefused) {
  const ReleaseKeyPair next = newKey();
  const ReleaseKeyPair stranger = newKey();
  // Each case breaks another property of the chain: who hands over, which number the new root
  // gets, and the form of the statement. The second is signed by the right root but says 3 in the
  // place of 2; the last one decodes to 15 bytes where a rotation has 208.
  struct Case {
    const char* name;
    std::string statement;
    std::string want;  // prefix
  } cases[] = {
      {"handed over by a stranger", rotationText(stranger.PrivateKeyPEM, next.PrivateKeyPEM, 2),
       "fetch manifest: root rotation 2: hands over from root key "},
      {"numbered out of order", rotationText(kTestKeyPEM, next.PrivateKeyPEM, 3),
       "fetch manifest: root rotation 2: names root 3 where root 2 comes next"},
      {"not a statement", "bm90IGEgc3RhdGVtZW50\n",
       "fetch manifest: root rotation 2: a root rotation has 208 bytes, got 15"},
  };
  const std::string body = test::ManifestJSON(published);
  // Signed by the root the statements try to introduce, so the release would verify if a faulty
  // rotation were followed.
  publish(sign(body, next.PrivateKeyPEM));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.AddFile("/releases/manifest.json.root-2", c.statement);
    auto r = updater()->ApplyUpdate(Context::Background(), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
    // Checked after every case: neither the release nor the root named in a refused statement may
    // be remembered, since a stored root would be believed at the next start.
    EXPECT_FALSE(PathExists(recordPath()));
  }
  EXPECT_TRUE(srv.RequestsFor("/releases/duskharbor.pck").empty());
}

}  // namespace
}  // namespace dh
