// The page's view of a launcher built with the test release key: a release
// whose signature is missing or wrong is a failed check like any other, and
// an update started from the page downloads nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/json_read.h"
#include "server/launcher_server.h"
#include "server/launcher_server_fixture.h"
#include "support/page_session_client.h"
#include "support/test_util.h"
#include "support/updater_fixture.h"
#include "update/release/release_signature.h"

namespace dh {
namespace {

using launcher_server_test::at;
using launcher_server_test::flag;
using test::Behavior;
using test::ManifestParams;
using test::Sha256Hex;

// A request to the page's API with curl, carrying the page's session and
// origin; returns the reply body.
std::string curl(const test::PageSessionClient& page, const std::string& method,
                 const std::string& path) {
  const std::string base = "http://127.0.0.1:" + std::to_string(page.Port);
  auto r = test::RunProcess(
      {"/usr/bin/curl", "-s", "-X", method, "-H", "Cookie: " + page.Cookie, "-H",
       "X-Duskharbor-Session: " + page.Token, "-H", "Origin: " + base, base + path},
      {"no_proxy=*"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  return r.Out;
}

std::string member(const JsonValue& v, std::string_view key) {
  for (const auto& [k, m] : v.Members) {
    if (k == key) return m.Type == JsonValue::Type::kString ? m.Text : "";
  }
  return "";
}

TEST(SignedControlServer, BadSignaturesAreFailedChecksAndUpdatesDownloadNothing) {
  test::UpdaterWithRelease f;
  ManifestParams published;
  const std::string pack(50000, 'p');
  f.Release.AddFile("/releases/duskharbor.pck", pack);
  published.PCKSHA256 = Sha256Hex(pack);
  published.PublishedAt = "2026-04-01T12:00:00Z";
  f.Publish(published);
  f.Release.SetBehavior("/releases/manifest.json.sig", Behavior::Status(404));

  LauncherServer server(*f.TheUpdater);
  auto url = server.Start();
  ASSERT_TRUE(url) << url.error().Message();
  auto page = test::OpenPageSession(server.PageURL());
  ASSERT_TRUE(page);

  auto check = ParseJson(curl(*page, "POST", "/api/check"));
  ASSERT_TRUE(check) << check.error().Message();
  const std::string want = "fetch manifest: signature: HTTP 404 404 Not Found for " +
                           f.Release.URL("/releases/manifest.json.sig");
  EXPECT_EQ(member(*check, "last_error"), want);

  // An update from the page fails with the same message and fetches no artifact.
  curl(*page, "POST", "/api/update");
  std::string lastError;
  for (int i = 0; i < 200; ++i) {
    auto v = ParseJson(curl(*page, "GET", "/api/status"));
    if (v && member(*v, "busy_op").empty() && !member(*v, "last_error").empty()) {
      lastError = member(*v, "last_error");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(lastError, want);
  EXPECT_TRUE(f.Release.RequestsFor("/releases/duskharbor.pck").empty());
  EXPECT_FALSE(test::PathExists(f.InstallDir + "/duskharbor.pck"));
  ASSERT_TRUE(server.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(3))));
}

// An expired manifest is a failed check, not a damaged install: the game
// installed before stays in place and up to date by the last good check, so
// the page keeps PLAY, and the error is of its own kind.
TEST(SignedControlServer, AnExpiredManifestKeepsTheInstalledGamePlayable) {
  test::UpdaterWithRelease f;
  ManifestParams published;
  const std::string pack(50000, 'p');
  const std::string key = test::ReadFileOrEmpty(DH_TEST_RELEASE_KEY_FILE);
  f.Release.AddFile("/releases/duskharbor.pck", pack);
  published.PCKSHA256 = Sha256Hex(pack);
  published.PublishedAt = "2026-04-01T12:00:00Z";
  auto publishSigned = [&] {
    const std::string body = test::ManifestJSON(published);
    f.Publish(body);
    f.Release.AddFile("/releases/manifest.json.sig", SignRelease(key, body).value_or(""));
  };
  publishSigned();
  ASSERT_TRUE(f.TheUpdater->ApplyUpdate(Context::Background(), nullptr));

  published.PublishedAt = "2026-04-02T12:00:00Z";
  published.Expires = "2026-05-01T00:00:00Z";
  publishSigned();
  LauncherServer server(*f.TheUpdater);
  auto url = server.Start();
  ASSERT_TRUE(url) << url.error().Message();
  auto page = test::OpenPageSession(server.PageURL());
  ASSERT_TRUE(page);

  auto status = ParseJson(curl(*page, "POST", "/api/check"));
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(member(*status, "last_error"),
            "fetch manifest: manifest expired at 2026-05-01T00:00:00Z; the release host may be "
            "serving a stale release");
  EXPECT_EQ(member(*status, "last_error_class"), "stale");
  EXPECT_TRUE(flag(*status, "pck_exists"));
  const JsonValue* check = at(*status, "check");
  ASSERT_NE(check, nullptr);
  EXPECT_TRUE(flag(*check, "up_to_date"));
  EXPECT_EQ(test::ReadFileOrEmpty(f.InstallDir + "/duskharbor.pck"), pack);
  ASSERT_TRUE(server.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(3))));
}

}  // namespace
}  // namespace dh
