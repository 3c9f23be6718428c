/*
 * Tests of the update check: fetching the release manifest from a loopback server, deciding from
 * it whether the pack, the engine and the launcher need a download, caching the outcome and
 * writing it as JSON. Most tests prepare a server path, run FetchManifest or CheckUpdate, and
 * compare error texts or result fields. Where installed files or settings could carry over between
 * the rows of a table, each row builds a fixture of its own. The last test calls CheckForUpdate
 * directly with an Installation, without an Updater.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "base/json_write.h"
#include "base/text.h"
#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_util.h"
#include "support/updater_fixture.h"
#include "update/installation.h"
#include "update/updater.h"

namespace dh {
namespace {

using test::Behavior;
using test::ManifestParams;
using test::Sha256Hex;
using test::WriteFileOrDie;

class UpdaterCheck : public ::testing::Test, protected test::UpdaterWithRelease {
 protected:
  void SetUp() override {
    // A proxy taken from the environment could divert requests meant for the loopback server. The
    // variables stay unset for the tests that run later in this process.
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(n);
  }
};

// Apart from the empty manifest, each message starts with the step that failed: building the
// request, fetching, reading the body or parsing it. The server paths are prepared so that each
// one stops at a known step.
TEST_F(UpdaterCheck, FetchFailuresCarryTheirMessages) {
  ManifestParams published;
  published.pckSHA256 = Sha256Hex("pack");
  // Valid manifests up to exactly the cap; one byte more is cut and fails.
  std::string doc = test::ManifestJSON(published);
  // The cap is 2 * 1024 * 1024 = 2097152 bytes. Spaces after a JSON document are legal, so a
  // 500-byte manifest followed by 2096652 of them is still valid.
  std::string atCap = doc + std::string(2 * 1024 * 1024 - doc.size(), ' ');
  release.AddFile("/at-cap.json", atCap);
  // The closing brace is the first byte past the cap.
  std::string open = doc.substr(0, doc.size() - 1);
  // Without its last byte this is an unclosed object of 2097152 bytes, so the cut shows up as a
  // parse error, not as a size error.
  release.AddFile("/over-cap.json", open + std::string(2 * 1024 * 1024 - open.size(), ' ') + "}");
  release.AddFile("/huge.json", "{\"notes\":\"" + std::string(3 * 1024 * 1024, 'x') + "\"}");
  release.SetBehavior("/not-modified", Behavior::Status(304));
  release.SetBehavior("/broken", Behavior::Status(500));
  release.AddFile("/empty.json", "");
  release.AddFile("/dropped.json", doc);
  // The declared Content-Length is still that of the whole document, so ten bytes followed by a
  // close fail while the body is read, before any parsing.
  release.SetBehavior("/dropped.json", Behavior::DropAfter(10));

  // The code appears twice in the HTTP messages, once as a number and once in the status text.
  // Prefixes stand where the rest is worded by the parser or the HTTP client. Nothing is expected
  // to listen on port 1, and the unclosed bracket in the last URL fails before any connection is
  // tried.
  struct Case {
    std::string url;
    std::string want;  // full message, or a prefix when it ends in "*"
  } cases[] = {
      {release.URL("/missing.json"), "fetch manifest: HTTP 404 404 Not Found"},
      {release.URL("/not-modified"), "fetch manifest: HTTP 304 304 Not Modified"},
      {release.URL("/broken"), "fetch manifest: HTTP 500 500 Internal Server Error"},
      {release.URL("/over-cap.json"), "parse manifest JSON: *"},
      {release.URL("/huge.json"), "parse manifest JSON: *"},
      {release.URL("/empty.json"), "manifest is empty"},
      {release.URL("/dropped.json"), "read manifest: *"},
      {"http://127.0.0.1:1/manifest.json", "fetch manifest: *"},
      {"http://[::1/manifest.json", "build manifest request: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    SetManifestURL(c.url);
    auto m = updater->FetchManifest(Context::Background());
    EXPECT_FALSE(m) << c.url;
    if (m) continue;
    const std::string& msg = m.error().message();
    if (c.want.back() == '*') {
      // rfind with position 0 can match only at the start, so this is a prefix test that doesn't
      // scan the whole message; the substr drops the "*".
      EXPECT_EQ(msg.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.url << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.url;
    }
  }

  SetManifestURL(release.URL("/at-cap.json"));
  auto m = updater->FetchManifest(Context::Background());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->Version, "1.0.0");
  // A bare FetchManifest returns the manifest without caching it; filling LastManifest is left to
  // operations such as CheckUpdate.
  EXPECT_EQ(updater->LastManifest(), nullptr);

  auto reqs = release.RequestsFor("/at-cap.json");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("Cache-Control"), "no-cache");
}

// The server accepts the request and never answers, so the check is still waiting when the cancel
// arrives after about 100 ms. The error must keep its kind although the prefix was put in front of
// it.
TEST_F(UpdaterCheck, CancelledFetchIsCanceledUnderItsPrefix) {
  release.SetBehavior("/releases/manifest.json",
                      Behavior::Stalled(Behavior::Stall::kBeforeHeaders));
  Updater* u = updater.get();
  Context ctx = Context::Background().WithCancel();
  // The lambda holds a copy of the context, so this also relies on copies sharing their
  // cancellation.
  std::thread t([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto r = u->CheckUpdate(ctx);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable thread would terminate the process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("fetch manifest: ", 0), 0u) << r.error().message();
  EXPECT_EQ(u->LastCheck(), nullptr);
}

TEST(UpdaterCheckOptions, ClientLimitsComeFromTheOptions) {
  test::UpdaterWithRelease f({.HTTP = {.ResponseHeaderTimeout = std::chrono::milliseconds(200)}});
  f.release.SetBehavior("/releases/manifest.json",
                        Behavior::Stalled(Behavior::Stall::kBeforeHeaders));
  // The 8 seconds are a backstop for a client that ignores the option; with the option in force
  // the 200 ms header timeout ends the wait first.
  auto r = f.updater->CheckUpdate(Context::Background().WithTimeout(std::chrono::seconds(8)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fetch manifest: GET " + Quote(f.ManifestURL()) +
                                     ": timeout awaiting response headers");
}

// A check that fails early, before any exchange with a server, leaves the
// shared client able to serve the next check. Names are looked up by the
// test's own resolver.
TEST(UpdaterCheckOptions, AFailedFetchDoesNotSpoilTheNextCheck) {
  UpdaterOptions options;
  // Knows a single name, so the outcome doesn't depend on the machine's DNS: release.test leads to
  // the loopback server and nowhere.test fails.
  options.HTTP.Resolver = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "release.test") return std::vector<std::string>{"127.0.0.1"};
    return Fail("no such host");
  };
  test::UpdaterWithRelease f(options);
  ManifestParams published;
  published.pckSHA256 = Sha256Hex("pack");
  f.Publish(published);
  const std::string literal = f.ManifestURL();
  const std::string named =
      "http://release.test:" + std::to_string(f.release.port()) + "/releases/manifest.json";
  // The three failures come at different points: an unsupported scheme, a failed name lookup and a
  // connection to port 1. An empty want leaves the text of the last unchecked.
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"ftp://127.0.0.1/releases/manifest.json",
       "fetch manifest: GET \"ftp://127.0.0.1/releases/manifest.json\": Protocol \"ftp\" not "
       "supported or disabled in libcurl"},
      {"http://nowhere.test/releases/manifest.json",
       "fetch manifest: GET \"http://nowhere.test/releases/manifest.json\": Could not resolve "
       "host: nowhere.test"},
      {"http://127.0.0.1:1/releases/manifest.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    f.SetManifestURL(c.url);
    auto failed = f.updater->CheckUpdate(Context::Background());
    ASSERT_FALSE(failed);
    if (!c.want.empty()) {
      EXPECT_EQ(failed.error().message(), c.want);
    }
    // Both addresses are tried after each failure, by literal IP and by name, so that a bad state
    // left in either path would show.
    for (const std::string& good : {literal, named}) {
      f.SetManifestURL(good);
      auto r = f.updater->CheckUpdate(Context::Background());
      EXPECT_TRUE(r) << good << ": " << r.error().message();
    }
  }
}

TEST_F(UpdaterCheck, BuildWithoutReleaseKeyIgnoresSignatures) {
  ASSERT_TRUE(releasePublicKey.empty());
  ManifestParams published;
  published.pckSHA256 = Sha256Hex("pack");
  published.publishedAt = "not a time at all";  // never interpreted without a key
  Publish(published);
  release.AddFile("/releases/manifest.json.sig", "not a signature");
  auto m = updater->FetchManifest(Context::Background());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->PublishedAt, "not a time at all");
  // Ignoring goes as far as not asking for the signature, and no record of the release is written.
  EXPECT_TRUE(release.RequestsFor("/releases/manifest.json.sig").empty());
  EXPECT_FALSE(test::PathExists(installDir + "/release_record.json"));
}

TEST_F(UpdaterCheck, RedirectedManifestResolvesAgainstTheConfiguredURL) {
  ManifestParams published;
  published.pckURL = "files/duskharbor.pck";
  published.pckSHA256 = Sha256Hex("pack");
  release.AddFile("/mirror/deep/manifest.json", test::ManifestJSON(published));
  release.SetBehavior("/releases/manifest.json", Behavior::Redirect("/mirror/deep/manifest.json"));
  Updater* u = updater.get();
  auto m = u->FetchManifest(Context::Background());
  ASSERT_TRUE(m) << m.error().message();
  // The relative pack URL is joined to the configured /releases/manifest.json, which gives
  // /releases/files/duskharbor.pck; the address after the redirect would have given
  // /mirror/deep/files/duskharbor.pck.
  EXPECT_EQ((*m)->Platforms.at("darwin_arm64").PCKURL,
            release.URL("/releases/files/duskharbor.pck"));
}

TEST_F(UpdaterCheck, PackAndEngineDecisions) {
  const std::string pack = "pack bytes";
  const std::string exeBytes = "#!/bin/sh\necho engine\n";
  const std::string zipDigest = Sha256Hex("the archive, not the executable");
  const std::string exeRel = "Duskharbor.app/Contents/MacOS/Duskharbor";
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

  // The engine is current when its executable hashes to the manifest's digest, or when that digest
  // is an archive's, the install state records it in either letter case and the executable exists.
  // The total adds the sizes of needed parts only: 100 + 50 = 150 with nothing installed, 50 when
  // just the engine is missing. For kMax - 1 plus kMax the plain sum would overflow, so the result
  // must stop at kMax.
  struct Case {
    const char* name;
    bool packOnDisk;
    std::string engineSHA256;  // empty: the manifest has no engine
    bool exeOnDisk;
    std::string stateEngineSHA256;  // empty: no install state
    int64_t pckSize, engineSize;
    bool wantNeedsPCK, wantNeedsEngine;
    std::string wantLocalEngine;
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
    // A fresh fixture for each row, so that files and state of one row can't satisfy the next.
    test::UpdaterWithRelease f;
    ManifestParams published;
    published.pckSHA256 = Sha256Hex(pack);
    published.pckSize = c.pckSize;
    if (!c.engineSHA256.empty()) {
      published.engineURL = "engine.zip";
      published.engineSHA256 = c.engineSHA256;
      published.engineSize = c.engineSize;
      published.executable = exeRel;
    }
    f.Publish(published);
    Updater* u = f.updater.get();
    if (c.packOnDisk) WriteFileOrDie(u->PCKPath(), pack);
    if (c.exeOnDisk) WriteFileOrDie(f.installDir + "/" + exeRel, exeBytes, 0755);
    if (!c.stateEngineSHA256.empty()) {
      InstallState st;
      st.Version = "0.9";
      st.Platform = "darwin_arm64";
      // Deliberately at odds with the pack on disk: needing the pack is decided by hashing the
      // file, not by what the state recorded.
      st.PCKSHA256 = Sha256Hex("stale pack");
      st.EngineSHA256 = c.stateEngineSHA256;
      st.Executable = exeRel;
      st.InstalledAt = "2024-01-01T00:00:00Z";
      ASSERT_TRUE(u->SaveInstallState(st)) << c.name;
    }

    auto r = u->CheckUpdate(Context::Background());
    EXPECT_TRUE(r) << c.name << ": " << r.error().message();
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
    // These compare pointers: the caches must hold the very objects the check returned, not equal
    // copies.
    EXPECT_EQ(u->LastCheck(), *r) << c.name;
    EXPECT_EQ(u->LastManifest(), res.Manifest) << c.name;
  }
}

TEST_F(UpdaterCheck, LauncherDecisionComparesDigestsNotLabels) {
  const std::string running = "running launcher build";
  WriteFileOrDie(dir / "bin/launcher", running, 0755);
  // Only the digest of the launcher's own file counts. A higher version on the same bytes offers
  // nothing, while new bytes under the same version do.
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
    // The launcher file lives in the outer fixture's directory, so the rows share it while each
    // has its own server and install directory.
    test::UpdaterWithRelease f(
        {.ExecutablePath = dir / "bin/launcher", .SkipSelfUpdate = c.skipSelfUpdate});
    ManifestParams published;
    published.pckSHA256 = Sha256Hex("pack");
    published.launcherURL = "launcher";
    published.launcherSHA256 = c.remoteDigest;
    published.launcherSize = 4096;
    published.launcherVersion = c.remoteVersion;
    f.Publish(published);
    auto r = f.updater->CheckUpdate(Context::Background());
    EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    if (!r) continue;
    const CheckResult& res = **r;
    EXPECT_EQ(res.LauncherUpdateAvailable, c.want) << c.name;
    EXPECT_EQ(res.LauncherVersion, "0.1.0") << c.name;
    // Skipping leaves the launcher fields empty although the manifest publishes one; only the
    // running version is still reported.
    if (c.skipSelfUpdate) {
      EXPECT_EQ(res.LauncherRemoteVersion, "") << c.name;
      EXPECT_EQ(res.LauncherRemoteSHA256, "") << c.name;
      EXPECT_EQ(res.LauncherLocalSHA256, "") << c.name;
      EXPECT_EQ(res.LauncherDownloadBytes, 0) << c.name;
    } else {
      EXPECT_EQ(res.LauncherRemoteVersion, c.remoteVersion) << c.name;
      EXPECT_EQ(res.LauncherRemoteSHA256, c.remoteDigest) << c.name;
      EXPECT_EQ(res.LauncherLocalSHA256, Sha256Hex(running)) << c.name;
      // The published size appears even when no update is offered, as the first row shows.
      EXPECT_EQ(res.LauncherDownloadBytes, 4096) << c.name;
    }
  }
}

TEST_F(UpdaterCheck, FailedChecksLeaveTheCacheAlone) {
  ManifestParams published;
  published.pckSHA256 = Sha256Hex("pack");
  Publish(published);
  Updater* u = updater.get();
  auto first = u->CheckUpdate(Context::Background());
  ASSERT_TRUE(first) << first.error().message();
  auto cachedManifest = u->LastManifest();
  ASSERT_NE(cachedManifest, nullptr);

  // This manifest is fetched and parsed without trouble and fails only at the platform lookup, so
  // the cache must not be replaced until that has passed.
  ManifestParams elsewhere = published;
  elsewhere.platform = "windows_amd64";
  Publish(elsewhere);
  auto missing = u->CheckUpdate(Context::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "platform \"darwin_arm64\" not available in manifest");
  EXPECT_EQ(u->LastManifest(), cachedManifest);
  EXPECT_EQ(u->LastCheck(), *first);

  release.SetBehavior("/releases/manifest.json", Behavior::Status(500));
  EXPECT_FALSE(u->CheckUpdate(Context::Background()));
  EXPECT_EQ(u->LastManifest(), cachedManifest);
  EXPECT_EQ(u->LastCheck(), *first);
}

// ordered_json keeps keys in document order; nlohmann's plain json sorts them, which would hide a
// wrong order.
std::vector<std::string> KeysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(CheckResultJson, FieldOrderAndOmittedEmptyFields) {
  auto m = ParseManifest(test::ManifestJSON([] {
                           ManifestParams s;
                           s.pckSHA256 = Sha256Hex("p");
                           return s;
                         }()),
                         "http://127.0.0.1/m.json");
  ASSERT_TRUE(m) << m.error().message();
  CheckResult c;
  c.Manifest = *m;
  c.Platform = "darwin_arm64";
  c.Artifact = (*m)->Platforms.at("darwin_arm64");
  c.LauncherVersion = "0.1.0";
  // 1700000000 seconds is 2023-11-14T22:13:20Z; the extra 250 ms must be written as .25, without
  // the trailing zero, and whole seconds get no fraction at all.
  c.CheckedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                std::chrono::milliseconds(250);

  JsonWriter bare(false);
  WriteCheckResultJson(bare, c);
  auto j = nlohmann::ordered_json::parse(bare.str());
  // These 14 keys are written even when empty or zero, as local_pck_sha256 shows. The six optional
  // ones join in the full result below, at fixed places among them.
  EXPECT_EQ(KeysOf(j), (std::vector<std::string>{
                           "manifest", "platform", "artifact", "local_pck_sha256", "local_pck_size",
                           "executable_exists", "needs_pck", "needs_engine", "update_available",
                           "up_to_date", "total_download_bytes", "launcher_version",
                           "launcher_update_available", "checked_at"}));
  EXPECT_EQ(j["checked_at"], "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(j["local_pck_sha256"], "");

  c.LocalState = InstallState{};
  c.LocalEngineSHA256 = Sha256Hex("e");
  c.LauncherRemoteVersion = "0.2.0";
  c.LauncherLocalSHA256 = Sha256Hex("l");
  c.LauncherRemoteSHA256 = Sha256Hex("r");
  c.LauncherDownloadBytes = 7;
  c.CheckedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  JsonWriter full(false);
  WriteCheckResultJson(full, c);
  j = nlohmann::ordered_json::parse(full.str());
  EXPECT_EQ(KeysOf(j), (std::vector<std::string>{"manifest",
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
  // This test doesn't use the UpdaterCheck fixture, so it clears the proxies itself.
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(n);
  test::TempDir dir;
  test::ReleaseServer release;
  const std::string pack = "pack contents";
  const std::string launcher = "launcher build";
  ManifestParams published;
  published.pckSHA256 = Sha256Hex(pack);
  published.pckSize = static_cast<long long>(pack.size());
  published.launcherURL = "launcher.bin";
  published.launcherSHA256 = Sha256Hex(launcher);
  published.launcherSize = static_cast<long long>(launcher.size());
  release.AddFile("/releases/manifest.json", test::ManifestJSON(published));
  const std::string url = release.URL("/releases/manifest.json");
  // Only "current" gets a pack; the "empty" directory is never created, which must count as
  // nothing installed.
  WriteFileOrDie(dir / "current/duskharbor.pck", pack);
  WriteFileOrDie(dir / "same-launcher", launcher);
  WriteFileOrDie(dir / "old-launcher", "older build");
  auto client = NewHttpClient();

  // The total leaves out the launcher: the first row needs the 13 bytes of "pack contents", while
  // the second is owed a new launcher and still expects 0.
  struct Case {
    const char* name;
    std::string installDir;
    std::string platform;
    std::string executable;  // the launcher's own path
    bool skipSelfUpdate;
    std::string wantError;  // empty: the check succeeds
    bool wantNeedsPCK;
    int64_t wantTotal;
    bool wantLauncherUpdate;
    std::string wantLauncherLocal;
  } cases[] = {
      {"nothing installed", dir / "empty", "darwin_arm64", dir / "same-launcher", false, "", true,
       published.pckSize, false, Sha256Hex(launcher)},
      {"current pack, older launcher", dir / "current", "darwin_arm64", dir / "old-launcher", false,
       "", false, 0, true, Sha256Hex("older build")},
      {"self-update skipped", dir / "current", "darwin_arm64", dir / "old-launcher", true, "",
       false, 0, false, ""},
      {"platform not published", dir / "current", "linux_amd64", dir / "same-launcher", false,
       "platform \"linux_amd64\" not available in manifest", false, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst = test::BareInstallation(c.installDir, url);
    inst.Platform = c.platform;
    inst.ExecutablePath = c.executable;
    auto checked = CheckForUpdate(Context::Background(), *client, inst, c.skipSelfUpdate);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(checked) << checked.error().message();
    const CheckResult& r = **checked;
    ASSERT_TRUE(r.Manifest);
    EXPECT_EQ(r.Platform, c.platform);
    EXPECT_EQ(r.NeedsPCK, c.wantNeedsPCK);
    // With no engine published, being up to date depends on the pack alone; a pending launcher
    // update doesn't change it.
    EXPECT_EQ(r.UpToDate, !c.wantNeedsPCK);
    EXPECT_EQ(r.TotalDownloadBytes, c.wantTotal);
    EXPECT_EQ(r.LauncherUpdateAvailable, c.wantLauncherUpdate);
    EXPECT_EQ(r.LauncherLocalSHA256, c.wantLauncherLocal);
    EXPECT_EQ(r.LauncherRemoteVersion, c.skipSelfUpdate ? "" : "0.2.0");
  }
  // One fetch for each of the four rows: the unpublished platform too is found only after the
  // manifest has been read.
  EXPECT_EQ(release.RequestsFor("/releases/manifest.json").size(), 4u);
}

}  // namespace
}  // namespace dh
