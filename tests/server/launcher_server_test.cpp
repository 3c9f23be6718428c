/*
 * Runs a LauncherServer inside the test process on a loopback port and checks over raw sockets
 * what it answers, what it streams and when it ends. The ControlServer fixture joins a temporary
 * installation, a release server and an updater. A test first prepares releases and options, then
 * calls start(), which takes the port from the server's URL and spends the page code for a
 * session. From then on call() sends requests with that session, and openStream() consumes the
 * first status event so that later reads begin with what follows it. Replies and event data are
 * JSON, looked up by dotted path. The last tests leave HTTP out and drive the server's Impl and
 * SseSubscriber directly.
 */
#include "server/launcher_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/json_read.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/files.h"
#include "server/event_stream.h"
#include "server/page_session.h"
#include "server/server_impl.h"
#include "support/page_session_client.h"
#include "support/raw_http.h"
#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_util.h"
#include "support/updater_fixture.h"
#include "update/updater.h"

namespace dh {
namespace {

using namespace std::chrono_literals;
using test::Behavior;
using test::PatternedBytes;
using test::RawHttp;
using test::RawResponse;
using test::TempDir;
using Clock = std::chrono::steady_clock;

// ---- JSON helpers ----

JsonValue parse(const std::string& text) {
  // Text that does not parse is recorded as a failure but does not end the test. The caller then
  // gets a default JsonValue, so its lookups run on and fail by themselves instead of
  // dereferencing an empty result.
  auto v = ParseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue{};
}

// The member at a dotted path ("progress.stage"), or nullptr.
const JsonValue* at(const JsonValue& v, std::string_view path) {
  // Each round consumes one key. For "progress.stage" the first finds "progress" in the root, the
  // second finds "stage" inside it, and the path is then empty. An empty path returns v itself.
  // The result points into v, so v must outlive it; a temporary such as status() lives only to the
  // end of the full expression.
  const JsonValue* cur = &v;
  while (!path.empty()) {
    size_t dot = path.find('.');
    // With no dot left, dot is npos and substr(0, npos) takes the whole rest as the key.
    std::string_view key = path.substr(0, dot);
    const JsonValue* next = nullptr;
    for (const auto& [k, m] : cur->Members) {
      // There is no break, so of two members with the same key the last one counts.
      if (k == key) next = &m;
    }
    if (!next) return nullptr;
    cur = next;
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return cur;
}

// An absent member reads as "<absent>" and not as "". A comparison with "" therefore also proves
// that the member is there.
std::string text(const JsonValue& v, std::string_view path) {
  auto m = at(v, path);
  return m ? m->Text : "<absent>";
}

// An absent member reads as false, just like one that is false. A test that has to tell the two
// apart asks at() for nullptr.
bool flag(const JsonValue& v, std::string_view path) {
  auto m = at(v, path);
  return m && m->Boolean;
}

// "event: NAME\ndata: JSON" split into its parts.
struct Event {
  std::string name;
  // Left empty when the block's second line does not begin with "data: ".
  std::string data;
};
// Gives nullopt when the read brought nothing and for a block that is not an event, such as a
// keep-alive comment. Example: in "event: status\ndata: {}" the newline is at 13, so the name is
// the 6 characters from 7 on and the data begins at 13 + 7 = 20, past the newline and "data: ".
std::optional<Event> parseEvent(const std::optional<std::string>& block) {
  if (!block || !block->starts_with("event: ")) return std::nullopt;
  size_t nl = block->find('\n');
  Event e{block->substr(7, nl - 7), ""};
  // For a block without a newline nl is npos and nl + 1 wraps to 0. The comparison then looks at
  // "event:", does not match, and the data stays empty.
  if (block->compare(nl + 1, 6, "data: ") == 0) e.data = block->substr(nl + 7);
  return e;
}

// The next event of a stream, skipping keep-alive comments.
std::optional<Event> nextEvent(RawHttp& s, std::chrono::milliseconds timeout = 5000ms) {
  // The deadline is set once for the whole call, and each read gets only what is left of it.
  // Keep-alive comments, which come every 150 ms under fastOptions(), therefore cannot stretch the
  // wait.
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto block =
        s.NextEvent(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    // Nothing came in the time left, or the stream has ended. Loops of the form "while (auto e =
    // nextEvent(...))" end here.
    if (!block) return std::nullopt;
    if (*block == ": keepalive") continue;
    return parseEvent(block);
  }
  return std::nullopt;
}

// Timings short enough for tests.
LauncherServerOptions fastOptions() {
  // Several tests count on these values. The idle tests wait 800 ms and 1000 ms against the limit
  // of 400 ms, the keep-alive test expects two periods of 150 ms, and the slow-head test sends a
  // byte every 50 ms against the 300 ms header limit. A change here has to be carried into them.
  LauncherServerOptions o;
  o.IdleTick = 50ms;
  o.IdleLimit = 400ms;
  o.KeepAliveInterval = 150ms;
  o.ShutdownGrace = 1s;
  o.ReadHeaderTimeout = 300ms;
  return o;
}

// The server is declared after env, so it is destroyed first, while the updater it was built on
// still exists. For the same reason env.Rebuild() is called only before a server is started: a
// running one would be left with the updater it was given.
class ControlServer : public ::testing::Test {
 protected:
  // Owns the installation, the release server and the updater. The four members below are
  // references into it and hold nothing themselves.
  test::UpdaterWithRelease env;
  TempDir& dir = env.Dir;
  test::ReleaseServer& release = env.Release;
  const std::string& installDir = env.InstallDir;
  // Refers to the owning pointer and not to the updater behind it, so it follows whichever updater
  // env holds at the moment.
  std::unique_ptr<Updater>& updater = env.TheUpdater;
  std::unique_ptr<LauncherServer> server;
  // Zero until start() has read the port from the server's URL.
  uint16_t port = 0;
  // The session of the page this test plays, opened by start().
  test::PageSessionClient page;

  // Starts the server and, unless told otherwise, spends its code as the
  // page does.
  void start(LauncherServerOptions o = fastOptions(), bool openSession = true) {
    // An ASSERT in here returns from start() only, and the test that called it goes on. The
    // updater is passed as it is now, so changes made through env.Rebuild() must come before this
    // call.
    server = std::make_unique<LauncherServer>(*updater, std::move(o));
    auto url = server->Start();
    ASSERT_TRUE(url) << url.error().Message();
    ASSERT_EQ(url->rfind("http://127.0.0.1:", 0), 0u) << *url;
    EXPECT_EQ(server->URL(), *url);
    port = test::PortOf(*url);
    EXPECT_EQ(server->PageURL().rfind(*url + "/?code=", 0), 0u) << server->PageURL();
    // Forgets the session of an earlier server. With openSession false the page keeps its port but
    // no cookie and no token, so call() then sends requests without a session.
    page = test::PageSessionClient();
    page.Port = port;
    if (!openSession) return;
    // This spends the code in PageURL(). A code buys one session, so a test that wants to spend it
    // itself has to pass openSession as false.
    auto opened = test::OpenPageSession(server->PageURL());
    ASSERT_TRUE(opened);
    page = *opened;
  }

  // A request as the page sends it: with its session and origin.
  RawResponse call(std::string_view method, std::string_view target, std::string_view headers = "",
                   std::string_view body = "") {
    // When no reply comes, the failure is recorded and a default response is returned, so the
    // caller can go on comparing fields without first checking an optional.
    auto r = page.Request(method, target, headers, body);
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : RawResponse{};
  }

  // Each use is a request of its own and takes a new snapshot, so two calls may see different
  // states. Checks that belong together are made on one stored result.
  JsonValue status() { return parse(call("GET", "/api/status").Body); }

  // Publishes a release whose pack trickles out slowly enough for an update
  // to be watched (about 0.3 s).
  void publishSlowRelease() {
    std::string pack = PatternedBytes(64 * 1024, 3);
    release.AddFile("/releases/duskharbor.pck", pack);
    // The pack goes out as 65536 / 4096 = 16 pieces with 20 ms between them, about 320 ms in all.
    // That leaves time for a second request to arrive while the update is still running.
    release.SetBehavior("/releases/duskharbor.pck", Behavior::Trickle(4096, 20ms));
    test::ManifestParams params;
    // Digest and size are taken from the very bytes published above. If they differed, the update
    // would end in an error and not in "ready".
    params.PCKSHA256 = test::Sha256Hex(pack);
    params.PCKSize = static_cast<long long>(pack.size());
    release.AddFile("/releases/manifest.json", test::ManifestJSON(params));
  }

  // Opens an event stream and reads its head and first (status) event.
  std::unique_ptr<RawHttp> openStream(int receiveBuffer = 0) {
    // The receive buffer size is handed to the socket; the test of a stalled page passes 4096 so
    // that its connection fills up early. The token travels in the target from EventsTarget(), the
    // cookie in the headers.
    auto s = std::make_unique<RawHttp>(port, receiveBuffer);
    EXPECT_TRUE(s->SendRequest("GET", page.EventsTarget(), page.Headers(false)));
    auto head = s->ReadHead();
    EXPECT_TRUE(head);
    // EXPECT does not stop the function, so the head is looked at only if there is one.
    if (head) {
      EXPECT_EQ(head->Status, 200);
    }
    // A new stream opens with a snapshot. Reading it here means that the next event a test sees
    // was caused by something the test did after this call.
    auto first = nextEvent(*s);
    EXPECT_TRUE(first && first->name == "status");
    return s;
  }

  void waitUntilIdle() {
    // Polls up to 500 times with 10 ms between, about 5 s. It returns without a failure even if
    // the server is still busy at the end, so the caller checks the flag again where it matters.
    for (int i = 0; i < 500 && flag(status(), "busy"); ++i) std::this_thread::sleep_for(10ms);
  }
};

// Paths are matched exactly after percent-decoding and without the query, so "/api/status/" is a
// 404. A known path with the wrong method is a 405, and HEAD does not pass for GET on the API
// paths listed. Each of these replies, refusals and unknown paths included, is JSON marked
// no-store, and those with a body end in one newline.
TEST_F(ControlServer, RoutesAnswerTheirMethodsAndEverythingElseIsRefused) {
  start();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* error;  // expected "error" text, or nullptr
  } cases[] = {
      {"GET", "/api/status", 200, nullptr},
      {"HEAD", "/api/status", 405, nullptr},
      {"POST", "/api/status", 405, "method not allowed"},
      {"HEAD", "/api/events", 405, nullptr},
      {"POST", "/api/events", 405, "method not allowed"},
      {"GET", "/api/check", 405, "method not allowed"},
      {"GET", "/api/update", 405, "method not allowed"},
      {"GET", "/api/update-launcher", 405, "method not allowed"},
      {"GET", "/api/verify", 405, "method not allowed"},
      {"GET", "/api/launch", 405, "method not allowed"},
      {"PUT", "/api/config", 405, "method not allowed"},
      {"GET", "/api/heartbeat", 405, "method not allowed"},
      {"post", "/api/heartbeat", 405, "method not allowed"},  // methods are case-sensitive
      {"POST", "/api/heartbeat", 200, nullptr},
      {"GET", "/api/status/", 404, nullptr},
      {"GET", "/api/other", 404, nullptr},
      {"GET", "/api", 404, nullptr},
      {"GET", "/missing.js", 404, nullptr},
      {"GET", "/api/%73tatus", 200, nullptr},  // percent-escapes are decoded before matching
      {"GET", "/api/status?fresh=1", 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // A connection for each case, so that a reply framed wrongly spoils only its own case and not
    // the one after it.
    RawHttp conn(port);
    auto r = conn.Request(c.method, c.target, page.Headers());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Header("Cache-Control"), "no-store");
    EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(r->HasHeader("Allow"));
    // A reply to HEAD has headers but no body, so the checks below do not apply to it.
    if (std::string_view(c.method) == "HEAD") continue;
    ASSERT_FALSE(r->Body.empty());
    EXPECT_EQ(r->Body.back(), '\n');
    if (c.error) {
      EXPECT_EQ(r->Body, std::string("{\"error\":\"") + c.error + "\"}\n");
    }
    // For an unknown path only the shape is fixed, an object with an "error" member; its wording
    // is left open.
    if (c.status == 404) {
      EXPECT_NE(r->Body.find("\"error\""), std::string::npos);
    }
  }
  EXPECT_EQ(call("POST", "/api/heartbeat").Body, "{\"ok\":true}\n");
}

// The page's files are fetched here without cookie or token: a browser has to load the page before
// its script can hold a token. The API request on the same connection needs both.
TEST_F(ControlServer, ServesTheEmbeddedPageWithContentTypesAndHead) {
  start();
  struct Case {
    const char* target;
    const char* file;
    const char* type;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/styles.css", "styles.css", "text/css; charset=utf-8"},
      {"/backdrop.jpg", "backdrop.jpg", "image/jpeg"},
      {"/icon.svg", "icon.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The expected bytes are read from the source tree while the test runs, but the server holds
    // the copy built into it. After an edit in ui/ the program must be built again before this
    // comparison can hold.
    const std::string want = test::ReadFileOrEmpty(std::string(DH_SOURCE_DIR) + "/ui/" + c.file);
    RawHttp conn(port);
    auto get = conn.Request("GET", c.target);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->Status, 200);
    EXPECT_EQ(get->Header("Content-Type"), c.type);
    EXPECT_EQ(get->Header("Cache-Control"), "no-store");
    EXPECT_TRUE(get->Body == want) << "the file as it was at build time";
    // Sent on the connection the GET used. The HEAD reply names the length of the body it leaves
    // out; were that body sent all the same, its bytes would be read as the start of the next
    // reply, and the request after it would fail.
    auto head = conn.Request("HEAD", c.target);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Status, 200);
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(want.size()));
    auto after = conn.Request("GET", "/api/status", page.Headers());
    ASSERT_TRUE(after) << "nothing of a body followed the HEAD reply";
    EXPECT_EQ(after->Status, 200);
  }
  EXPECT_EQ(call("POST", "/").Status, 405);

  // For a player who chose English the page is marked as English before its
  // script runs; nothing else in it changes.
  const std::string html = test::ReadFileOrEmpty(std::string(DH_SOURCE_DIR) + "/ui/index.html");
  // Needed before the replacement below: if the tag were missing, find() would return npos and
  // replace() would throw.
  ASSERT_NE(html.find("<html lang=\"tr\">"), std::string::npos);
  std::string english = html;
  // The tag <html lang="tr"> is 16 characters long and so is its replacement. The expected page
  // keeps its length and differs in two letters.
  english.replace(english.find("<html lang=\"tr\">"), 16, "<html lang=\"en\">");
  ASSERT_EQ(call("POST", "/api/config", "", R"({"locale":"en"})").Status, 200);
  for (const char* target : {"/", "/index.html"}) {
    SCOPED_TRACE(target);
    auto get = RawHttp(port).Request("GET", target);
    ASSERT_TRUE(get);
    EXPECT_TRUE(get->Body == english);
  }
}

// The Origin must equal the server's own address character by character, or one of ExtraOrigins.
// An upper-case scheme, a trailing slash, a missing port and a second Origin line are each
// refused. The rule covers POST and PUT; GET and HEAD pass with a foreign origin or none.
TEST_F(ControlServer, RequestsThatChangeThingsNeedThisServersOwnOrigin) {
  LauncherServerOptions o = fastOptions();
  o.ExtraOrigins = {"http://localhost:5173"};
  start(o);
  const std::string p = std::to_string(port);
  // A neighbouring port that is certainly not ours. 65535 has no successor in 16 bits, so 1 is
  // taken there.
  const std::string other = std::to_string(port == 65535 ? 1 : port + 1);
  auto origin = [](const std::string& value) { return "Origin: " + value + "\r\n"; };
  struct Case {
    const char* method;
    std::string originLines;  // "" for none
    bool refused;
  } cases[] = {
      {"POST", origin("http://127.0.0.1:" + p), false},
      // localhost may lead to [::1], where another program may hold the port.
      {"POST", origin("http://localhost:" + p), true},
      {"POST", origin("http://localhost:5173"), false},  // named by the developer
      {"POST", "", true},
      {"POST", origin(""), true},
      {"POST", origin("http://127.0.0.1:" + other), true},
      {"POST", origin("http://localhost:" + other), true},
      {"POST", origin("http://localhost:5174"), true},
      {"POST", origin("http://127.0.0.1:" + p + "/"), true},
      {"POST", origin("http://127.0.0.1:" + p + "/anything"), true},
      {"POST", origin("http://127.0.0.1:" + p + ".evil.example"), true},
      {"POST", origin("HTTP://127.0.0.1:" + p), true},
      {"POST", origin("https://127.0.0.1:" + p), true},
      {"POST", origin("http://127.0.0.1"), true},
      {"POST", origin("http://[::1]:" + p), true},
      {"POST", origin("null"), true},
      {"POST", origin("http://evil.example"), true},
      {"POST", origin("http://127.0.0.1:" + p) + origin("http://evil.example"), true},
      {"PUT", origin("http://evil.example"), true},
      {"PUT", "", true},
      {"GET", origin("http://evil.example"), false},
      {"GET", "", false},
      {"HEAD", origin("http://evil.example"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.originLines.empty() ? "(none)" : c.originLines));
    const bool head = std::string_view(c.method) == "HEAD";
    RawHttp conn(port);
    // Headers(false) brings the session but no Origin line. The lines of the case are then the
    // only ones sent, which the cases with none and with two depend on.
    ASSERT_TRUE(conn.SendRequest(c.method, "/api/heartbeat", page.Headers(false) + c.originLines));
    auto r = conn.ReadResponse(head);
    ASSERT_TRUE(r);
    if (c.refused) {
      EXPECT_EQ(r->Status, 403);
      EXPECT_EQ(r->Body, "{\"error\":\"forbidden origin\"}\n");
      EXPECT_FALSE(r->HasHeader("Cache-Control"));
    } else {
      // The heartbeat path takes POST only, so a GET or HEAD that gets past the origin rule ends
      // in 405. PUT with a foreign origin gives 403 and not 405, which shows that the origin is
      // judged before the method.
      EXPECT_EQ(r->Status, std::string_view(c.method) == "POST" ? 200 : 405);
      EXPECT_EQ(r->Header("Cache-Control"), "no-store");
    }
  }
}

// A code is traded for a session by one GET of "/?code=...". A wrong code is answered by a
// redirect to "/" without a cookie, and the right code still works after all the wrong tries. The
// session is not opened by start() here, so the code is still unspent.
TEST_F(ControlServer, TheCodeBuysOneSessionOnce) {
  start(fastOptions(), false);
  // PageURL() begins with URL(), so what remains is "/?code=" and the code. The prefix is 7
  // characters long, hence substr(7) below.
  const std::string target = server->PageURL().substr(server->URL().size());
  ASSERT_EQ(target.rfind("/?code=", 0), 0u) << target;
  const std::string code = target.substr(7);
  // Codes, tokens and cookie values share one form: 64 characters, digits and lower-case a to f.
  const auto isSecret = [](const std::string& v) {
    return v.size() == 64 && v.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  EXPECT_TRUE(isSecret(code)) << code;

  // Wrong codes buy nothing and do not use the right one up.
  struct Wrong {
    const char* name;
    std::string target;
  } wrong[] = {
      {"another code", "/?code=" + std::string(64, '0')},
      {"half of it", "/?code=" + code.substr(0, 32)},
      {"in upper case", "/?code=" + ToUpperASCII(code)},
      {"with more after it", "/?code=" + code + "0"},
      {"empty", "/?code="},
      {"as another parameter", "/?other=" + code},
  };
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.name);
    auto r = call("GET", w.target);
    // Under another parameter name the value is not taken for a code at all. The page is served as
    // usual, without the redirect that a wrong code gets.
    if (w.target.starts_with("/?other")) {
      EXPECT_EQ(r.Status, 200) << "just the page";
    } else {
      EXPECT_EQ(r.Status, 303);
      EXPECT_EQ(r.Header("Location"), "/");
    }
    EXPECT_FALSE(r.HasHeader("Set-Cookie"));
  }
  // Only a GET of the page itself spends it.
  for (const char* method : {"HEAD", "POST"}) {
    SCOPED_TRACE(method);
    RawHttp conn(port);
    ASSERT_TRUE(conn.SendRequest(method, target, page.Headers()));
    // ReadResponse must be told that the request was a HEAD, since the body the headers announce
    // never comes.
    auto r = conn.ReadResponse(std::string_view(method) == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_NE(r->Status, 303);
    EXPECT_FALSE(r->HasHeader("Set-Cookie"));
  }
  auto other = call("GET", "/index.html?code=" + code);
  EXPECT_EQ(other.Status, 200);
  EXPECT_FALSE(other.HasHeader("Set-Cookie"));

  // The one request that spends the code. The reply hands out both halves of the session: the
  // cookie in Set-Cookie and the token in the fragment of Location, a part of the address that
  // browsers do not send to servers.
  auto r = call("GET", target);
  ASSERT_EQ(r.Status, 303);
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  const std::string location = r.Header("Location");
  ASSERT_EQ(location.rfind("/#session=", 0), 0u) << location;
  // "/#session=" is 10 characters long, so the token begins at 10.
  const std::string token = location.substr(10);
  // Browsers keep cookies by host and not by port. The port in the name keeps servers on the same
  // loopback address from overwriting each other's cookie.
  const std::string cookieName = "duskharbor_session_" + std::to_string(port);
  const std::string setCookie = r.Header("Set-Cookie");
  ASSERT_EQ(setCookie.rfind(cookieName + "=", 0), 0u) << setCookie;
  const std::string cookie = setCookie.substr(cookieName.size() + 1, 64);
  EXPECT_EQ(setCookie, cookieName + "=" + cookie + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_TRUE(isSecret(token)) << token;
  EXPECT_TRUE(isSecret(cookie)) << cookie;
  // The three values are independent of each other. Knowing the code, which has been in an
  // address, gives neither half of the session.
  EXPECT_NE(token, code);
  EXPECT_NE(cookie, code);
  EXPECT_NE(cookie, token);

  // Spent: the same address again buys nothing.
  auto again = call("GET", target);
  EXPECT_EQ(again.Status, 303);
  EXPECT_EQ(again.Header("Location"), "/");
  EXPECT_FALSE(again.HasHeader("Set-Cookie"));

  // A session put together by hand from the parts of the reply works, so cookie and token are all
  // a page needs.
  test::PageSessionClient bought{port, cookieName + "=" + cookie, token};
  auto status = bought.Request("GET", "/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, 200);
}

// Another launcher of the installation, knowing the instance secret, gets
// codes for pages of their own; each buys one session, with a cookie of its
// own name, and a session's token goes with its own cookie only. The secret
// itself never travels: each request proves it over a fresh nonce, and each
// answer over the same nonce and what it says.
TEST_F(ControlServer, AnotherLauncherGetsPagesWithSessionsOfTheirOwn) {
  LauncherServerOptions o = fastOptions();
  o.InstanceSecret = std::string(64, 'e');
  start(o);
  // A reference into o stays good after start(), which takes its options by value and moves only
  // its own copy.
  const std::string& secret = o.InstanceSecret;
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  int nonces = 0;
  // Gives nonces of 64 characters that do not repeat within the test: 1 becomes 63 times "a" and
  // then "1". A nonce that was answered once is refused later, so each request meant to succeed
  // needs a new one.
  auto freshNonce = [&] {
    std::string n = std::to_string(++nonces);
    return std::string(64 - n.size(), 'a') + n;
  };
  // Builds the JSON by hand without escaping, which does for the plain letters and digits used
  // here. An empty code leaves the member out, and that is a request for a new code.
  auto body = [](const std::string& nonce, const std::string& proof, const std::string& code) {
    std::string b = "{\"nonce\":\"" + nonce + "\",\"proof\":\"" + proof + "\"";
    if (!code.empty()) b += ",\"code\":\"" + code + "\"";
    return b + "}";
  };
  // Sends no session unless the headers bring one. This path is opened by the proof, so only the
  // Origin line goes with each request.
  auto send = [&](std::string_view method, const std::string& text,
                  const std::string& headers = "") {
    auto r = test::RawRequest(port, method, kPageCodePath, origin + headers, text);
    EXPECT_TRUE(r);
    return r ? *r : RawResponse{};
  };
  // A request as the other launcher makes it; the answer's proof checked.
  struct Answer {
    std::string code;
    bool pending = false;
  };
  // Without a code this asks for a new one; with a code it asks whether that code is still
  // unspent. The request's proof covers nonce and code. The reply is compared byte for byte, with
  // a proof over the same nonce, the code and the pending flag, so an answer changed on the way or
  // kept from an earlier request would not match.
  auto ask = [&](const std::string& code = "") {
    const std::string nonce = freshNonce();
    auto r = send("POST", body(nonce, PageCodeRequestProof(secret, nonce, code), code));
    EXPECT_EQ(r.Status, 200) << r.Body;
    JsonValue v = parse(r.Body);
    Answer a{text(v, "code"), flag(v, "pending")};
    EXPECT_EQ(r.Body, "{\"code\":\"" + a.code + "\",\"pending\":" + (a.pending ? "true" : "false") +
                          ",\"proof\":\"" + PageCodeReplyProof(secret, nonce, a.code, a.pending) +
                          "\"}\n");
    EXPECT_EQ(r.Body.find(secret), std::string::npos);
    return a;
  };

  // A code of the right form that this server never gave out. Asking about it is allowed and gets
  // the same code back with pending false.
  const std::string other(64, 'f');
  // This nonce is used up by the request below, which is answered. The table then sends it again
  // with a proof that is otherwise right, to show that the second use is refused.
  const std::string used = freshNonce();
  ASSERT_EQ(send("POST", body(used, PageCodeRequestProof(secret, used, other), other)).Body,
            "{\"code\":\"" + other + "\",\"pending\":false,\"proof\":\"" +
                PageCodeReplyProof(secret, used, other, false) + "\"}\n");
  const std::string nonce = freshNonce();
  struct Refused {
    const char* name;
    std::string method;
    std::string body;
    std::string headers;
    int status;
  } refused[] = {
      {"no body", "POST", "", "", 400},
      {"no proof", "POST", "{\"nonce\":\"" + nonce + "\"}", "", 401},
      {"a proof made with another secret", "POST",
       body(nonce, PageCodeRequestProof(other, nonce, ""), ""), "", 401},
      {"the secret itself as the proof", "POST", body(nonce, secret, ""), "", 401},
      {"a proof for another code", "POST",
       body(nonce, PageCodeRequestProof(secret, nonce, other), ""), "", 401},
      {"a proof for another nonce", "POST", body(nonce, PageCodeRequestProof(secret, used, ""), ""),
       "", 401},
      {"a nonce used before", "POST", body(used, PageCodeRequestProof(secret, used, ""), ""), "",
       401},
      {"a short nonce", "POST", body("abc", PageCodeRequestProof(secret, "abc", ""), ""), "", 401},
      {"a page's session", "POST", "", page.Headers(false), 400},
      {"GET", "GET", "", "", 405},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // A missing body is a 400 and the wrong method a 405; a body whose proof or nonce does not
    // hold is a 401. A page's session does not replace the proof.
    auto r = send(c.method, c.body, c.headers);
    EXPECT_EQ(r.Status, c.status) << r.Body;
    EXPECT_EQ(r.Body.find("\"code\""), std::string::npos);
  }
  // Without a secret of its own the server answers nobody.
  {
    test::UpdaterWithRelease lone;
    LauncherServer bare(*lone.TheUpdater, fastOptions());
    auto url = bare.Start();
    ASSERT_TRUE(url);
    const uint16_t barePort = test::PortOf(*url);
    const std::string n = freshNonce();
    auto r = test::RawRequest(barePort, "POST", kPageCodePath,
                              "Origin: http://127.0.0.1:" + std::to_string(barePort) + "\r\n",
                              body(n, PageCodeRequestProof("", n, ""), ""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 401);
  }

  const Answer minted = ask();
  EXPECT_EQ(minted.code.size(), 64u);
  EXPECT_TRUE(minted.pending);
  // Asking about a code does not spend it: after this it still opens a session.
  EXPECT_TRUE(ask(minted.code).pending);

  auto second = test::OpenPageSession(server->URL() + "/?code=" + minted.code);
  ASSERT_TRUE(second);
  // The suffix "_1" keeps this cookie apart from the first session's, so two pages in one browser
  // can hold both cookies at once.
  EXPECT_EQ(second->Cookie.substr(0, second->Cookie.find('=')),
            "duskharbor_session_" + std::to_string(port) + "_1");
  EXPECT_FALSE(ask(minted.code).pending);
  // Both sessions work, each with its own cookie; mixed, neither does.
  for (const test::PageSessionClient& p : {page, *second}) {
    auto r = p.Request("GET", "/api/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
  }
  // The first session's cookie with the second one's token. Each half is valid, but they belong to
  // different sessions.
  test::PageSessionClient mixed{port, page.Cookie, second->Token};
  auto r = mixed.Request("GET", "/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 401);

  // Codes not spent are few: a newer one retires the oldest.
  std::vector<std::string> waiting;
  // The page's code and the minted one are spent by now, so only the codes made here are waiting.
  // One more than the limit is asked for, which pushes out exactly the first: waiting[0] is gone
  // and waiting[1] is the oldest left. Asking about a code makes no new one, so the checks below
  // do not move the queue.
  for (size_t i = 0; i < PageSession::kMaxUnspentCodes + 1; ++i) waiting.push_back(ask().code);
  EXPECT_FALSE(ask(waiting.front()).pending);
  EXPECT_TRUE(ask(waiting[1]).pending);
  EXPECT_TRUE(ask(waiting.back()).pending);
  // A retired code is treated like a wrong one: a redirect to "/" without a session.
  auto retired = test::RawRequest(port, "GET", "/?code=" + waiting.front());
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->Header("Location"), "/");
}

// The owner hears that the server is ending while its port is still its
// own (so it can withdraw what sends others there), once, whoever ends it;
// from then on no other launcher is given a code.
TEST_F(ControlServer, TheOwnerHearsOfTheEndBeforeThePortIsLetGo) {
  LauncherServerOptions o = fastOptions();
  o.InstanceSecret = std::string(64, 'e');
  std::atomic<int> calls{0};
  std::optional<RawResponse> askedWhileClosing;
  // Runs in the middle of Shutdown() and sends a request to the same server. The server must
  // therefore still be listening and able to answer while the callback runs; if it held up its own
  // requests here, this call could not finish.
  o.OnClosing = [&] {
    ++calls;
    // Nonce and proof are right, so the 503 checked below can only come from the server's ending
    // and not from a refused proof.
    const std::string nonce(64, 'b');
    askedWhileClosing = test::RawRequest(
        port, "POST", kPageCodePath, "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n",
        "{\"nonce\":\"" + nonce + "\",\"proof\":\"" +
            PageCodeRequestProof(std::string(64, 'e'), nonce, "") + "\"}");
  };
  start(o);
  ASSERT_TRUE(server->Shutdown(Context::Background().WithTimeout(2s)));
  // A second Shutdown() succeeds as well, but the owner is not told again.
  ASSERT_TRUE(server->Shutdown(Context::Background().WithTimeout(2s)));
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(askedWhileClosing) << "the listener had closed before the owner heard of the end";
  EXPECT_EQ(askedWhileClosing->Status, 503);
  EXPECT_FALSE(test::RawHttp(port).Connected()) << "the port is let go after";
  // The server is a member of the fixture and would outlive this function, while its callback
  // refers to local variables. Destroying it here keeps the callback within their lifetime and
  // shows that the destructor does not call it once more.
  server.reset();
  EXPECT_EQ(calls.load(), 1);
}

// Runs each set of incomplete or wrong credentials against each path. Unknown paths and wrong
// methods are in the table too: they give 401 and not 404 or 405, so without a session a caller
// does not learn which paths exist.
TEST_F(ControlServer, EveryApiPathNeedsTheCookieAndTheToken) {
  start();
  // The settings file as it was before the refused requests, among them POSTs that would change
  // language and engine path. The comparison at the end shows that none of them was carried out.
  const std::string configBefore = test::ReadFileOrEmpty(updater->ConfigPath());
  // The 7 skips "/?code=". This code was spent by start(); one of the cases offers it as cookie
  // and token.
  const std::string code = server->PageURL().substr(server->URL().size() + 7);
  const std::string name = page.Cookie.substr(0, page.Cookie.find('='));
  const std::string cookieValue = page.Cookie.substr(name.size() + 1);
  const std::string cookie = "Cookie: " + page.Cookie + "\r\n";
  const std::string token = "X-Duskharbor-Session: " + page.Token + "\r\n";
  const std::string zeros(64, '0');
  struct Credentials {
    const char* name;
    std::string headers;
    std::string query;
  } credentials[] = {
      {"nothing", "", ""},
      {"the cookie alone", cookie, ""},
      {"the token alone", token, ""},
      {"the token in the query", "", "?session=" + page.Token},
      // The event stream's form, which no other path takes.
      {"the cookie and the token in the query", cookie, "?session=" + page.Token},
      {"a wrong cookie", "Cookie: " + name + "=" + zeros + "\r\n" + token, ""},
      {"a wrong token", cookie + "X-Duskharbor-Session: " + zeros + "\r\n", ""},
      {"the cookie under another name",
       "Cookie: duskharbor_session_1=" + cookieValue + "\r\n" + token, ""},
      {"the token twice", cookie + token + token, ""},
      {"the code for both",
       "Cookie: " + name + "=" + code + "\r\nX-Duskharbor-Session: " + code + "\r\n", ""},
      {"the cookie's value as the token", cookie + "X-Duskharbor-Session: " + cookieValue + "\r\n",
       ""},
  };
  struct Path {
    const char* method;
    const char* path;
  } paths[] = {
      {"GET", "/api/status"},     {"GET", "/api/events"},           {"POST", "/api/check"},
      {"POST", "/api/update"},    {"POST", "/api/update-launcher"}, {"POST", "/api/verify"},
      {"POST", "/api/launch"},    {"GET", "/api/config"},           {"POST", "/api/config"},
      {"POST", "/api/heartbeat"}, {"HEAD", "/api/status"},          {"DELETE", "/api/config"},
      {"GET", "/api/other"},      {"GET", "/api/%73tatus"},
  };
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string body = R"({"locale":"en","engine_override_path":"/bin/sh"})";
  for (const auto& p : paths) {
    for (const auto& c : credentials) {
      SCOPED_TRACE(std::string(p.method) + " " + p.path + " with " + c.name);
      // One set of credentials has both headers and a query, the cookie with the token in the
      // query. That is exactly what the event stream accepts, so it is left out for that path
      // alone.
      if (std::string_view(p.path) == "/api/events" && !c.query.empty() && !c.headers.empty()) {
        continue;  // the stream's own form: below
      }
      const bool head = std::string_view(p.method) == "HEAD";
      RawHttp conn(port);
      ASSERT_TRUE(conn.SendRequest(p.method, std::string(p.path) + c.query, origin + c.headers,
                                   std::string_view(p.method) == "POST" ? body : ""));
      auto r = conn.ReadResponse(head);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Status, 401);
      if (!head) {
        EXPECT_EQ(r->Body, "{\"error\":\"unauthorized\"}\n");
      }
    }
  }
  // The stream alone takes its token from the query, and with the cookie only.
  auto stream = openStream();
  stream->Close();
  // The same target without the cookie: the token in the query is not enough alone.
  auto bare = test::RawRequest(port, "GET", page.EventsTarget());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Status, 401);

  // Nothing was done for any of them.
  EXPECT_EQ(test::ReadFileOrEmpty(updater->ConfigPath()), configBefore);
  JsonValue s = status();
  EXPECT_FALSE(flag(s, "busy"));
  EXPECT_EQ(at(s, "last_error"), nullptr);
  EXPECT_EQ(at(s, "check"), nullptr);
  EXPECT_EQ(text(s, "progress.stage"), "");
  // The release server saw no request for the manifest, so neither a check nor an update nor a
  // launcher update was begun behind a 401.
  EXPECT_TRUE(release.RequestsFor("/releases/manifest.json").empty());
}

// Any server on the loopback address can set a cookie of our session's name
// in the player's browser, replacing ours. The page then gets it back with
// its token alone, from its own origin: no restart.
TEST_F(ControlServer, APageWhoseCookieWasReplacedGetsItBackWithItsToken) {
  // POST /api/session is the one API path here that works without a valid cookie. It asks for the
  // server's own origin and for the token, once and in the header. The origin is judged first: a
  // good token without an origin gives 403, the right origin without a token 401.
  start();
  const std::string name = page.Cookie.substr(0, page.Cookie.find('='));
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string token = "X-Duskharbor-Session: " + page.Token + "\r\n";
  // The page as it is after its cookie was overwritten: the same cookie name with another value,
  // while the token it holds is still right.
  test::PageSessionClient replaced{port, name + "=" + std::string(64, '0'), page.Token};
  auto locked = replaced.Request("GET", "/api/status");
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->Status, 401);

  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string headers;
    int status;
  } cases[] = {
      {"the token from its own origin", "POST", "/api/session", own + token, 200},
      {"the token beside the replaced cookie", "POST", "/api/session",
       own + token + "Cookie: " + replaced.Cookie + "\r\n", 200},
      {"no origin", "POST", "/api/session", token, 403},
      {"another loopback origin", "POST", "/api/session",
       "Origin: http://127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1) + "\r\n" + token,
       403},
      {"no token", "POST", "/api/session", own, 401},
      {"a wrong token", "POST", "/api/session",
       own + "X-Duskharbor-Session: " + std::string(64, '0') + "\r\n", 401},
      {"the token twice", "POST", "/api/session", own + token + token, 401},
      {"the token in the query", "POST", "/api/session?session=" + page.Token, own, 401},
      {"the code", "POST", "/api/session",
       own + "X-Duskharbor-Session: " + server->PageURL().substr(server->URL().size() + 7) + "\r\n",
       401},
      {"GET", "GET", "/api/session", own + token, 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = test::RawRequest(port, c.method, c.target, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.status) << r->Body;
    if (c.status == 200) {
      EXPECT_EQ(r->Body, "{\"ok\":true}\n");
      // The reply sets the very cookie the session began with and not a new one. Another tab using
      // the same session is not shut out by this.
      EXPECT_EQ(r->Header("Set-Cookie"), page.Cookie + "; HttpOnly; SameSite=Strict; Path=/");
      EXPECT_EQ(r->Header("Cache-Control"), "no-store");
    } else {
      EXPECT_FALSE(r->HasHeader("Set-Cookie"));
    }
  }
  // With the cookie set again, the page goes on.
  auto renewed = page.Request("GET", "/api/status");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->Status, 200);
}

// The replies are fetched while the table is being built, before the loop starts. They cover
// different ways an answer comes about, from a served file to a refused host, since the headers
// have to be on refusals as well as on successes.
TEST_F(ControlServer, NoReplyMayBeFramed) {
  start();
  struct Case {
    const char* name;
    std::optional<RawResponse> reply;
  } cases[] = {
      {"the page", test::RawRequest(port, "GET", "/")},
      {"the code's redemption", test::RawRequest(port, "GET", "/?code=0")},
      {"a missing file", test::RawRequest(port, "GET", "/missing.js")},
      {"the API", page.Request("GET", "/api/status")},
      {"the API without a session", test::RawRequest(port, "GET", "/api/status")},
      {"a foreign origin",
       page.Request("POST", "/api/heartbeat", "Origin: http://evil.example\r\n")},
      {"a foreign host", test::RawRequest(port, "GET", "/", "Host: evil.example\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.reply);
    EXPECT_EQ(c.reply->Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(c.reply->Header("Content-Security-Policy"),
              "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
    EXPECT_EQ(c.reply->Header("Referrer-Policy"), "no-referrer");
  }
}

// What the HTTP core refuses before the routes see it is answered like any
// other API error: JSON with an "error" text, and the headers of every reply.
TEST_F(ControlServer, RequestsTheHttpCoreRefusesGetTheApiErrorShape) {
  LauncherServerOptions o = fastOptions();
  // The last case announces 100 bytes and sends one. This limit decides how long the test waits
  // for its 408.
  o.ReadBodyTimeout = 300ms;
  start(o);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    const char* body;
  } cases[] = {
      {"a malformed request line", "GET /api/status HTTP/9\r\n" + host + "\r\n", 400,
       "{\"error\":\"bad request\"}\n"},
      {"a head too large",
       "GET /api/status HTTP/1.1\r\n" + host + "X-Filler: " + std::string(70 * 1024, 'a') +
           "\r\n\r\n",
       431, "{\"error\":\"request header fields too large\"}\n"},
      {"a body too large",
       "POST /api/config HTTP/1.1\r\n" + host + page.Headers() + "Content-Length: 2097152\r\n\r\n",
       413, "{\"error\":\"payload too large\"}\n"},
      {"a trailer too large",
       "POST /api/heartbeat HTTP/1.1\r\n" + host + page.Headers() +
           "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " + std::string(70000, 't') +
           "\r\n\r\n",
       431, "{\"error\":\"request header fields too large\"}\n"},
      {"a body that does not come",
       "POST /api/config HTTP/1.1\r\n" + host + page.Headers() + "Content-Length: 100\r\n\r\n{",
       408, "{\"error\":\"request timeout\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttp conn(port);
    // The requests are written as raw bytes, because a client that builds them properly could not
    // send these. The body of 2097152 bytes is announced but never sent, so its 413 comes from
    // Content-Length alone.
    ASSERT_TRUE(conn.Send(c.bytes));
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Body, c.body);
    EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->Header("Cache-Control"), "no-store");
    EXPECT_EQ(r->Header("X-Frame-Options"), "DENY");
    // After such a refusal the server cannot tell where a next request would begin in the bytes
    // still coming, so it says "close" and does close the connection.
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
}

// A browser puts into Host the name the page was loaded from. A foreign name that leads to the
// loopback address therefore shows up here, even though the connection reaches this server. The
// port must be there and must match, and a second Host line is refused even after a right one.
TEST_F(ControlServer, RequestsNamingAnotherHostAreRefused) {
  start();
  const std::string p = std::to_string(port);
  const std::string other = std::to_string(port == 65535 ? 1 : port + 1);
  struct Case {
    std::string hostLines;  // the Host header lines sent, "" for none
    bool refused;
  } cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", false},
      // localhost may lead to [::1], where another program may hold the port.
      {"Host: localhost:" + p + "\r\n", true},
      {"Host: LOCALHOST:" + p + "\r\n", true},
      {"", true},
      {"Host: 127.0.0.1\r\n", true},
      {"Host: localhost\r\n", true},
      {"Host: 127.0.0.1:" + other + "\r\n", true},
      {"Host: evil.example:" + p + "\r\n", true},
      {"Host: evil.example\r\n", true},
      {"Host: [::1]:" + p + "\r\n", true},
      {"Host: 127.0.0.1:" + p + ".evil.example\r\n", true},
      {"Host: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostLines.empty() ? "(no Host)" : c.hostLines);
    // An API read, the page and a changing request: the host rule holds for the page's files too,
    // not only under /api.
    for (const char* target : {"/api/status", "/", "/api/heartbeat"}) {
      const char* method = std::string_view(target) == "/api/heartbeat" ? "POST" : "GET";
      RawHttp conn(port);
      // The last argument keeps the client from adding a Host line of its own, which would defeat
      // the cases without one or with another.
      ASSERT_TRUE(conn.SendRequest(method, target, c.hostLines + page.Headers(), "", false));
      auto r = conn.ReadResponse();
      ASSERT_TRUE(r) << target;
      if (c.refused) {
        EXPECT_EQ(r->Status, 403) << target;
        EXPECT_EQ(r->Body, "{\"error\":\"forbidden host\"}\n") << target;
      } else {
        EXPECT_EQ(r->Status, 200) << target;
      }
    }
  }
}

// What is not known yet is left out of the snapshot: at() gives nullptr only for a key that is
// missing. Text and size of the pack are there from the start, as "" and 0.
TEST_F(ControlServer, SnapshotOfAnEmptyInstallation) {
  start();
  auto r = call("GET", "/api/status");
  EXPECT_EQ(r.Status, 200);
  ASSERT_FALSE(r.Body.empty());
  EXPECT_EQ(r.Body.back(), '\n');
  // The newline at the end is the only one. A snapshot with a line break inside would also break
  // the "data:" line that carries it in the event stream.
  EXPECT_EQ(r.Body.find('\n'), r.Body.size() - 1) << "compact: one line";
  JsonValue s = parse(r.Body);
  EXPECT_EQ(text(s, "platform"), "darwin_arm64");
  EXPECT_EQ(text(s, "config.install_dir"), installDir);
  EXPECT_EQ(at(s, "local_state"), nullptr);
  EXPECT_FALSE(flag(s, "pck_exists"));
  EXPECT_EQ(text(s, "local_pck_sha256"), "");
  ASSERT_NE(at(s, "local_pck_size"), nullptr);
  EXPECT_EQ(at(s, "local_pck_size")->Integer, 0);
  EXPECT_FALSE(flag(s, "executable_exists"));
  EXPECT_EQ(at(s, "manifest"), nullptr);
  EXPECT_EQ(at(s, "check"), nullptr);
  EXPECT_EQ(at(s, "probe"), nullptr);
  EXPECT_FALSE(flag(s, "busy"));
  EXPECT_EQ(at(s, "busy_op"), nullptr);
  EXPECT_EQ(text(s, "progress.stage"), "");
  EXPECT_EQ(at(s, "last_error"), nullptr);
  EXPECT_FALSE(flag(s, "launcher_update_available"));
  EXPECT_EQ(at(s, "launcher_remote_version"), nullptr);
  EXPECT_EQ(at(s, "launcher_download_bytes"), nullptr);
  EXPECT_EQ(text(s, "launcher_version"), "0.1.0");

  // With a pack in place the snapshot hashes it.
  const std::string pack = PatternedBytes(100000, 9);
  // Written behind the server's back, without an update. The next snapshot must look at the disk
  // again and not repeat what it found before.
  test::WriteFileOrDie(installDir + "/duskharbor.pck", pack);
  s = status();
  EXPECT_TRUE(flag(s, "pck_exists"));
  EXPECT_EQ(text(s, "local_pck_sha256"), test::Sha256Hex(pack));
  EXPECT_EQ(at(s, "local_pck_size")->Integer, 100000);
}

// A save replaces everything: what the body leaves out goes back to its default, except the
// install directory. The cases run in order, and a refused one expects the language the save
// before it left. After "trailing text is not read" has set "en", the 400 cases expect "en", and
// the empty object then brings back "tr".
TEST_F(ControlServer, SettingsReadAndReplaceTheWholeConfiguration) {
  start();
  auto stream = openStream();

  auto got = parse(call("GET", "/api/config").Body);
  EXPECT_EQ(text(got, "manifest_url"), release.URL("/releases/manifest.json"));
  EXPECT_EQ(text(got, "install_dir"), installDir);
  EXPECT_EQ(text(got, "locale"), "tr");
  EXPECT_EQ(at(got, "server_host_override"), nullptr);
  EXPECT_EQ(at(got, "server_port_override"), nullptr);
  EXPECT_EQ(at(got, "engine_override_path"), nullptr);

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string locale;  // expected after the request
  } cases[] = {
      {"upper-case locale", R"({"locale":" EN ","server_host_override":"game.example"})", 200,
       "en"},
      {"unsupported locale", R"({"locale":"de"})", 200, "tr"},
      {"trailing text is not read", R"({"locale":"en"} trailing {)", 200, "en"},
      {"empty body", "", 400, "en"},
      {"malformed", R"({"locale":)", 400, "en"},
      {"port as text", R"({"server_port_override":"80"})", 400, "en"},
      {"array", "[1,2]", 400, "en"},
      {"a bare number", "17", 400, "en"},
      {"empty object", "{}", 200, "tr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/config", "Content-Type: application/json\r\n", c.body);
    EXPECT_EQ(r.Status, c.status) << r.Body;
    JsonValue reply = parse(r.Body);
    if (c.status == 400) {
      // Only the beginning is compared; what follows is the parser's own message.
      EXPECT_EQ(text(reply, "error").rfind("invalid JSON payload: ", 0), 0u) << r.Body;
    } else {
      EXPECT_EQ(text(reply, "locale"), c.locale);
      // A save produces exactly one status event, with the new settings.
      auto e = nextEvent(*stream);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->name, "status");
      EXPECT_EQ(text(parse(e->data), "config.locale"), c.locale);
    }
    EXPECT_EQ(text(parse(call("GET", "/api/config").Body), "locale"), c.locale);
  }
  // {} reset everything but the install directory.
  auto reset = parse(call("GET", "/api/config").Body);
  EXPECT_EQ(text(reset, "manifest_url"), DH_DEFAULT_MANIFEST_URL);
  EXPECT_EQ(text(reset, "install_dir"), installDir);
  EXPECT_EQ(at(reset, "server_host_override"), nullptr);
  // This reads the stream without nextEvent(), which would skip the comment. The interval of 150
  // ms fits into the 200 ms, so on a quiet stream the next block is a keep-alive; a leftover event
  // would come first and be seen.
  EXPECT_EQ(stream->NextEvent(200ms), ": keepalive") << "no further event for the refused saves";

  // Reply strings escape <, > and &.
  auto escaped = call("POST", "/api/config", "", R"({"manifest_url":"http://x/<a>&b"})");
  EXPECT_NE(escaped.Body.find(R"("manifest_url":"http://x/\u003ca\u003e\u0026b")"),
            std::string::npos)
      << escaped.Body;
}

TEST_F(ControlServer, SettingsSaveFailureIsA500) {
  // The settings file's directory is a regular file, so saving must fail.
  test::WriteFileOrDie(dir / "blocked", "x");
  // The updater is built again with the unusable path before the server exists, as the server is
  // given the updater when it is constructed.
  env.Rebuild([&](UpdaterOptions& o) { o.ConfigPath = dir / "blocked/launcher_config.json"; });
  start();
  auto r = call("POST", "/api/config", "", R"({"locale":"en"})");
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(text(parse(r.Body), "error").rfind("save config: ", 0), 0u) << r.Body;
}

TEST_F(ControlServer, EventStreamStartsWithStatusAndKeepsAlive) {
  start();
  RawHttp s(port);
  ASSERT_TRUE(s.SendRequest("GET", page.EventsTarget(), page.Headers(false)));
  auto head = s.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->Header("Cache-Control"), "no-cache");
  EXPECT_EQ(head->Header("Connection"), "keep-alive");
  // parseEvent() is used on the very next block, so a keep-alive comment ahead of the first event
  // would be a failure here; nextEvent() would pass over it.
  auto first = parseEvent(s.NextEvent());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "status");
  // One "data:" line carries the whole snapshot, so it must not contain a line break.
  EXPECT_EQ(first->data.find('\n'), std::string::npos);
  EXPECT_EQ(text(parse(first->data), "platform"), "darwin_arm64");
  auto start = Clock::now();
  EXPECT_EQ(s.NextEvent(), ": keepalive");
  EXPECT_EQ(s.NextEvent(), ": keepalive");
  // Two periods are 300 ms. The bound is 50 ms lower because this clock starts only when the first
  // event has been read, a little after the server began to count.
  EXPECT_GE(Clock::now() - start, 250ms);  // two periods of 150 ms
}

TEST_F(ControlServer, ShutdownEndsOpenStreamsPromptly) {
  LauncherServerOptions o = fastOptions();
  // Long enough that no keep-alive falls into the test. If the streams end within the 2 s below,
  // it is the shutdown that woke them.
  o.KeepAliveInterval = 60s;
  start(o);
  auto a = openStream();
  auto b = openStream();
  auto begin = Clock::now();
  auto r = server->Shutdown(Context::Background().WithTimeout(3s));
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(server->Done().Done());
  EXPECT_FALSE(a->NextEvent(2000ms));
  // Either sign will do: the proper end of the response body, or the connection closed.
  EXPECT_TRUE(a->StreamEnded() || a->WaitClosed(100ms));
  EXPECT_TRUE(b->WaitClosed(2000ms));
  EXPECT_LT(Clock::now() - begin, 2s);
  // Again, and the port is closed.
  EXPECT_TRUE(server->Shutdown(Context::Background().WithTimeout(1s)));
  EXPECT_FALSE(test::RawRequest(port, "GET", "/api/status"));
}

// A server that was never started has no port to close. Shutdown() still has to succeed and set
// Done(), so that whoever waits on Done() is released; a second call changes nothing.
TEST_F(ControlServer, ShutdownBeforeStartOnlySignalsDone) {
  LauncherServer never(*updater, fastOptions());
  EXPECT_FALSE(never.Done().Done());
  EXPECT_TRUE(never.Shutdown(Context::Background().WithTimeout(1s)));
  EXPECT_TRUE(never.Done().Done());
  EXPECT_TRUE(never.Shutdown(Context::Background().WithTimeout(1s)));
}

TEST_F(ControlServer, ConcurrentUpdatesGetOne202AndOne409AndTheStreamShowsTheCourse) {
  publishSlowRelease();
  start();
  auto stream = openStream();
  // Two connections, with both requests sent before either reply is read. The slow pack keeps the
  // first update running when the second request is handled.
  RawHttp a(port), b(port);
  ASSERT_TRUE(a.SendRequest("POST", "/api/update", page.Headers()));
  ASSERT_TRUE(b.SendRequest("POST", "/api/update", page.Headers()));
  auto ra = a.ReadResponse(), rb = b.ReadResponse();
  ASSERT_TRUE(ra && rb);
  std::vector<int> statuses = {ra->Status, rb->Status};
  // Which of the two wins is open, so the statuses are sorted before the comparison and the
  // replies are picked by their status below.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{202, 409}));
  const RawResponse& accepted = ra->Status == 202 ? *ra : *rb;
  const RawResponse& refused = ra->Status == 202 ? *rb : *ra;
  EXPECT_EQ(accepted.Body, "{\"ok\":true,\"started\":true}\n");
  EXPECT_EQ(refused.Body, "{\"error\":\"operation already in progress: update\"}\n");

  // A launch and a check are refused while it runs.
  EXPECT_EQ(call("POST", "/api/launch").Body,
            "{\"error\":\"operation already in progress: update\"}\n");
  EXPECT_EQ(call("POST", "/api/check").Status, 409);

  // status (busy) → progress … → status (not busy).
  std::vector<Event> events;
  // Ends with the first status that is not busy, which closes the operation, or after 5 s without
  // an event.
  while (auto e = nextEvent(*stream, 5000ms)) {
    events.push_back(*e);
    if (e->name == "status" && !flag(parse(e->data), "busy")) break;
  }
  ASSERT_GE(events.size(), 3u);
  for (const auto& e : events) SCOPED_TRACE(e.name + " " + e.data.substr(0, 300));
  EXPECT_EQ(events.front().name, "status");
  JsonValue claimed = parse(events.front().data);
  EXPECT_TRUE(flag(claimed, "busy"));
  EXPECT_EQ(text(claimed, "busy_op"), "update");
  EXPECT_EQ(text(claimed, "progress.stage"), "checking");
  size_t progressEvents = 0;
  // Looks at what lies between the first and the last event. These must be progress reports only,
  // so the refused update, launch and check above put nothing on the stream. Writing i + 1 <
  // size() avoids a subtraction on an unsigned number.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "progress") << events[i].data;
    ++progressEvents;
  }
  EXPECT_GE(progressEvents, 2u);
  JsonValue last = parse(events.back().data);
  EXPECT_FALSE(flag(last, "busy"));
  EXPECT_EQ(at(last, "busy_op"), nullptr);
  EXPECT_EQ(at(last, "last_error"), nullptr);
  EXPECT_TRUE(flag(last, "pck_exists"));
  EXPECT_EQ(text(last, "progress.stage"), "ready");
}

TEST_F(ControlServer, FailedUpdateAnnouncesAnErrorEvent) {
  release.SetBehavior("/releases/manifest.json", Behavior::Status(500));
  start();
  auto stream = openStream();
  // Accepted with 202 although it will fail: the reply goes out before the manifest is fetched, so
  // the failure can reach the page only through the stream and the snapshot.
  EXPECT_EQ(call("POST", "/api/update").Status, 202);
  std::vector<Event> events;
  while (auto e = nextEvent(*stream)) {
    events.push_back(*e);
    if (e->name == "status" && !flag(parse(e->data), "busy")) break;
  }
  // status (busy), the update's own progress reports, one error, status.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().name, "status");
  std::vector<Event> errors;
  for (const auto& e : events) {
    if (e.name == "error") errors.push_back(e);
  }
  ASSERT_EQ(errors.size(), 1u);
  // The error comes directly before the closing status. The page knows the reason by the time the
  // server stops being busy.
  EXPECT_EQ(events[events.size() - 2].name, "error");
  std::string message = text(parse(errors[0].data), "error");
  EXPECT_FALSE(message.empty());
  JsonValue last = parse(events.back().data);
  EXPECT_EQ(text(last, "last_error"), message);
  EXPECT_EQ(text(last, "last_error_op"), "update");
  EXPECT_EQ(text(last, "progress.stage"), "error");
  EXPECT_EQ(text(last, "progress.message"), message);
}

TEST_F(ControlServer, FailedCheckIsAnswered200WithTheErrorInTheSnapshot) {
  release.SetBehavior("/releases/manifest.json", Behavior::Status(404));
  start();
  auto stream = openStream();
  auto r = call("POST", "/api/check");
  // Unlike an update, a check is answered when it has finished. The 200 says that the check was
  // carried out; its outcome stands in the snapshot.
  EXPECT_EQ(r.Status, 200);
  JsonValue s = parse(r.Body);
  EXPECT_FALSE(flag(s, "busy"));
  EXPECT_FALSE(text(s, "last_error").empty());
  EXPECT_EQ(text(s, "progress.stage"), "error");
  EXPECT_EQ(text(s, "progress.message"), text(s, "last_error"));
  EXPECT_EQ(text(s, "last_error_op"), "check");
  // The stream saw the claim, then the same snapshot as the reply.
  auto claim = nextEvent(*stream);
  auto end = nextEvent(*stream);
  ASSERT_TRUE(claim && end);
  EXPECT_EQ(text(parse(claim->data), "busy_op"), "check");
  // Stream and reply carry the same bytes, and the reply adds only its newline. A page that gets
  // both ends up in the same state whichever arrives first.
  EXPECT_EQ(end->data + "\n", r.Body);
}

// A failure naming an artifact whose URL carries the manifest URL's
// credentials names it without them: in the snapshot's error texts and in
// the error event. The settings keep the URL as it was given.
TEST_F(ControlServer, ErrorTextsNameURLsWithoutTheirCredentials) {
  const std::string secret = "s3cret-Pw";
  const std::string hostPort = "127.0.0.1:" + std::to_string(release.Port());
  const std::string given = "http://player:" + secret + "@" + hostPort + "/releases/manifest.json";
  env.SetManifestURL(given);
  test::ManifestParams params;
  // Relative to the manifest URL, from which it takes over user name and password. No such file is
  // published, so the download fails and the error has to name the address.
  params.PCKURL = "gone.pck";
  params.PCKSHA256 = std::string(64, '1');
  params.PCKSize = 10;
  env.Publish(params);
  start();
  auto stream = openStream();
  EXPECT_EQ(call("POST", "/api/update").Status, 202);
  std::string event;
  while (auto e = nextEvent(*stream)) {
    if (e->name == "error") event = e->data;
    if (e->name == "status" && !flag(parse(e->data), "busy")) break;
  }
  JsonValue s = status();
  // User name and password are replaced together by "***", while host, port and path stay
  // readable.
  const std::string named = " for http://***@" + hostPort + "/releases/gone.pck";
  for (const std::string& message :
       {text(s, "last_error"), text(s, "progress.message"), text(parse(event), "error")}) {
    EXPECT_NE(message.find(named), std::string::npos) << message;
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }
  EXPECT_EQ(text(s, "config.manifest_url"), given);
}

TEST_F(ControlServer, PageLeavingDuringACheckOrVerificationCancelsIt) {
  // The manifest request never gets an answer: only cancellation ends it.
  release.SetBehavior("/releases/manifest.json",
                      Behavior::Stalled(Behavior::Stall::kBeforeHeaders));
  start();
  for (const char* path : {"/api/check", "/api/verify"}) {
    SCOPED_TRACE(path);
    RawHttp leaving(port);
    ASSERT_TRUE(leaving.SendRequest("POST", path, page.Headers()));
    // Waits until the server has claimed its slot for the request, up to 100 polls with 5 ms
    // between. Closing the connection any earlier could end the request before it had begun and
    // would show nothing about cancelling.
    for (int i = 0; i < 100 && !flag(status(), "busy"); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(flag(status(), "busy"));
    // Another page cannot start anything meanwhile.
    auto other = call("POST", "/api/launch");
    EXPECT_EQ(other.Status, 409);
    auto left = Clock::now();
    // Closing the socket is the only sign the server gets that the page has left.
    leaving.Close();
    waitUntilIdle();
    EXPECT_LT(Clock::now() - left, 3s) << "cancelled, not left to the 20 s / 30 s deadline";
    JsonValue s = status();
    EXPECT_FALSE(flag(s, "busy"));
    // For a check the cancellation itself is what gets recorded as the error. The text after a
    // verification is not looked at.
    if (std::string_view(path) == "/api/check") {
      EXPECT_NE(text(s, "last_error").find("context canceled"), std::string::npos)
          << text(s, "last_error");
    }
  }
}

TEST_F(ControlServer, VerificationOfAMissingPackIsAnswered200AndRecorded) {
  release.SetBehavior("/releases/manifest.json", Behavior::Status(404));
  start();
  auto stream = openStream();
  auto r = call("POST", "/api/verify");
  EXPECT_EQ(r.Status, 200);
  JsonValue v = parse(r.Body);
  EXPECT_FALSE(flag(v, "valid"));
  const std::string error = text(v, "error");
  EXPECT_FALSE(error.empty());
  std::vector<std::string> names;
  while (auto e = nextEvent(*stream, 1000ms)) {
    names.push_back(e->name);
    // The third event closes the verification. Its snapshot must carry the same error as the
    // reply, and the loop stops there without waiting for silence on the stream.
    if (names.size() == 3) {
      JsonValue last = parse(e->data);
      EXPECT_EQ(text(last, "last_error"), error);
      EXPECT_EQ(text(last, "last_error_op"), "verify");
      EXPECT_EQ(text(last, "progress.stage"), "error");
      break;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"status", "verify", "status"}));
}

TEST_F(ControlServer, LaunchFailureIs400AndASuccessClearsTheError) {
  start();
  auto failed = call("POST", "/api/launch");
  EXPECT_EQ(failed.Status, 400);
  const std::string message = text(parse(failed.Body), "error");
  EXPECT_NE(message.find("game pack not found"), std::string::npos) << message;
  EXPECT_EQ(text(status(), "last_error"), message);
  EXPECT_EQ(text(status(), "last_error_op"), "launch");

  // Any file will do as the pack here: the launch below succeeds with these four bytes.
  test::WriteFileOrDie(installDir + "/duskharbor.pck", "pack");
  const std::string engine = dir / "engine.sh";
  // The mode matters, as the file is started as a program. The script ends at once, so no game
  // process is left behind by the test.
  test::WriteFileOrDie(engine, "#!/bin/sh\nexit 0\n", 0755);
  auto saved =
      call("POST", "/api/config", "",
           R"({"install_dir":")" + installDir + R"(","engine_override_path":")" + engine + R"("})");
  ASSERT_EQ(saved.Status, 200) << saved.Body;
  auto launched = call("POST", "/api/launch");
  ASSERT_EQ(launched.Status, 200) << launched.Body;
  JsonValue l = parse(launched.Body);
  EXPECT_EQ(launched.Body.find("{\"executable\":"), 0u) << "keys in ascending order";
  EXPECT_EQ(text(l, "executable"), engine);
  EXPECT_TRUE(flag(l, "ok"));
  ASSERT_NE(at(l, "pid"), nullptr);
  EXPECT_GT(at(l, "pid")->Integer, 0);
  EXPECT_EQ(at(status(), "last_error"), nullptr);
  EXPECT_EQ(at(status(), "last_error_op"), nullptr);
}

// The bodies repeat the directory and manifest URL that are already set, because a save resets
// what it leaves out. In the first two cases the language is then all that can change. The case
// that clears the error must come last, since the others need it to be there still.
TEST_F(ControlServer, ALanguageOnlySaveKeepsTheLastErrorAndOtherSavesClearIt) {
  start();
  ASSERT_EQ(call("POST", "/api/launch").Status, 400);
  const std::string message = text(status(), "last_error");
  ASSERT_FALSE(message.empty());
  const JsonValue cfg = parse(call("GET", "/api/config").Body);
  const std::string manifest = text(cfg, "manifest_url");
  struct Case {
    const char* name;
    std::string body;
    bool keeps;
  } cases[] = {
      {"the language alone",
       R"({"locale":"en","install_dir":")" + installDir + R"(","manifest_url":")" + manifest +
           R"("})",
       true},
      {"the language back, upper case",
       R"({"locale":"TR","install_dir":")" + installDir + R"(","manifest_url":")" + manifest +
           R"("})",
       true},
      {"an override",
       R"({"locale":"tr","install_dir":")" + installDir + R"(","manifest_url":")" + manifest +
           R"(","server_host_override":"game.example"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stream opened for each case, so that the first event read after the save belongs to that
    // save.
    auto stream = openStream();
    ASSERT_EQ(call("POST", "/api/config", "", c.body).Status, 200);
    auto e = nextEvent(*stream);
    ASSERT_TRUE(e && e->name == "status");
    JsonValue s = parse(e->data);
    if (c.keeps) {
      EXPECT_EQ(text(s, "last_error"), message);
      EXPECT_EQ(text(s, "last_error_op"), "launch");
    } else {
      EXPECT_EQ(at(s, "last_error"), nullptr);
      EXPECT_EQ(at(s, "last_error_op"), nullptr);
    }
  }
}

TEST_F(ControlServer, LauncherUpdateRepliesThenRelaunchesTheNewBuildAndShutsDown) {
  // The running launcher is a stand-in script; the published build writes
  // its arguments to a file when started.
  const std::string appDir = dir / "app";
  const std::string exe = appDir + "/duskharbor-launcher";
  const std::string marker = dir / "relaunched.txt";
  test::WriteFileOrDie(exe, "#!/bin/sh\nexit 0\n", 0755);
  // The arguments go to a temporary name first and are then moved into place. The test polls for
  // the marker and reads it as soon as it exists, and a move shows the file with its whole
  // content.
  const std::string newBuild =
      "#!/bin/sh\necho \"$@\" > " + marker + ".tmp && mv " + marker + ".tmp " + marker + "\n";
  release.AddFile("/releases/bin/duskharbor-launcher", newBuild);
  test::ManifestParams params;
  // The manifest describes a pack too, but none is published: this operation fetches only the
  // launcher's build.
  params.PCKSHA256 = test::Sha256Hex("pck");
  params.PCKSize = 3;
  params.LauncherURL = "bin/duskharbor-launcher";
  params.LauncherSHA256 = test::Sha256Hex(newBuild);
  params.LauncherSize = static_cast<long long>(newBuild.size());
  release.AddFile("/releases/manifest.json", test::ManifestJSON(params));
  env.Rebuild([&](UpdaterOptions& o) { o.ExecutablePath = exe; });

  LauncherServerOptions o = fastOptions();
  o.restartDelay = 150ms;
  o.relaunchArgs = {"--no-open", "--dir", installDir};
  start(o);
  auto stream = openStream();
  // The delay starts when the server has sent its reply, which is after the
  // request left here and may be before the reply arrives here.
  auto requestedAt = Clock::now();
  auto r = call("POST", "/api/update-launcher");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Body, "{\"executable\":\"" + exe + "\",\"ok\":true,\"restarting\":true}\n");
  // The new build is already in place when the reply arrives. Only the relaunch is still to come.
  EXPECT_EQ(test::ReadFileOrEmpty(exe), newBuild);

  // The stream's last words: the restart record, then a status without busy.
  std::vector<Event> events;
  while (auto e = nextEvent(*stream, 2000ms)) events.push_back(*e);
  // Before the last two events there must be at least one more, from the operation itself.
  // Counting from the end leaves open how many progress reports it makes.
  ASSERT_GE(events.size(), 3u);
  const Event& restart = events[events.size() - 2];
  EXPECT_EQ(restart.name, "progress");
  JsonValue p = parse(restart.data);
  EXPECT_EQ(text(p, "stage"), "restarting_launcher");
  EXPECT_EQ(text(p, "component"), "launcher");
  EXPECT_FALSE(flag(parse(events.back().data), "busy"));

  ASSERT_TRUE(server->Done().WaitFor(3s)) << "the server shut itself down";
  // Done() says that the server has ended, not that the new process has written its file. The loop
  // allows it another 300 x 10 ms = 3 s.
  for (int i = 0; i < 300 && !test::PathExists(marker); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::ReadFileOrEmpty(marker), "--no-open --dir " + installDir + "\n");
  EXPECT_GE(Clock::now() - requestedAt, 150ms);
  EXPECT_FALSE(test::RawRequest(port, "GET", "/api/status"));
}

TEST_F(ControlServer, FailedLauncherUpdateIs500AndDoesNotRestart) {
  // The published build does not match its digest.
  release.AddFile("/releases/bin/duskharbor-launcher", "tampered");
  test::ManifestParams params;
  params.PCKSHA256 = test::Sha256Hex("pck");
  params.PCKSize = 3;
  params.LauncherURL = "bin/duskharbor-launcher";
  params.LauncherSHA256 = test::Sha256Hex("the real build");
  release.AddFile("/releases/manifest.json", test::ManifestJSON(params));
  std::atomic<int> relaunches{0};
  env.Rebuild([&](UpdaterOptions& o) {
    o.ExecutablePath = dir / "exe";
    // Counts calls instead of starting anything. A relaunch after a failed update would show up in
    // the count.
    o.RelaunchFunc = [&](const std::string&, const std::vector<std::string>&) {
      ++relaunches;
      return Ok();
    };
  });
  test::WriteFileOrDie(dir / "exe", "old", 0755);
  start();
  auto r = call("POST", "/api/update-launcher");
  ASSERT_EQ(r.Status, 500) << r.Body;
  JsonValue s = status();
  EXPECT_FALSE(text(s, "last_error").empty());
  EXPECT_EQ(text(s, "last_error"), text(parse(r.Body), "error"));
  EXPECT_EQ(text(s, "last_error_op"), "update-launcher");
  EXPECT_EQ(text(s, "progress.stage"), "error");
  EXPECT_EQ(text(s, "progress.component"), "launcher");
  EXPECT_FALSE(flag(s, "busy"));
  // Gives a restart begun by mistake 300 ms in which to show itself before the count is looked at.
  EXPECT_FALSE(server->Done().WaitFor(300ms));
  EXPECT_EQ(relaunches, 0);
  // The digest is compared before the old program is touched, so a refused download leaves it in
  // place.
  EXPECT_EQ(test::ReadFileOrEmpty(dir / "exe"), "old");
}

// Starts threads as std::thread does until told to refuse, then fails as the
// system does when it has none to give.
struct ThreadSwitch {
  // Atomic because the test sets it while threads of the server read it.
  std::atomic<bool> refuse{false};
  // The starter shares ownership of the switch. The server belongs to the fixture and is destroyed
  // after the test function has returned, so it must not be left with a reference to a local
  // variable.
  static ThreadStarter starter(std::shared_ptr<ThreadSwitch> sw) {
    return [sw](std::function<void()> fn) {
      // std::thread reports a lack of threads with the same exception type. The text of EAGAIN is
      // where "Resource temporarily unavailable" in the expected messages comes from.
      if (sw->refuse) throw std::system_error(EAGAIN, std::generic_category());
      return std::thread(std::move(fn));
    };
  }
};

TEST_F(ControlServer, AnUpdateWithoutAThreadFailsFreesTheSlotAndIdleExitStillComes) {
  publishSlowRelease();
  auto threads = std::make_shared<ThreadSwitch>();
  LauncherServerOptions o = fastOptions();
  o.enableIdleExit = true;
  o.StartThread = ThreadSwitch::starter(threads);
  start(o);
  auto stream = openStream();
  // Set only after start() and the stream have their threads. From here on the server can begin no
  // new one, and the update is the first to ask.
  threads->refuse = true;
  auto r = call("POST", "/api/update");
  const std::string want = "update: start thread: Resource temporarily unavailable";
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Body, "{\"error\":\"" + want + "\"}\n");
  // The pages see it begin and fail.
  std::vector<std::string> names;
  // The slot was claimed before the thread was asked for, so the pages first see a busy status. It
  // has to be followed by the error and a status without busy; otherwise they would wait for an
  // update that never runs.
  while (auto e = nextEvent(*stream, 1000ms)) {
    names.push_back(e->name);
    if (e->name == "error") {
      EXPECT_EQ(text(parse(e->data), "error"), want);
    }
    if (e->name == "status" && !flag(parse(e->data), "busy")) break;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"status", "error", "status"}));
  JsonValue s = status();
  EXPECT_FALSE(flag(s, "busy"));
  EXPECT_EQ(text(s, "last_error"), want);
  EXPECT_EQ(text(s, "progress.stage"), "error");
  // The slot is free for the next operation.
  EXPECT_EQ(call("POST", "/api/check").Status, 200);
  EXPECT_FALSE(flag(status(), "busy"));
  EXPECT_FALSE(test::PathExists(installDir + "/duskharbor.pck"));

  // With the stream closed and no operation running, the idle limit of 400 ms can run out. A slot
  // still held would keep the server up.
  stream->Close();
  EXPECT_TRUE(server->Done().WaitFor(3s)) << "idle exit once the page went";
}

TEST_F(ControlServer, WithoutThreadsStartFailsAndARestartStillHappens) {
  auto threads = std::make_shared<ThreadSwitch>();
  threads->refuse = true;
  {
    LauncherServerOptions o = fastOptions();
    // Without idle exit there would be no watcher, and it is the watcher's thread that Start()
    // fails on here.
    o.enableIdleExit = true;
    o.StartThread = ThreadSwitch::starter(threads);
    LauncherServer refused(*updater, o);
    auto url = refused.Start();
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().Message(),
              "start idle watcher: start thread: Resource temporarily unavailable");
    // A failed Start() also sets Done(), so that a caller waiting for the end is not left hanging.
    EXPECT_TRUE(refused.Done().Done());
    EXPECT_FALSE(test::RawRequest(test::PortOf(refused.URL()), "GET", "/")) << "not listening";
  }

  // A launcher update whose restart gets no thread of its own: the relaunch
  // comes all the same, and the server ends.
  const std::string newBuild = "#!/bin/sh\nexit 0\n";
  release.AddFile("/releases/bin/duskharbor-launcher", newBuild);
  test::ManifestParams params;
  params.PCKSHA256 = test::Sha256Hex("pck");
  params.PCKSize = 3;
  params.LauncherURL = "bin/duskharbor-launcher";
  params.LauncherSHA256 = test::Sha256Hex(newBuild);
  params.LauncherSize = static_cast<long long>(newBuild.size());
  release.AddFile("/releases/manifest.json", test::ManifestJSON(params));
  // Shared with the function kept in the updater's options, which live in the fixture and so
  // outlast this test function.
  auto relaunched = std::make_shared<std::atomic<int>>(0);
  env.Rebuild([&](UpdaterOptions& u) {
    u.ExecutablePath = dir / "exe";
    u.RelaunchFunc = [relaunched](const std::string&, const std::vector<std::string>&) {
      ++*relaunched;
      return Ok();
    };
  });
  test::WriteFileOrDie(dir / "exe", "old", 0755);
  // Allowed for start(), which needs its threads, and withdrawn again right before the update, so
  // that the restart is what goes without.
  threads->refuse = false;
  LauncherServerOptions o = fastOptions();
  o.StartThread = ThreadSwitch::starter(threads);
  start(o);
  threads->refuse = true;
  auto r = call("POST", "/api/update-launcher");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_TRUE(server->Done().WaitFor(3s));
  EXPECT_EQ(*relaunched, 1);
  EXPECT_EQ(test::ReadFileOrEmpty(dir / "exe"), newBuild);
}

TEST_F(ControlServer, IdleExitOnlyAfterAPageCameAndWent) {
  LauncherServerOptions o = fastOptions();
  o.enableIdleExit = true;
  // start() spends the code over HTTP, and that does not yet count as a page that came: the server
  // has to stay up for the 1000 ms below, well past its limit of 400 ms.
  start(o);
  // Never contacted: it stays, however long.
  EXPECT_FALSE(server->Done().WaitFor(1000ms));

  // An open stream keeps it alive without any heartbeat.
  auto stream = openStream();
  // 800 ms is twice the idle limit, with nothing sent by the page. The open connection alone has
  // to count as presence.
  EXPECT_FALSE(server->Done().WaitFor(800ms));
  stream->Close();
  auto closedAt = Clock::now();
  ASSERT_TRUE(server->Done().WaitFor(3s));
  auto after = Clock::now() - closedAt;
  EXPECT_GT(after, 400ms) << "strictly longer than the idle limit";
  // The limit of 400 ms and a tick of 50 ms would be enough; the rest is room for a slow machine.
  EXPECT_LT(after, 2500ms);
  EXPECT_FALSE(test::RawRequest(port, "GET", "/api/status"));
}

TEST_F(ControlServer, IdleExitWaitsForHeartbeatsAndForARunningOperation) {
  publishSlowRelease();
  // Slows down the pack published above; its manifest still fits. 16 pieces with 60 ms between
  // them take about 960 ms, more than twice the idle limit, so a server that ignored the running
  // update would be gone before its end.
  release.SetBehavior("/releases/duskharbor.pck", Behavior::Trickle(4096, 60ms));  // about 1 s
  LauncherServerOptions o = fastOptions();
  o.enableIdleExit = true;
  start(o);
  // Heartbeats alone keep it up.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(call("POST", "/api/heartbeat").Status, 200);
    // Eight rounds of 100 ms last 800 ms, twice the idle limit, while each gap stays well below
    // it. Only a limit that starts again with each heartbeat survives this.
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(server->Done().Done());
  // An update with no page left: it stays until the update has finished.
  EXPECT_EQ(call("POST", "/api/update").Status, 202);
  auto startedAt = Clock::now();
  ASSERT_TRUE(server->Done().WaitFor(5s));
  // Leaves 60 ms of the 960 ms as tolerance. An earlier end would mean that the update was cut
  // short.
  EXPECT_GE(Clock::now() - startedAt, 900ms);
  EXPECT_TRUE(test::PathExists(installDir + "/duskharbor.pck")) << "the update completed";
}

TEST_F(ControlServer, AStalledPageLosesNewMessagesAloneAndNoBroadcastWaits) {
  LauncherServerOptions o = fastOptions();
  // Keeps keep-alive comments out of the test, so that the saves alone fill the stalled page's
  // connection.
  o.KeepAliveInterval = 60s;
  start(o);
  auto stalled = openStream(4096);
  // Enough large status events to fill the stalled page's socket at both ends.
  constexpr int kSaves = 600;
  auto reader = openStream();
  // The reading page takes each message as it comes; every save waits until
  // the reader has had its event, so only the stalled page can fall behind.
  std::mutex mu;
  std::condition_variable seen;
  std::vector<int> seenByReader;
  // The list is shared with the main thread and guarded by mu. The thread ends after the last save
  // has arrived, or after 30 s without an event, so the join below returns even when a save has
  // failed.
  std::thread readerThread([&] {
    while (auto e = nextEvent(*reader, 30000ms)) {
      auto url = text(parse(e->data), "config.manifest_url");
      std::lock_guard<std::mutex> lock(mu);
      // The number after "#" at the end of the manifest URL says which save an event came from.
      seenByReader.push_back(std::stoi(url.substr(url.rfind('#') + 1)));
      seen.notify_all();
      if (seenByReader.size() == kSaves) return;
    }
  });
  // Settings as large as they may be: a manifest URL of 8 KiB, a path of 4 KiB.
  const std::string pad(8000, 'p');
  const std::string path = "/" + std::string(4000, 'e');
  for (int i = 1; i <= kSaves; ++i) {
    auto r = call("POST", "/api/config", "",
                  R"({"engine_override_path":")" + path + R"(","manifest_url":"http://x/)" + pad +
                      "#" + std::to_string(i) + R"("})");
    if (r.Status != 200) {
      ADD_FAILURE() << "save " << i << ": " << r.Status;
      break;
    }
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is tested under the lock, so an event that arrived before the wait began is
    // not missed. After 30 s the loop goes on, and the comparison of the lists reports what is
    // lacking.
    seen.wait_for(lock, 30s, [&] { return seenByReader.size() >= static_cast<size_t>(i); });
  }
  readerThread.join();
  // The list is read without the lock from here on, which the join above allows.
  std::vector<int> all(kSaves);
  for (int i = 0; i < kSaves; ++i) all[i] = i + 1;
  EXPECT_EQ(seenByReader, all) << "the reading page got every message";

  std::vector<int> seenByStalled;
  // Only now does the stalled page read. It gets what lay in the sockets and in its queue on the
  // server; one second without an event means that nothing more is coming.
  while (auto e = nextEvent(*stalled, 1000ms)) {
    auto url = text(parse(e->data), "config.manifest_url");
    seenByStalled.push_back(std::stoi(url.substr(url.rfind('#') + 1)));
  }
  ASSERT_GE(seenByStalled.size(), 32u);
  EXPECT_LT(seenByStalled.size(), static_cast<size_t>(kSaves)) << "the stalled page lost messages";
  // What it kept is the oldest, in order, without gaps: the newest were dropped.
  for (size_t i = 0; i < seenByStalled.size(); ++i) {
    // Saves are numbered from 1, so the event at position 0 must be save 1. A dropped message in
    // the middle would shift those after it and show here.
    EXPECT_EQ(seenByStalled[i], static_cast<int>(i) + 1);
  }
}

TEST_F(ControlServer, ThousandOpenStreamsDoNotHoldUpAnyone) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Client and server run in this one process, so 1000 streams take 2000 descriptors, and the
  // tests' own files come on top. The soft limit is raised no further than the hard one, which
  // needs no privileges.
  if (lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ASSERT_GE(lim.rlim_cur, 2500u) << "needs descriptors for both ends of 1000 streams";
  LauncherServerOptions o = fastOptions();
  o.KeepAliveInterval = 60s;
  o.MaxConnections = 1100;  // every stream, and room for the other requests
  start(o);
  constexpr int kStreams = 1000;
  std::vector<std::unique_ptr<RawHttp>> streams;
  // All requests are sent before any reply is read. The server has to keep 1000 streams open side
  // by side and cannot finish them one after the other.
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<RawHttp>(port));
    ASSERT_TRUE(streams.back()->SendRequest("GET", page.EventsTarget(), page.Headers(false)));
  }
  for (auto& s : streams) {
    ASSERT_TRUE(s->ReadHead(10000ms));
    auto first = nextEvent(*s, 10000ms);
    ASSERT_TRUE(first && first->name == "status");
  }
  // Everyone else is still answered, and a broadcast reaches every stream.
  EXPECT_EQ(call("POST", "/api/heartbeat").Status, 200);
  EXPECT_EQ(call("GET", "/api/status").Status, 200);
  EXPECT_EQ(call("POST", "/api/config", "", R"({"locale":"en"})").Status, 200);
  int received = 0;
  for (auto& s : streams) {
    auto e = nextEvent(*s, 10000ms);
    // Counts only streams whose event shows the new language, so an old snapshot arriving late
    // would not pass for the broadcast.
    if (e && e->name == "status" && text(parse(e->data), "config.locale") == "en") ++received;
  }
  EXPECT_EQ(received, kStreams);
}

TEST_F(ControlServer, SlowlorisHeadIsCutOffAtTheReadHeaderLimit) {
  start();  // read-header limit 300 ms
  RawHttp slow(port);
  ASSERT_TRUE(slow.Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)));
  auto begin = Clock::now();
  std::thread trickle([&] {
    // The bytes lengthen the Host line and never end the head. One arrives every 50 ms, so a limit
    // on the pause between bytes would not strike; the 300 ms must count from the start of the
    // head. The loop stops when sending fails, or after 30 bytes, about 1.5 s.
    for (int i = 0; i < 30 && slow.Send("X"); ++i) std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(call("GET", "/api/status").Status, 200);
  // An EXPECT and not an ASSERT, so that the join below is reached. Returning with the thread
  // still joinable would end the whole program.
  EXPECT_TRUE(slow.WaitClosed(3000ms));
  EXPECT_LT(Clock::now() - begin, 2500ms);
  trickle.join();
}

// Starting offline, or with a manifest URL the client refuses, does not keep
// later checks from working once the URL is good.
TEST_F(ControlServer, AFailedCheckDoesNotSpoilTheNextOne) {
  env.Rebuild([](UpdaterOptions& o) {
    // Answers for one name and fails for the others, so the test does not depend on the machine's
    // name service.
    o.HTTP.Resolver = [](const std::string& host) -> Result<std::vector<std::string>> {
      if (host == "release.test") return std::vector<std::string>{"127.0.0.1"};
      return Fail("no such host");
    };
  });
  test::ManifestParams params;
  params.PCKSHA256 = test::Sha256Hex("pack");
  env.Publish(params);
  const std::string good =
      "http://release.test:" + std::to_string(release.Port()) + "/releases/manifest.json";
  start();
  // The first address fails at the resolver, the second is a literal address on port 1, where no
  // server is expected. Both must be reported as a failed fetch and leave nothing behind that
  // hinders the good URL after them.
  for (const char* bad : {"http://nowhere.test/releases/manifest.json",
                          "http://127.0.0.1:1/releases/manifest.json"}) {
    SCOPED_TRACE(bad);
    env.SetManifestURL(bad);
    JsonValue failed = parse(call("POST", "/api/check").Body);
    EXPECT_EQ(text(failed, "last_error").rfind("fetch manifest: GET ", 0), 0u)
        << text(failed, "last_error");
    env.SetManifestURL(good);
    JsonValue checked = parse(call("POST", "/api/check").Body);
    EXPECT_EQ(at(checked, "last_error"), nullptr) << text(checked, "last_error");
    // The manifest was read and no pack is installed, so the check has to say that one is needed.
    EXPECT_TRUE(flag(checked, "check.needs_pck"));
  }
}

// No request ends or wedges the server: a trailer longer than the parser can
// hold, a body that never comes, and far more idle and stalled connections
// than the cap leave the page's heartbeats, requests and stream served.
TEST_F(ControlServer, HostilePeersLeaveThePageServed) {
  LauncherServerOptions o = fastOptions();
  o.ReadHeaderTimeout = 10s;  // stalled heads stay until the cap closes them
  o.ReadBodyTimeout = 300ms;
  start(o);
  auto stream = openStream();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  RawHttp trailer(port);
  trailer.Send("POST /api/heartbeat HTTP/1.1\r\n" + host +
               "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " + std::string(70000, 't') +
               "\r\n\r\n");
  auto refused = trailer.ReadResponse();
  ASSERT_TRUE(refused);
  // Neither this request nor the one below carries a session or an Origin line. They get 431 and
  // 408 and not 401 or 403, so the message as a whole is judged before the routes' own rules.
  EXPECT_EQ(refused->Status, 431);

  RawHttp noBody(port);
  ASSERT_TRUE(noBody.Send("POST /api/config HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{"));
  auto late = noBody.ReadResponse(false, 3000ms);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Status, 408);

  std::vector<std::unique_ptr<RawHttp>> hostile;
  for (int i = 0; i < 300; ++i) {
    hostile.push_back(std::make_unique<RawHttp>(port));
    // Half of the connections send a head without its closing blank line, the others send nothing.
    // Both kinds take up a place without ever becoming a request.
    if (i % 2 == 0) hostile.back()->Send("GET /api/status HTTP/1.1\r\n" + host);
  }
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(call("POST", "/api/heartbeat").Status, 200);
    EXPECT_EQ(call("GET", "/api/status").Status, 200);
  }
  EXPECT_EQ(call("POST", "/api/config", "", R"({"locale":"en"})").Status, 200);
  // The stream was opened before the flood. The event shows that making room for the new
  // connections did not cost the page its own.
  auto e = nextEvent(*stream);
  ASSERT_TRUE(e);
  EXPECT_EQ(text(parse(e->data), "config.locale"), "en");
}

// When connections must be closed to make room, the page's go last; asking
// without the session, with a wrong code or a wrong token, makes nobody the
// page.
TEST_F(ControlServer, TheConnectionCapClosesStrangersBeforeThePage) {
  LauncherServerOptions o = fastOptions();
  // The page's connection and four strangers make five. Six more make eleven, so at least five
  // have to be closed, and four of them can be the strangers.
  o.MaxConnections = 6;
  o.ReadHeaderTimeout = 10s;
  start(o);
  RawHttp kept(port);
  // A request with the full session is what marks this connection as the page's. It stays open and
  // idle while the others arrive.
  ASSERT_EQ(kept.Request("GET", "/api/status", page.Headers())->Status, 200);
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Stranger {
    const char* name;
    const char* method;
    std::string target;
    std::string headers;
    int status;
  } strangers[] = {
      {"a wrong code", "GET", "/?code=" + std::string(64, '0'), "", 303},
      {"the page's files", "GET", "/", "", 200},
      {"the API without a session", "GET", "/api/status", "", 401},
      {"a wrong token for the cookie", "POST", "/api/session",
       own + "X-Duskharbor-Session: " + std::string(64, '0') + "\r\n", 401},
  };
  std::vector<std::unique_ptr<RawHttp>> conns;
  for (const Stranger& c : strangers) {
    conns.push_back(std::make_unique<RawHttp>(port));
    auto r = conns.back()->Request(c.method, c.target, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name;
  }
  std::vector<std::unique_ptr<RawHttp>> flood;
  // These connections send nothing. Opening them is enough to go over the cap.
  for (int i = 0; i < 6; ++i) flood.push_back(std::make_unique<RawHttp>(port));
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(strangers[i].name);
    EXPECT_TRUE(conns[i]->WaitClosed(2000ms)) << "kept before the page";
  }
  // Sent on the same connection as before, so it can be answered only if the server did not close
  // it.
  auto again = kept.Request("GET", "/api/status", page.Headers());
  ASSERT_TRUE(again) << "the page's connection was closed";
  EXPECT_EQ(again->Status, 200);
}

// Settings that would only fail later are refused at once, with a message
// that names the setting; nothing is saved, nothing is announced.
TEST_F(ControlServer, SettingsThatBreakTheRulesAre400AndChangeNothing) {
  start();
  auto stream = openStream();
  const Config before = updater->Config();
  const std::string file = test::ReadFileOrEmpty(updater->ConfigPath());
  // Without this, a settings file that does not exist would read as "" before and after, and the
  // comparison below would prove nothing.
  ASSERT_NE(file, "");
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"NUL in the install directory", R"({"install_dir":"/games\u0000/dh"})",
       "invalid install_dir: contains a control character"},
      {"the root as the install directory", R"({"install_dir":"/"})",
       "invalid install_dir: the system folder /"},
      {"/etc as the install directory", R"({"install_dir":" /etc/ "})",
       "invalid install_dir: the system folder /etc"},
      {"/proc/self as the install directory", R"({"install_dir":"/proc/self"})",
       "invalid install_dir: inside the system folder /proc"},
      {"a zero-width space in the install directory", R"({"install_dir":"/games/\u200bdh"})",
       "invalid install_dir: contains the invisible character U+200B"},
      {"a file manifest URL", R"({"manifest_url":"file:///etc/passwd"})",
       "invalid manifest_url: not an http or https URL"},
      {"a script manifest URL", R"js({"manifest_url":"javascript:alert(1)"})js",
       "invalid manifest_url: not an http or https URL"},
      {"a right-to-left override in the manifest URL",
       R"({"manifest_url":"https://r.example/\u202enosj.m"})",
       "invalid manifest_url: contains the invisible character U+202E"},
      {"an isolate in the engine override", R"({"engine_override_path":"/opt/\u2067exe"})",
       "invalid engine_override_path: contains the invisible character U+2067"},
      {"a manifest URL of 1 MB",
       R"({"manifest_url":"https://r.example/)" + std::string(1000 * 1000, 'm') + "\"}",
       "invalid manifest_url: longer than 8192 bytes"},
      {"an engine override of 1 MB",
       R"({"engine_override_path":"/)" + std::string(1000 * 1000, 'e') + "\"}",
       "invalid engine_override_path: longer than 4096 bytes"},
      {"line break in the host", R"({"server_host_override":"play.example\nX=1"})",
       "invalid server_host_override: contains a control character"},
      {"host of 200 KB", R"({"server_host_override":")" + std::string(200 * 1024, 'h') + "\"}",
       "invalid server_host_override: longer than 253 characters"},
      {"malformed host", R"({"server_host_override":"play example"})",
       "invalid server_host_override: not a host name or IP address"},
      {"escape code in the manifest URL", R"({"manifest_url":"https://r.example/\u001b[2J"})",
       "invalid manifest_url: contains a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/config", "Content-Type: application/json\r\n", c.body);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.Body, "{\"error\":\"" + c.error + "\"}\n");
    // Compared in memory and on disk, since a rule applied only between the two would leave them
    // different.
    EXPECT_EQ(updater->Config(), before);
    EXPECT_EQ(test::ReadFileOrEmpty(updater->ConfigPath()), file);
  }
  // The first event after the refusals is the one of the next good save.
  EXPECT_EQ(call("POST", "/api/config", "", R"({"install_dir":" /games/dh "})").Status, 200);
  // An event sent for one of the refused saves would be read here first and show another
  // directory.
  auto e = nextEvent(*stream);
  ASSERT_TRUE(e);
  EXPECT_EQ(text(parse(e->data), "config.install_dir"), "/games/dh");
}

// A relative install directory from the page is taken against the
// launcher's working directory and saved absolute.
TEST_F(ControlServer, ARelativeInstallDirectoryIsSavedAbsolute) {
  start();
  // The server runs in this process, so the test's working directory is the launcher's as well.
  auto here = AbsPath(".");
  ASSERT_TRUE(here);
  auto r = call("POST", "/api/config", "", R"({"install_dir":" games/../dh "})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  // The blanks are trimmed, "games/.." cancels out, and "dh" is joined to the working directory.
  EXPECT_EQ(text(parse(r.Body), "install_dir"), JoinPath(*here, "dh"));
  EXPECT_EQ(updater->Config().InstallDir, JoinPath(*here, "dh"));
}

// An older file the save rules refuse (a relative install directory, markup
// as the host): the launcher uses what it can, and the page can still save,
// the language switch first of all.
TEST_F(ControlServer, AnOlderSettingsFileDoesNotBlockSaving) {
  // Written straight to disk, past the rules a save goes through, and before the updater is built
  // again and reads it.
  test::WriteFileOrDie(updater->ConfigPath(),
                       R"({"manifest_url":")" + release.URL("/releases/manifest.json") +
                           R"(","install_dir":"games/dh","server_host_override":"<"})");
  env.Rebuild([](UpdaterOptions&) {});
  auto here = AbsPath(".");
  ASSERT_TRUE(here);
  EXPECT_EQ(updater->Config().InstallDir, JoinPath(*here, "games/dh"));
  // The host that breaks the rules is dropped on loading. The relative directory is kept and made
  // absolute.
  EXPECT_EQ(updater->Config().ServerHostOverride, "");
  start();
  JsonValue cfg = parse(call("GET", "/api/config").Body);
  // Sends back what the page has just read, with only the language changed. The directory is
  // absolute by now, so the rule that refuses a relative one in the file no longer stands in the
  // way.
  auto r = call("POST", "/api/config", "",
                R"({"locale":"en","install_dir":")" + text(cfg, "install_dir") +
                    R"(","manifest_url":")" + text(cfg, "manifest_url") + "\"}");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(text(parse(r.Body), "locale"), "en");
  EXPECT_EQ(updater->Config().InstallDir, JoinPath(*here, "games/dh"));
}

// The body limit, 1 MiB, at its edge: a body of exactly the limit is read and
// judged (a setting that large is refused by name), one byte more is 413
// before any handler.
TEST_F(ControlServer, ASettingsBodyOfTheLimitIsJudgedAndOneByteMoreIs413) {
  start();
  const size_t limit = 1 << 20;
  const std::string head = R"({"locale":"en"})";
  const std::string urlHead = R"({"manifest_url":"https://r.example/)";
  const auto urlBody = [&](size_t size) {
    // Fills the URL so that the whole body has the wanted size; the 2 stands for the closing quote
    // and brace.
    return urlHead + std::string(size - urlHead.size() - 2, 'm') + "\"}";
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // "" for a save
  } cases[] = {
      {"the limit, blanks after the value", head + std::string(limit - head.size(), ' '), 200, ""},
      {"the limit, one long value", urlBody(limit), 400,
       "invalid manifest_url: longer than 8192 bytes"},
      {"one byte over, blanks after the value", head + std::string(limit + 1 - head.size(), ' '),
       413, "payload too large"},
      {"one byte over, one long value", urlBody(limit + 1), 413, "payload too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the arithmetic in the table: a body one byte off would test neither side of the edge.
    ASSERT_EQ(c.body.size() == limit || c.body.size() == limit + 1, true) << c.body.size();
    auto r = call("POST", "/api/config", "", c.body);
    // The reply may quote a long body, so the failure message is cut to 200 characters.
    EXPECT_EQ(r.Status, c.status) << r.Body.substr(0, 200);
    if (c.error.empty()) {
      EXPECT_EQ(text(parse(r.Body), "locale"), "en");
    } else {
      EXPECT_EQ(r.Body, "{\"error\":\"" + c.error + "\"}\n");
    }
  }
}

// ---- the server's state, without its HTTP front ----

// The body writer of a stream, recording what it was given.
class RecordedStream : public ResponseStream {
 public:
  // Called on the stream's thread while the test waits on its own. Returning true tells the stream
  // that the page is still taking data.
  bool Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    cv_.notify_all();
    return true;
  }
  // There is no connection behind this stream, so there is nothing to cut off.
  std::function<void()> Aborter() override {
    return [] {};
  }
  // Waits until what was written contains `part`.
  bool waitFor(std::string_view part, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(mu_);
    // Searches all that was written so far, so text that arrived before the call counts too.
    // Returns false when the time is up.
    return cv_.wait_for(lock, timeout, [&] { return text_.find(part) != std::string::npos; });
  }
  std::string text() {
    // Returns a copy made under the lock, since the stream may be appending at the same moment.
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Of many threads claiming the busy slot at once, only one holds it at any
// time: the test of the slot and its claim are one step.
TEST(ControlServerState, TheBusySlotHasOneHolderAtATime) {
  test::UpdaterWithRelease env;
  // The Impl is used without Start(), so no socket is involved and the claims meet without
  // requests in between.
  LauncherServer::Impl s(*env.TheUpdater, fastOptions());
  std::atomic<bool> held{false};
  std::atomic<int> overlaps{0}, granted{0};
  std::vector<std::thread> claimers;
  for (int t = 0; t < 8; ++t) {
    claimers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (s.claim("check", Progress{})) continue;  // refused: another holds it
        // exchange() returns the value before it: true means that another thread was still inside
        // its claim, which is counted as an overlap.
        if (held.exchange(true)) ++overlaps;
        ++granted;
        // Holds the slot for a while, so that the other threads try for it while it is taken.
        std::this_thread::sleep_for(50us);
        // Must come before release(). The other way round, a thread could claim the freed slot
        // while held was still true and be counted as an overlap that never was.
        held = false;
        s.release();
      }
    });
  }
  for (auto& t : claimers) t.join();
  EXPECT_EQ(overlaps, 0);
  // Without one successful claim, no overlap would mean nothing.
  EXPECT_GT(granted, 0);
}

// A change broadcast while a new stream takes its first snapshot reaches that
// stream after the snapshot. The pack is a FIFO, so the snapshot's reading of
// it waits until this test lets it go.
TEST(ControlServerState, AStreamGetsWhatIsBroadcastWhileItsFirstSnapshotIsTaken) {
  test::UpdaterWithRelease env;
  const std::string pack = env.TheUpdater->PCKPath();
  ASSERT_TRUE(MkdirAll(DirName(pack)));
  // Opening a FIFO for reading waits until somebody opens it for writing. That stops the snapshot
  // at a known point without any pause in the code under test.
  ASSERT_EQ(::mkfifo(pack.c_str(), 0644), 0) << std::strerror(errno);
  LauncherServer::Impl s(*env.TheUpdater, fastOptions());

  ServerRequest req;
  req.Method = "GET";
  req.Path = "/api/events";
  req.Context = Context::Background().WithCancel();
  ServerResponse res = s.handleEvents(req);
  ASSERT_TRUE(res.Stream);
  RecordedStream out;
  // The stream runs on its own thread because it blocks in the snapshot and then serves until it
  // is told to end. It uses res and out by reference, so it must be joined before they go.
  std::thread stream([&] { res.Stream(out); });

  // The snapshot is under way once its read of the pack waits for a writer.
  UniqueFd writer;
  for (auto until = Clock::now() + 5s; !writer.valid() && Clock::now() < until;) {
    // With O_NONBLOCK, opening a FIFO for writing fails as long as nobody has it open for reading.
    // The first success therefore proves that the snapshot has reached the pack.
    writer.reset(::open(pack.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!writer.valid()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(writer.valid()) << "the stream never read the pack";
  // Sent while the snapshot is held up in its read. A stream that signed up for broadcasts only
  // after its snapshot would miss it.
  s.broadcastJSON("progress", R"({"stage":"meanwhile"})");
  // Closing the only writer gives the reader its end of file.
  writer.reset();  // the pack ends: the snapshot is complete

  EXPECT_TRUE(out.waitFor("meanwhile")) << out.text();
  const std::string text = out.text();
  // The status must stand at the very beginning. A broadcast ahead of it would give the page a
  // change to a state it does not know yet.
  EXPECT_EQ(text.rfind("event: status\n", 0), 0u) << text;
  // Both ways of ending a stream are signalled, the request's cancellation and the server's end,
  // so that the join cannot wait for ever. The checks above are EXPECTs for the same reason: the
  // thread has to be joined in each case.
  req.Context.Cancel();
  s.signalDone();
  stream.join();
}

// With room for 32 messages, 0 to 31 are taken and 32 to 39 are refused, while those already
// queued stay as they are. This is the rule by which a stalled page keeps the oldest events.
TEST(SseSubscriber, KeepsTheOldestAndDropsNewMessagesWhenFull) {
  SseSubscriber sub(32);
  for (int i = 0; i < 40; ++i) {
    bool accepted = sub.Offer({"n", std::make_shared<const std::string>(std::to_string(i))});
    EXPECT_EQ(accepted, i < 32) << i;
  }
  for (int i = 0; i < 32; ++i) {
    // The deadline is the present moment, so this takes a message that is already there and does
    // not wait for one.
    auto m = sub.Next(Clock::now());
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->Data, std::to_string(i));
  }
  EXPECT_FALSE(sub.Next(Clock::now() + 20ms));
  // Once the queue has been emptied there is room again: having been full does not shut the
  // subscriber out.
  EXPECT_TRUE(sub.Offer({"n", std::make_shared<const std::string>("again")}));
  // A wake-up with a message queued must not cost that message: the next call still delivers it.
  sub.Wake();
  EXPECT_EQ(*sub.Next(Clock::now() + 1s)->Data, "again");
}

}  // namespace
}  // namespace dh
