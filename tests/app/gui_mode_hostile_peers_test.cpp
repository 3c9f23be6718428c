// The windowed mode's server under hostile local peers, in a real launcher
// process held to the 256 descriptors a macOS process gets by default: no
// request ends it, and connections beyond its cap do not lock the page out.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/background_process.h"
#include "support/page_session_client.h"
#include "support/raw_http.h"
#include "support/release_server.h"
#include "support/test_util.h"

namespace dh {
namespace {

using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::RawHttp;
using test::TempDir;

constexpr const char* kListening = "Duskharbor Forge Launcher UI listening at ";

TEST(WindowedUnderHostilePeers, KeepsServingThePageAtTheDescriptorLimitOfMacOS) {
  TempDir tmp;
  test::ReleaseServer releases;
  releases.AddFile("/releases/manifest.json", "{}");
  BackgroundProcess launcher(
      {"/usr/bin/prlimit", "--nofile=256:256", "--", DH_LAUNCHER_EXE, "--dir", tmp / "install",
       "--manifest", releases.URL("/releases/manifest.json"), "--no-open"},
      {"HOME=" + (tmp / "home"), "PATH=" + (tmp / "bin"), "XDG_CACHE_HOME"}, tmp.Path(),
      "launcher");
  auto url = launcher.WaitForLine(kListening, 20s);
  ASSERT_TRUE(url) << launcher.Out() << launcher.Err();
  const auto port = static_cast<uint16_t>(std::stoi(url->substr(url->rfind(':') + 1)));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // A trailer longer than a header field can be once ended the process.
  RawHttp trailer(port);
  trailer.Send("POST /api/heartbeat HTTP/1.1\r\n" + host +
               "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " + std::string(65534, 't') +
               "\r\n\r\n");
  auto refused = trailer.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 431);

  // More idle and stalled connections than the process has descriptors.
  std::vector<std::unique_ptr<RawHttp>> hostile;
  for (int i = 0; i < 300; ++i) {
    hostile.push_back(std::make_unique<RawHttp>(port));
    if (i % 2 == 1) hostile.back()->Send("GET / HTTP/1.1\r\n" + host);
  }
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto page = test::RawRequest(port, "GET", "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Status, 200);
  }
  EXPECT_TRUE(launcher.Running());

  launcher.Signal(SIGTERM);
  auto ended = launcher.Wait(5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ExitCode, 0) << launcher.Err();
}

// Below its connection cap in descriptors, a flood of connections that say
// nothing, or half a request, leaves the page (with its session) served on
// the connection it keeps and on new ones alike.
TEST(WindowedUnderHostilePeers, ThePageIsServedThroughAFloodBelowTheDescriptorLimit) {
  TempDir tmp;
  test::ReleaseServer releases;
  releases.AddFile("/releases/manifest.json", "{}");
  BackgroundProcess launcher(
      {"/usr/bin/prlimit", "--nofile=64:64", "--", DH_LAUNCHER_EXE, "--dir", tmp / "install",
       "--manifest", releases.URL("/releases/manifest.json"), "--no-open"},
      {"HOME=" + (tmp / "home"), "PATH=" + (tmp / "bin"), "XDG_CACHE_HOME"}, tmp.Path(),
      "launcher");
  auto url = launcher.WaitForLine(kListening, 20s);
  ASSERT_TRUE(url) << launcher.Out() << launcher.Err();
  auto page = test::OpenPageSession(*url);
  ASSERT_TRUE(page);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(page->Port) + "\r\n";
  RawHttp kept(page->Port);
  ASSERT_TRUE(kept.Request("GET", "/api/status", page->Headers(false)));

  std::vector<std::unique_ptr<RawHttp>> flood;
  for (int i = 0; i < 150; ++i) {
    flood.push_back(std::make_unique<RawHttp>(page->Port));
    if (i % 2 == 1) flood.back()->Send("GET / HTTP/1.1\r\n" + host);
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto again = kept.Request("GET", "/api/status", page->Headers(false));
    ASSERT_TRUE(again) << "the page's own connection was closed";
    EXPECT_EQ(again->Status, 200);
    auto fresh = page->Request("POST", "/api/heartbeat");
    ASSERT_TRUE(fresh) << "a new connection of the page was not served";
    EXPECT_EQ(fresh->Status, 200);
  }
  EXPECT_TRUE(launcher.Running());
  launcher.Signal(SIGTERM);
  auto ended = launcher.Wait(5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ExitCode, 0) << launcher.Err();
}

}  // namespace
}  // namespace dh
