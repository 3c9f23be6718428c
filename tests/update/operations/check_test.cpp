/*
 * Exercises the update check against a local HTTP release server: fetching and parsing the
 * manifest, comparing it with what is on disk, and reporting the outcome. A test publishes a
 * manifest or scripts a server reply, calls FetchManifest, CheckUpdate or CheckForUpdate, then
 * compares the result, the error text and the requests the server recorded. The Updater keeps its
 * last successful check and that check's manifest, so several tests run checks in sequence and
 * look at what is cached between them. The later tests drive the retry policy through its
 * announcements, a controllable clock and cancellation from a second thread.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "base/json_write.h"
#include "base/text.h"
#include "platform/activity_log.h"
#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_clock.h"
#include "support/test_util.h"
#include "support/updater_fixture.h"
#include "update/installation/installation.h"
#include "update/updater.h"

namespace dh {
namespace {

using test::Behavior;
using test::ManifestParams;
using test::Sha256Hex;
using test::WriteFileOrDie;

// The release fixture is a base class, so its server, updater and install directory are already
// built when SetUp runs and can be named directly in the test bodies. SetUp then clears the proxy
// variables, since an inherited proxy could otherwise receive the requests meant for the local
// server.
class UpdaterCheck : public ::testing::Test, protected test::UpdaterWithRelease {
 protected:
  void SetUp() override {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(n);
  }
};

TEST_F(UpdaterCheck, FetchFailuresCarryTheirMessages) {
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex("pack");
  // Valid manifests up to exactly the cap; one byte more is cut and fails.
  std::string doc = test::ManifestJSON(published);
  // JSON allows whitespace after the document, so padding with spaces gives a body of exactly
  // 2,097,152 bytes that still parses. The subtraction is unsigned: doc has to stay shorter than 2
  // MiB or the count would wrap to a huge number.
  std::string atCap = doc + std::string(2 * 1024 * 1024 - doc.size(), ' ');
  Release.AddFile("/at-cap.json", atCap);
  // The closing brace is the first byte past the cap.
  std::string open = doc.substr(0, doc.size() - 1);
  // Padding goes inside the object here, because cutting spaces that follow a complete document
  // would leave valid JSON and the cap would go unnoticed. With the brace as byte 2,097,153, a
  // body cut at the cap is an unclosed object.
  Release.AddFile("/over-cap.json", open + std::string(2 * 1024 * 1024 - open.size(), ' ') + "}");
  // The cap falls inside the string value, so the part that is kept ends in an unterminated string
  // and fails to parse.
  Release.AddFile("/huge.json", "{\"notes\":\"" + std::string(3 * 1024 * 1024, 'x') + "\"}");
  Release.SetBehavior("/not-modified", Behavior::Status(304));
  Release.SetBehavior("/broken", Behavior::Status(500));
  Release.AddFile("/empty.json", "");
  Release.AddFile("/dropped.json", doc);
  // A body that breaks off is expected under "read manifest: ", which keeps it apart from the
  // "fetch manifest: " failures where no usable response arrived.
  Release.SetBehavior("/dropped.json", Behavior::DropAfter(10));

  struct Case {
    std::string url;
    std::string want;  // full message, or a prefix when it ends in "*"
  } cases[] = {
      {Release.URL("/missing.json"), "fetch manifest: HTTP 404 404 Not Found"},
      {Release.URL("/not-modified"), "fetch manifest: HTTP 304 304 Not Modified"},
      {Release.URL("/broken"), "fetch manifest: HTTP 500 500 Internal Server Error"},
      {Release.URL("/over-cap.json"), "parse manifest JSON: *"},
      {Release.URL("/huge.json"), "parse manifest JSON: *"},
      {Release.URL("/empty.json"), "manifest is empty"},
      {Release.URL("/dropped.json"), "read manifest: *"},
      {"http://127.0.0.1:1/manifest.json", "fetch manifest: *"},
      {"http://[::1/manifest.json", "build manifest request: *"},
  };
  // One updater goes through all the failing addresses in turn, so a case also relies on the
  // earlier failures having left it usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    SetManifestURL(c.url);
    auto m = TheUpdater->FetchManifest(Context::Background());
    EXPECT_FALSE(m) << c.url;
    // The error is read only after a failure. Using continue instead of an ASSERT lets the
    // remaining addresses run when one unexpectedly succeeds.
    if (m) continue;
    const std::string& msg = m.error().Message();
    // back() needs a non-empty string, so a new case must give some expected text, at least "*".
    if (c.want.back() == '*') {
      // rfind with start position 0 can match only at the beginning, so a result of 0 means
      // "starts with". The substr drops the "*" marker first.
      EXPECT_EQ(msg.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.url << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.url;
    }
  }

  SetManifestURL(Release.URL("/at-cap.json"));
  auto m = TheUpdater->FetchManifest(Context::Background());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Version, "1.0.0");
  // FetchManifest hands its manifest to the caller without caching it. LastManifest stays null
  // even after this success; it is a completed CheckUpdate that fills it.
  EXPECT_EQ(TheUpdater->LastManifest(), nullptr);

  auto reqs = Release.RequestsFor("/at-cap.json");
  // ASSERT rather than EXPECT, because the lines below index reqs[0] and must not run on an empty
  // list.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("Cache-Control"), "no-cache");
}

// The server accepts the request but holds back its headers, so CheckUpdate is still waiting when
// the other thread cancels about 100 ms later. The error must keep its kCanceled kind even though
// the "fetch manifest: " prefix is added to its text.
TEST_F(UpdaterCheck, CancelledFetchIsCanceledUnderItsPrefix) {
  Release.SetBehavior("/releases/manifest.json",
                      Behavior::Stalled(Behavior::Stall::kBeforeHeaders));
  Updater* u = TheUpdater.get();
  Context ctx = Context::Background().WithCancel();
  // The lambda holds its own copy of the context. Cancelling that copy also ends the check running
  // on ctx, so copies share one cancellation state.
  std::thread t([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto r = u->CheckUpdate(ctx);
  // The join comes before the first ASSERT, which returns from the test on failure; destroying a
  // thread that is still joinable would terminate the whole process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().Message();
  EXPECT_EQ(r.error().Message().rfind("fetch manifest: ", 0), 0u) << r.error().Message();
  EXPECT_EQ(u->LastCheck(), nullptr);
}

// Two limits compete here: 200 ms for the response headers, set through the options, and 8 s on
// the context. The expected message names the header timeout, which shows that the option reached
// the client and ended the wait before the context did.
TEST(UpdaterCheckOptions, ClientLimitsComeFromTheOptions) {
  test::UpdaterWithRelease f({.HTTP = {.ResponseHeaderTimeout = std::chrono::milliseconds(200)}});
  f.Release.SetBehavior("/releases/manifest.json",
                        Behavior::Stalled(Behavior::Stall::kBeforeHeaders));
  auto r = f.TheUpdater->CheckUpdate(Context::Background().WithTimeout(std::chrono::seconds(8)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fetch manifest: GET " + Quote(f.ManifestURL()) +
                                     ": timeout awaiting response headers");
}

// A check that fails early, before any exchange with a server, leaves the
// shared client able to serve the next check. Names are looked up by the
// test's own resolver.
TEST(UpdaterCheckOptions, AFailedFetchDoesNotSpoilTheNextCheck) {
  UpdaterOptions options;
  // Maps one invented name to loopback and refuses the others, so the outcome does not depend on
  // the machine's DNS.
  options.HTTP.Resolver = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "release.test") return std::vector<std::string>{"127.0.0.1"};
    return Fail("no such host");
  };
  test::UpdaterWithRelease f(options);
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex("pack");
  f.Publish(published);
  const std::string literal = f.ManifestURL();
  const std::string named =
      "http://release.test:" + std::to_string(f.Release.Port()) + "/releases/manifest.json";
  // The failures happen at different stages: a malformed URL, a name that does not resolve and a
  // port that refuses. An empty want checks that the check failed, not what it said.
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://[::1/releases/manifest.json", ""},
      {"http://nowhere.test/releases/manifest.json",
       "fetch manifest: GET \"http://nowhere.test/releases/manifest.json\": Could not resolve "
       "host: nowhere.test"},
      {"http://127.0.0.1:1/releases/manifest.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    f.SetManifestURL(c.url);
    auto failed = f.TheUpdater->CheckUpdate(Context::Background());
    ASSERT_FALSE(failed);
    if (!c.want.empty()) {
      EXPECT_EQ(failed.error().Message(), c.want);
    }
    // A failure is followed by a check through both addresses on the same updater, so three
    // failures are interleaved with six checks that must succeed.
    for (const std::string& good : {literal, named}) {
      f.SetManifestURL(good);
      auto r = f.TheUpdater->CheckUpdate(Context::Background());
      EXPECT_TRUE(r) << good << ": " << r.error().Message();
    }
  }
}

TEST_F(UpdaterCheck, BuildWithoutReleaseKeyIgnoresSignatures) {
  // The expectations below hold only for a build with no release key, so the test stops here in a
  // build that has one.
  ASSERT_TRUE(kReleasePublicKey.empty());
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex("pack");
  published.PublishedAt = "not a time at all";  // never interpreted without a key
  Publish(published);
  // The signature file is really published, so the empty request list below means that nobody
  // asked for it, not that it was missing.
  Release.AddFile("/releases/manifest.json.sig", "not a signature");
  auto m = TheUpdater->FetchManifest(Context::Background());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->PublishedAt, "not a time at all");
  EXPECT_TRUE(Release.RequestsFor("/releases/manifest.json.sig").empty());
  // A check without a key leaves no release record in the install directory.
  EXPECT_FALSE(test::PathExists(InstallDir + "/release_record.json"));
}

TEST_F(UpdaterCheck, RedirectedManifestResolvesAgainstTheConfiguredURL) {
  ManifestParams published;
  // A relative address, so the result depends on the base it is joined to. Against the configured
  // /releases/manifest.json it gives /releases/files/duskharbor.pck; against the redirect target
  // it would give /mirror/deep/files/duskharbor.pck.
  published.PCKURL = "files/duskharbor.pck";
  published.PCKSHA256 = Sha256Hex("pack");
  Release.AddFile("/mirror/deep/manifest.json", test::ManifestJSON(published));
  Release.SetBehavior("/releases/manifest.json", Behavior::Redirect("/mirror/deep/manifest.json"));
  Updater* u = TheUpdater.get();
  auto m = u->FetchManifest(Context::Background());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Platforms.at("darwin_arm64").PCKURL,
            Release.URL("/releases/files/duskharbor.pck"));
}

// Runs the pack and engine decisions as a table. The pack is judged by the digest of the file on
// disk. The engine counts as current when the executable's own digest matches the manifest, or
// when the executable exists and the install state records the manifest's digest; otherwise it is
// needed, provided the manifest offers one.
TEST_F(UpdaterCheck, PackAndEngineDecisions) {
  const std::string pack = "pack bytes";
  const std::string exeBytes = "#!/bin/sh\necho engine\n";
  // Taken from other bytes than exeBytes, so the executable on disk cannot match it directly and
  // the decision has to rest on the recorded digest.
  const std::string zipDigest = Sha256Hex("the archive, not the executable");
  const std::string exeRel = "Duskharbor.app/Contents/MacOS/Duskharbor";
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

  struct Case {
    const char* name;
    bool packOnDisk;
    std::string engineSHA256;  // empty: the manifest has no engine
    bool exeOnDisk;
    // Compared without regard to letter case: the upper-case recording of zipDigest counts as a
    // match, and the result reports the digest in lower case.
    std::string stateEngineSHA256;  // empty: no install state
    int64_t pckSize, engineSize;
    bool wantNeedsPCK, wantNeedsEngine;
    // Empty unless the installed engine was recognised as the manifest's. A different recorded
    // digest such as that of "old" is not passed on.
    std::string wantLocalEngine;
    // Adds up the sizes of the needed parts only: 100 + 50 = 150 with nothing installed, 50 when
    // just the engine is missing. The sum stops at the int64_t maximum, so (kMax - 1) + kMax gives
    // kMax instead of overflowing into a negative number.
    int64_t wantTotal;
  } cases[] = {
      {"nothing installed", false, zipDigest, false, "", 100, 50, true, true, "", 150},
      {"pack current, state disagrees", true, "", false, Sha256Hex("other"), 100, 0, false, false,
       "", 0},
      {"no engine in manifest, no executable", true, "", false, "", 100, 0, false, false, "", 0},
      {"executable digest matches", false, Sha256Hex(exeBytes), true, "", 100, 50, true, false,
       Sha256Hex(exeBytes), 100},
      {"zip engine recorded upper-case", true, zipDigest, true, ToUpperASCII(zipDigest), 100, 50,
       false, false, zipDigest, 0},
      {"zip engine, executable deleted", true, zipDigest, false, ToUpperASCII(zipDigest), 100, 50,
       false, true, "", 50},
      {"zip engine, other digest recorded", true, zipDigest, true, Sha256Hex("old"), 100, 50, false,
       true, "", 50},
      {"unknown sizes add nothing", false, zipDigest, false, "", 0, 0, true, true, "", 0},
      {"sizes near 2^63 saturate", false, zipDigest, false, "", kMax - 1, kMax, true, true, "",
       kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for every case, so files, install state and cached results from one row cannot
    // influence the next.
    test::UpdaterWithRelease f;
    ManifestParams published;
    published.PCKSHA256 = Sha256Hex(pack);
    published.PCKSize = c.pckSize;
    if (!c.engineSHA256.empty()) {
      published.EngineURL = "engine.zip";
      published.EngineSHA256 = c.engineSHA256;
      published.EngineSize = c.engineSize;
      published.Executable = exeRel;
    }
    f.Publish(published);
    Updater* u = f.TheUpdater.get();
    if (c.packOnDisk) WriteFileOrDie(u->PCKPath(), pack);
    if (c.exeOnDisk) WriteFileOrDie(f.InstallDir + "/" + exeRel, exeBytes, 0755);
    if (!c.stateEngineSHA256.empty()) {
      InstallState st;
      st.Version = "0.9";
      st.Platform = "darwin_arm64";
      // Deliberately not the digest of pack. Rows with the right pack on disk still expect
      // NeedsPCK to be false, so the recorded pack digest must not decide.
      st.PCKSHA256 = Sha256Hex("stale pack");
      st.EngineSHA256 = c.stateEngineSHA256;
      st.Executable = exeRel;
      st.InstalledAt = "2024-01-01T00:00:00Z";
      ASSERT_TRUE(u->SaveInstallState(st)) << c.name;
    }

    auto r = u->CheckUpdate(Context::Background());
    // The text streamed into a gtest check is evaluated only when the check fails, so r.error() is
    // not called on a successful result.
    EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    if (!r) continue;
    const CheckResult& res = **r;
    EXPECT_EQ(res.NeedsPCK, c.wantNeedsPCK) << c.name;
    EXPECT_EQ(res.NeedsEngine, c.wantNeedsEngine) << c.name;
    EXPECT_EQ(res.LocalEngineSHA256, c.wantLocalEngine) << c.name;
    EXPECT_EQ(res.TotalDownloadBytes, c.wantTotal) << c.name;
    EXPECT_EQ(res.UpdateAvailable, c.wantNeedsPCK || c.wantNeedsEngine) << c.name;
    EXPECT_EQ(res.UpToDate, !res.UpdateAvailable) << c.name;
    EXPECT_EQ(res.ExecutableExists, c.exeOnDisk) << c.name;
    EXPECT_EQ(res.LocalPCKSHA256, c.packOnDisk ? Sha256Hex(pack) : "") << c.name;
    EXPECT_EQ(res.LocalPCKSize, c.packOnDisk ? static_cast<int64_t>(pack.size()) : 0) << c.name;
    EXPECT_EQ(res.LocalState.has_value(), !c.stateEngineSHA256.empty()) << c.name;
    EXPECT_EQ(res.Platform, "darwin_arm64") << c.name;
    EXPECT_EQ(res.LauncherVersion, "0.1.0") << c.name;
    // Compares pointers, not contents: the cache holds the very object the caller was given, and
    // its Manifest is the one LastManifest returns.
    EXPECT_EQ(u->LastCheck(), *r) << c.name;
    EXPECT_EQ(u->LastManifest(), res.Manifest) << c.name;
  }
}

// The launcher is compared by the digest of the file at ExecutablePath. A new label on identical
// bytes is no update, while new bytes under the old label are one.
TEST_F(UpdaterCheck, LauncherDecisionComparesDigestsNotLabels) {
  const std::string running = "running launcher build";
  WriteFileOrDie(Dir / "bin/launcher", running, 0755);
  struct Case {
    const char* name;
    std::string remoteDigest;
    std::string remoteVersion;
    bool skipSelfUpdate;
    bool want;
  } cases[] = {
      {"same bytes, new label", Sha256Hex(running), "9.9.9", false, false},
      {"other bytes, same label", Sha256Hex("newer build"), "0.1.0", false, true},
      {"self-update disabled", Sha256Hex("newer build"), "0.2.0", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::UpdaterWithRelease f(
        {.ExecutablePath = Dir / "bin/launcher", .SkipSelfUpdate = c.skipSelfUpdate});
    ManifestParams published;
    published.PCKSHA256 = Sha256Hex("pack");
    published.LauncherURL = "launcher";
    published.LauncherSHA256 = c.remoteDigest;
    // Larger than the 22 bytes of the file on disk, and the first case still reports no update, so
    // the size takes no part in the decision.
    published.LauncherSize = 4096;
    published.LauncherVersion = c.remoteVersion;
    f.Publish(published);
    auto r = f.TheUpdater->CheckUpdate(Context::Background());
    EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    if (!r) continue;
    const CheckResult& res = **r;
    EXPECT_EQ(res.LauncherUpdateAvailable, c.want) << c.name;
    EXPECT_EQ(res.LauncherVersion, "0.1.0") << c.name;
    // With self-update disabled the launcher fields stay empty although the manifest offers a
    // launcher; the running version is still reported.
    if (c.skipSelfUpdate) {
      EXPECT_EQ(res.LauncherRemoteVersion, "") << c.name;
      EXPECT_EQ(res.LauncherRemoteSHA256, "") << c.name;
      EXPECT_EQ(res.LauncherLocalSHA256, "") << c.name;
      EXPECT_EQ(res.LauncherDownloadBytes, 0) << c.name;
    } else {
      EXPECT_EQ(res.LauncherRemoteVersion, c.remoteVersion) << c.name;
      EXPECT_EQ(res.LauncherRemoteSHA256, c.remoteDigest) << c.name;
      EXPECT_EQ(res.LauncherLocalSHA256, Sha256Hex(running)) << c.name;
      // The manifest's size is passed on even when the digests agree, so a non-zero value does not
      // by itself mean that a launcher download is due.
      EXPECT_EQ(res.LauncherDownloadBytes, 4096) << c.name;
    }
  }
}

// Covers two kinds of failure after one good check: a manifest that arrives but lacks this
// platform, and one that does not arrive. Both must leave the earlier manifest and result in
// place.
TEST_F(UpdaterCheck, FailedChecksLeaveTheCacheAlone) {
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex("pack");
  Publish(published);
  Updater* u = TheUpdater.get();
  auto first = u->CheckUpdate(Context::Background());
  ASSERT_TRUE(first) << first.error().Message();
  auto cachedManifest = u->LastManifest();
  ASSERT_NE(cachedManifest, nullptr);

  ManifestParams elsewhere = published;
  elsewhere.Platform = "windows_amd64";
  Publish(elsewhere);
  auto missing = u->CheckUpdate(Context::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "platform \"darwin_arm64\" not available in manifest");
  // The new manifest was fetched and parsed before the platform lookup failed, yet the old one is
  // still cached. The cache may be replaced only once the whole check has succeeded.
  EXPECT_EQ(u->LastManifest(), cachedManifest);
  EXPECT_EQ(u->LastCheck(), *first);

  Release.SetBehavior("/releases/manifest.json", Behavior::Status(500));
  EXPECT_FALSE(u->CheckUpdate(Context::Background()));
  EXPECT_EQ(u->LastManifest(), cachedManifest);
  EXPECT_EQ(u->LastCheck(), *first);
}

// Relies on ordered_json, which keeps keys in the order they were parsed; the plain json type
// would sort them and hide the order the writer used.
std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(CheckResultJson, FieldOrderAndOmittedEmptyFields) {
  auto m = ParseManifest(test::ManifestJSON([] {
                           ManifestParams s;
                           s.PCKSHA256 = Sha256Hex("p");
                           return s;
                         }()),
                         "http://127.0.0.1/m.json");
  ASSERT_TRUE(m) << m.error().Message();
  CheckResult c;
  c.Manifest = *m;
  c.Platform = "darwin_arm64";
  c.Artifact = (*m)->Platforms.at("darwin_arm64");
  c.LauncherVersion = "0.1.0";
  // 250 ms past the second, to pin the fraction format: it is written as ".25", without trailing
  // zeros.
  c.CheckedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                std::chrono::milliseconds(250);

  JsonWriter bare(false);
  WriteCheckResultJson(bare, c);
  auto j = nlohmann::ordered_json::parse(bare.str());
  // Six keys are absent compared with the full list further down: local_state, local_engine_sha256
  // and four launcher details. The flags and local_pck_size are written although they are false or
  // zero.
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{
                           "manifest", "platform", "artifact", "local_pck_sha256", "local_pck_size",
                           "executable_exists", "needs_pck", "needs_engine", "update_available",
                           "up_to_date", "total_download_bytes", "launcher_version",
                           "launcher_update_available", "checked_at"}));
  EXPECT_EQ(j["checked_at"], "2023-11-14T22:13:20.25Z");
  // An empty pack digest is still written, unlike the empty engine digest, which is left out.
  EXPECT_EQ(j["local_pck_sha256"], "");

  // A default-constructed state is enough to make local_state appear, because it is the optional's
  // presence that counts, not its contents.
  c.LocalState = InstallState{};
  c.LocalEngineSHA256 = Sha256Hex("e");
  c.LauncherRemoteVersion = "0.2.0";
  c.LauncherLocalSHA256 = Sha256Hex("l");
  c.LauncherRemoteSHA256 = Sha256Hex("r");
  c.LauncherDownloadBytes = 7;
  // A whole second this time, for which the time must be written with no fraction and no decimal
  // point.
  c.CheckedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  JsonWriter full(false);
  WriteCheckResultJson(full, c);
  j = nlohmann::ordered_json::parse(full.str());
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"manifest",
                                                 "platform",
                                                 "artifact",
                                                 "local_state",
                                                 "local_pck_sha256",
                                                 "local_pck_size",
                                                 "local_engine_sha256",
                                                 "executable_exists",
                                                 "needs_pck",
                                                 "needs_engine",
                                                 "update_available",
                                                 "up_to_date",
                                                 "total_download_bytes",
                                                 "launcher_version",
                                                 "launcher_remote_version",
                                                 "launcher_local_sha256",
                                                 "launcher_remote_sha256",
                                                 "launcher_download_bytes",
                                                 "launcher_update_available",
                                                 "checked_at"}));
  EXPECT_EQ(j["checked_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(j["manifest"]["version"], "1.0.0");
}

// The check alone: an installation snapshot and a client are all it needs,
// and what it finds depends on them only.
TEST(CheckForUpdate, ComparesTheInstallationItIsGiven) {
  // This test has no fixture to clear the proxy variables, so it does so itself before the client
  // is created.
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(n);
  test::TempDir dir;
  test::ReleaseServer release;
  const std::string pack = "pack contents";
  const std::string launcher = "launcher build";
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex(pack);
  published.PCKSize = static_cast<long long>(pack.size());
  published.LauncherURL = "launcher.bin";
  published.LauncherSHA256 = Sha256Hex(launcher);
  published.LauncherSize = static_cast<long long>(launcher.size());
  release.AddFile("/releases/manifest.json", test::ManifestJSON(published));
  const std::string url = release.URL("/releases/manifest.json");
  WriteFileOrDie(dir / "current/duskharbor.pck", pack);
  WriteFileOrDie(dir / "same-launcher", launcher);
  WriteFileOrDie(dir / "old-launcher", "older build");
  auto client = NewHttpClient();

  struct Case {
    const char* name;
    std::string installDir;
    std::string platform;
    std::string executable;  // the launcher's own path
    bool skipSelfUpdate;
    std::string wantError;  // empty: the check succeeds
    bool wantNeedsPCK;
    // Leaves the launcher out: the second case has a launcher update pending and still expects 0.
    int64_t wantTotal;
    bool wantLauncherUpdate;
    std::string wantLauncherLocal;
  } cases[] = {
      {"nothing installed", dir / "empty", "darwin_arm64", dir / "same-launcher", false, "", true,
       published.PCKSize, false, Sha256Hex(launcher)},
      {"current pack, older launcher", dir / "current", "darwin_arm64", dir / "old-launcher", false,
       "", false, 0, true, Sha256Hex("older build")},
      {"self-update skipped", dir / "current", "darwin_arm64", dir / "old-launcher", true, "",
       false, 0, false, ""},
      {"platform not published", dir / "current", "linux_amd64", dir / "same-launcher", false,
       "platform \"linux_amd64\" not available in manifest", false, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh from the case's values. The directories, launcher paths and platform differ,
    // while the manifest URL and the client stay the same.
    Installation inst = test::BareInstallation(c.installDir, url);
    inst.Platform = c.platform;
    inst.ExecutablePath = c.executable;
    auto checked = CheckForUpdate(Context::Background(), *client, inst, c.skipSelfUpdate);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(checked) << checked.error().Message();
    const CheckResult& r = **checked;
    ASSERT_TRUE(r.Manifest);
    EXPECT_EQ(r.Platform, c.platform);
    EXPECT_EQ(r.NeedsPCK, c.wantNeedsPCK);
    // Up to date refers to the installed game. The older launcher in the second case does not
    // change it.
    EXPECT_EQ(r.UpToDate, !c.wantNeedsPCK);
    EXPECT_EQ(r.TotalDownloadBytes, c.wantTotal);
    EXPECT_EQ(r.LauncherUpdateAvailable, c.wantLauncherUpdate);
    EXPECT_EQ(r.LauncherLocalSHA256, c.wantLauncherLocal);
    // published sets no launcher version here, so "0.2.0" comes from the fixture's defaults and
    // has to change with them.
    EXPECT_EQ(r.LauncherRemoteVersion, c.skipSelfUpdate ? "" : "0.2.0");
  }
  // Four cases make four requests. The unpublished platform costs a single GET as well, since it
  // is discovered in a manifest that arrived intact and is not retried.
  EXPECT_EQ(release.RequestsFor("/releases/manifest.json").size(), 4u);
}

// The manifest's own GET retries its passing failures with the downloads'
// policy; each retry is announced before its pause.
class ManifestRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(n);
    published.PCKSHA256 = Sha256Hex("pack");
  }

  // Serves document (empty: the published manifest) at path with behavior b,
  // and fetches the manifest from there.
  Result<std::shared_ptr<const Manifest>> fetch(const std::string& path, const Behavior& b,
                                                ManifestFetchOptions options,
                                                const std::string& document = "") {
    release.AddFile(path, document.empty() ? test::ManifestJSON(published) : document);
    release.SetBehavior(path, b);
    // Replaces any Announce the caller put in options, so a test that needs its own callback has
    // to call FetchManifest directly.
    options.Announce = [this](const std::string& text) { said.push_back(text); };
    return FetchManifest(Context::Background(), *client,
                         test::BareInstallation(dir / "install", release.URL(path)), options);
  }

  test::TempDir dir;
  test::ReleaseServer release;
  std::shared_ptr<HttpClient> client = NewHttpClient();
  ManifestParams published;
  // Announced retries in order. It grows across calls to fetch within one test, so tests that loop
  // over cases clear it first.
  std::vector<std::string> said;
};

TEST_F(ManifestRetry, APassingServerFailureIsRetriedAfterOneAnnouncedRetry) {
  Behavior busy = Behavior::Status(503);
  // The first request gets the 503 and the next one gets the document, which is why the server
  // sees two requests.
  busy.Refusals = 1;
  // The number of pauses is the number of retries allowed: two entries give "of 2", although one
  // retry suffices here. The 1 ms pause is rounded to "0.0 s" in the announcement.
  auto m = fetch("/m.json", busy, {.Retry = {.Pauses = {std::chrono::milliseconds(1), {}}}});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Version, "1.0.0");
  EXPECT_EQ(said, std::vector<std::string>{
                      "retry 1 of 2 in 0.0 s after: fetch manifest: HTTP 503 503 Service "
                      "Unavailable"});
  EXPECT_EQ(release.RequestsFor("/m.json").size(), 2u);
}

// A client error or a document that does not parse would be no different a moment later. The
// policy passed below does allow one retry, so the single request shows that the kind of failure
// decided.
TEST_F(ManifestRetry, AFinalAnswerIsNotRetried) {
  struct Case {
    const char* path;
    Behavior behavior;
    std::string document;  // empty: the published manifest
    std::string wantPrefix;
  } cases[] = {
      {"/gone.json", Behavior::Status(404), "", "fetch manifest: HTTP 404"},
      {"/forbidden.json", Behavior::Status(403), "", "fetch manifest: HTTP 403"},
      {"/garbled.json", Behavior{}, "{ not json", "parse manifest JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    said.clear();
    auto m = fetch(c.path, c.behavior, {.Retry = {.Pauses = {std::chrono::milliseconds(1)}}},
                   c.document);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message().rfind(c.wantPrefix, 0), 0u) << m.error().Message();
    EXPECT_TRUE(said.empty());
    EXPECT_EQ(release.RequestsFor(c.path).size(), 1u);
  }
}

// A server's Retry-After longer than the pause is waited instead, up to the
// policy's cap. The clock moves on an hour at each reading, so that no pause
// is waited in real time.
TEST_F(ManifestRetry, RetryAfterIsHonouredUpToTheCap) {
  test::TestClock clock(std::chrono::hours(1));
  // The pause announced is the longer of the policy's 1 s and the server's value capped at 5 s: 3
  // gives 3.0 s, 600 is cut to 5.0 s, and 0 cannot shorten the wait below 1.0 s.
  struct Case {
    const char* path;
    const char* retryAfter;
    const char* wantPause;
  } cases[] = {
      {"/soon.json", "3", "3.0 s"},
      {"/late.json", "600", "5.0 s"},
      {"/shorter.json", "0", "1.0 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    said.clear();
    Behavior busy = Behavior::Status(503);
    busy.Refusals = 1;
    busy.Headers = {{"Retry-After", c.retryAfter}};
    auto m = fetch(
        c.path, busy,
        {.Retry = {.Pauses = {std::chrono::seconds(1)}, .MaxRetryAfter = std::chrono::seconds(5)},
         .TimeSource = &clock});
    ASSERT_TRUE(m) << m.error().Message();
    // Must be an ASSERT, as said[0] is read next.
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind(std::string("retry 1 of 1 in ") + c.wantPause + " after: ", 0), 0u)
        << said[0];
  }
}

TEST_F(ManifestRetry, CancellingDuringAPauseEndsTheFetchAtOnce) {
  // The fetch helper is not used here because it runs on the background context and installs its
  // own Announce, and this test needs to supply both.
  Context ctx = Context::Background().WithCancel();
  std::thread canceller;
  const auto started = std::chrono::steady_clock::now();
  release.AddFile("/busy.json", test::ManifestJSON(published));
  release.SetBehavior("/busy.json", Behavior::Status(503));
  // Cancelled from another thread once the pause has begun.
  auto m = FetchManifest(ctx, *client,
                         test::BareInstallation(dir / "install", release.URL("/busy.json")),
                         {.Retry = {.Pauses = {std::chrono::seconds(60)}},
                          .TimeSource = nullptr,
                          .Announce = [&](const std::string&) {
                            // The announcement comes before the pause, so the thread sleeps 50 ms
                            // to let the callback return and the 60 s pause begin before it
                            // cancels.
                            canceller = std::thread([ctx] {
                              std::this_thread::sleep_for(std::chrono::milliseconds(50));
                              ctx.Cancel();
                            });
                          }});
  const auto took = std::chrono::steady_clock::now() - started;
  // If no retry was announced the thread was never started, and joining it would throw. The join
  // also has to precede the ASSERT below, which may leave the test early.
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(ErrorKind::kCanceled)) << m.error().Message();
  EXPECT_EQ(m.error().Message().rfind("fetch manifest: ", 0), 0u) << m.error().Message();
  // Well under the 60 s pause, yet loose enough for a slow machine, so passing means that the
  // pause was cut short.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(release.RequestsFor("/busy.json").size(), 1u);
}

// A host that cannot be reached at all is reported at once, not after the
// pauses: a player without a network is told so while the game stays
// playable. A server that answers badly is retried (above).
TEST_F(ManifestRetry, AHostThatCannotBeReachedIsNotRetried) {
  test::RefusingPort refusing;
  // The resolver is fixed when a client is created, so the lookup failure needs a client of its
  // own.
  auto unresolving =
      NewHttpClient({.Resolver = [](const std::string&) -> Result<std::vector<std::string>> {
        return Fail("no such host");
      }});
  struct Case {
    const char* name;
    // Borrowed pointers: client and unresolving own the objects and outlive the table.
    HttpClient* client;
    std::string url;
    std::string wantInError;
  } cases[] = {
      {"refused connection", client.get(),
       "http://127.0.0.1:" + std::to_string(refusing.port()) + "/m.json", "Couldn't connect"},
      {"name that does not resolve", unresolving.get(), "http://nowhere.test/m.json",
       "Could not resolve host: nowhere.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    said.clear();
    // One retry is permitted, so the empty list of announcements shows that the failure itself was
    // judged not worth repeating.
    ManifestFetchOptions options{.Retry = {.Pauses = {std::chrono::milliseconds(1)}}};
    options.Announce = [this](const std::string& text) { said.push_back(text); };
    auto m = FetchManifest(Context::Background(), *c.client,
                           test::BareInstallation(dir / "install", c.url), options);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().Message().find(c.wantInError), std::string::npos) << m.error().Message();
    EXPECT_TRUE(said.empty());
  }
}

// Through the Updater: the downloads' policy applies (the fixture's short
// pauses), and the retry is written to the activity log.
TEST_F(UpdaterCheck, AManifestRetryIsLogged) {
  auto log = ActivityLog::Open(Dir / "logs");
  ASSERT_TRUE(log) << log.error().Message();
  InstallProcessLog(std::move(*log));
  ManifestParams published;
  published.PCKSHA256 = Sha256Hex("pack");
  Publish(published);
  Behavior busy = Behavior::Status(503);
  // Two refusals use two of the three retries that "of 3" stands for, and the third request
  // succeeds.
  busy.Refusals = 2;
  Release.SetBehavior("/releases/manifest.json", busy);
  auto checked = TheUpdater->CheckUpdate(Context::Background());
  // The log is process-wide, so it is removed before the first ASSERT that could end the test;
  // later tests would otherwise inherit it.
  InstallProcessLog(nullptr);
  ASSERT_TRUE(checked) << checked.error().Message();
  const std::string text = test::ReadFileOrEmpty(Dir / "logs/launcher.log");
  for (const char* n : {"1", "2"}) {
    // The search starts at the closing bracket, so whatever the log writes before it is not
    // compared. The newline at the end makes sure nothing follows the message.
    EXPECT_NE(text.find(std::string("] check: retry ") + n +
                        " of 3 in 0.0 s after: fetch manifest: HTTP 503 503 Service Unavailable\n"),
              std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace dh
