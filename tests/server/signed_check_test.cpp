// The page's view of a launcher built with the test release key: a release
// whose signature is missing or wrong is a failed check like any other, and
// an update started from the page downloads nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/json_read.h"
#include "server/launcher_server.h"
#include "support/test_util.h"
#include "support/updater_fixture.h"
#include "update/release_signature.h"

namespace dh {
namespace {

using test::Behavior;
using test::ManifestParams;
using test::Sha256Hex;

// POSTs to the page's API with curl (no Origin header, as the page's own
// requests may be) and returns the reply body.
std::string post(const std::string& url) {
  auto r = test::RunProcess({"/usr/bin/curl", "-s", "-X", "POST", url}, {"no_proxy=*"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

std::string member(const JsonValue& v, std::string_view key) {
  for (const auto& [k, m] : v.members) {
    if (k == key) return m.type == JsonValue::Type::kString ? m.text : "";
  }
  return "";
}

TEST(SignedControlServer, BadSignaturesAreFailedChecksAndUpdatesDownloadNothing) {
  test::UpdaterWithRelease f;
  ManifestParams published;
  const std::string pack(50000, 'p');
  f.release.AddFile("/releases/duskharbor.pck", pack);
  published.pckSHA256 = Sha256Hex(pack);
  published.publishedAt = "2026-04-01T12:00:00Z";
  f.Publish(published);
  f.release.SetBehavior("/releases/manifest.json.sig", Behavior::Status(404));

  LauncherServer server(*f.updater);
  auto url = server.Start();
  ASSERT_TRUE(url) << url.error().message();

  auto check = ParseJson(post(*url + "/api/check"));
  ASSERT_TRUE(check) << check.error().message();
  const std::string want = "fetch manifest: signature: HTTP 404 404 Not Found for " +
                           f.release.URL("/releases/manifest.json.sig");
  EXPECT_EQ(member(*check, "last_error"), want);

  // An update from the page fails with the same message and fetches no artifact.
  post(*url + "/api/update");
  std::string lastError;
  for (int i = 0; i < 200; ++i) {
    auto s = test::RunProcess({"/usr/bin/curl", "-s", *url + "/api/status"}, {"no_proxy=*"});
    auto v = ParseJson(s.out);
    if (v && member(*v, "busy_op").empty() && !member(*v, "last_error").empty()) {
      lastError = member(*v, "last_error");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(lastError, want);
  EXPECT_TRUE(f.release.RequestsFor("/releases/duskharbor.pck").empty());
  EXPECT_FALSE(test::PathExists(f.installDir + "/duskharbor.pck"));
  ASSERT_TRUE(server.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(3))));
}

}  // namespace
}  // namespace dh
