#pragma once

// What the tests of the control server share: JSON and event-stream helpers
// and a fixture with an updater, a release server and the page's session.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json_read.h"
#include "server/launcher_server.h"
#include "support/page_session_client.h"
#include "support/raw_http.h"
#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_util.h"
#include "support/updater_fixture.h"
#include "update/updater.h"

namespace dh::launcher_server_test {

using namespace std::chrono_literals;
using test::Behavior;
using test::PatternedBytes;
using test::RawHttp;
using test::RawResponse;
using test::TempDir;
using Clock = std::chrono::steady_clock;

inline JsonValue parse(const std::string& text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue{};
}

// The member at a dotted path ("progress.stage"), or nullptr.
inline const JsonValue* at(const JsonValue& v, std::string_view path) {
  const JsonValue* cur = &v;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view key = path.substr(0, dot);
    const JsonValue* next = nullptr;
    for (const auto& [k, m] : cur->Members) {
      if (k == key) next = &m;
    }
    if (!next) return nullptr;
    cur = next;
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return cur;
}

inline std::string text(const JsonValue& v, std::string_view path) {
  auto m = at(v, path);
  return m ? m->Text : "<absent>";
}

inline bool flag(const JsonValue& v, std::string_view path) {
  auto m = at(v, path);
  return m && m->Boolean;
}

// "event: NAME\ndata: JSON" split into its parts.
struct Event {
  std::string name;
  std::string data;
};
inline std::optional<Event> parseEvent(const std::optional<std::string>& block) {
  if (!block || !block->starts_with("event: ")) return std::nullopt;
  size_t nl = block->find('\n');
  Event e{block->substr(7, nl - 7), ""};
  if (block->compare(nl + 1, 6, "data: ") == 0) e.data = block->substr(nl + 7);
  return e;
}

// The next event of a stream, skipping keep-alive comments.
inline std::optional<Event> nextEvent(RawHttp& s, std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto block =
        s.NextEvent(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!block) return std::nullopt;
    if (*block == ": keepalive") continue;
    return parseEvent(block);
  }
  return std::nullopt;
}

// Timings short enough for tests.
inline LauncherServerOptions fastOptions() {
  LauncherServerOptions o;
  o.IdleTick = 50ms;
  o.IdleLimit = 400ms;
  o.KeepAliveInterval = 150ms;
  o.ShutdownGrace = 1s;
  o.ReadHeaderTimeout = 300ms;
  return o;
}

class ControlServer : public ::testing::Test {
 protected:
  test::UpdaterWithRelease env;
  TempDir& dir = env.Dir;
  test::ReleaseServer& release = env.Release;
  const std::string& installDir = env.InstallDir;
  std::unique_ptr<Updater>& updater = env.TheUpdater;
  std::unique_ptr<LauncherServer> server;
  uint16_t port = 0;
  // The session of the page this test plays, opened by start().
  test::PageSessionClient page;

  // Starts the server and, unless told otherwise, spends its code as the
  // page does.
  void start(LauncherServerOptions o = fastOptions(), bool openSession = true) {
    server = std::make_unique<LauncherServer>(*updater, std::move(o));
    auto url = server->Start();
    ASSERT_TRUE(url) << url.error().Message();
    ASSERT_EQ(url->rfind("http://127.0.0.1:", 0), 0u) << *url;
    EXPECT_EQ(server->URL(), *url);
    port = test::PortOf(*url);
    EXPECT_EQ(server->PageURL().rfind(*url + "/?code=", 0), 0u) << server->PageURL();
    page = test::PageSessionClient();
    page.Port = port;
    if (!openSession) return;
    auto opened = test::OpenPageSession(server->PageURL());
    ASSERT_TRUE(opened);
    page = *opened;
  }

  // A request as the page sends it: with its session and origin.
  RawResponse call(std::string_view method, std::string_view target, std::string_view headers = "",
                   std::string_view body = "") {
    auto r = page.Request(method, target, headers, body);
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : RawResponse{};
  }

  JsonValue status() { return parse(call("GET", "/api/status").Body); }

  // Publishes a release whose pack trickles out slowly enough for an update
  // to be watched (about 0.3 s).
  void publishSlowRelease() {
    std::string pack = PatternedBytes(64 * 1024, 3);
    release.AddFile("/releases/duskharbor.pck", pack);
    release.SetBehavior("/releases/duskharbor.pck", Behavior::Trickle(4096, 20ms));
    test::ManifestParams params;
    params.PCKSHA256 = test::Sha256Hex(pack);
    params.PCKSize = static_cast<long long>(pack.size());
    release.AddFile("/releases/manifest.json", test::ManifestJSON(params));
  }

  // Opens an event stream and reads its head and first (status) event.
  std::unique_ptr<RawHttp> openStream(int receiveBuffer = 0) {
    auto s = std::make_unique<RawHttp>(port, receiveBuffer);
    EXPECT_TRUE(s->SendRequest("GET", page.EventsTarget(), page.Headers(false)));
    auto head = s->ReadHead();
    EXPECT_TRUE(head);
    if (head) {
      EXPECT_EQ(head->Status, 200);
    }
    auto first = nextEvent(*s);
    EXPECT_TRUE(first && first->name == "status");
    return s;
  }

  void waitUntilIdle() {
    for (int i = 0; i < 500 && flag(status(), "busy"); ++i) std::this_thread::sleep_for(10ms);
  }
};

}  // namespace dh::launcher_server_test
