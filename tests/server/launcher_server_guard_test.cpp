// The control server's guard: which routes answer which methods, the page
// and its session (the code, the cookie and the token), the origin and host
// rules, framing, and peers that misbehave.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "base/text.h"
#include "server/launcher_server_fixture.h"
#include "server/page_session.h"

namespace dh {
namespace {

using namespace launcher_server_test;
using launcher_server_test::Clock;

// The tests talk to a running server over loopback sockets and compare the status, headers and
// body that come back. start() has to come first: it sets port and, unless told not to, spends the
// server's code and leaves the cookie and token in page. call() then sends as that page, while
// RawHttp and RawRequest send what a test puts together, so that a single credential, origin or
// host can be wrong. The tables also fix an order: a PUT from a foreign origin gets 403 and not
// 405, and an unknown API path without a session 401 and not 404.
TEST_F(ControlServer, RoutesAnswerTheirMethodsAndEverythingElseIsRefused) {
  start();
  // error is compared only where it is set; a 404 row needs just some error text. HEAD rows have
  // none because a HEAD reply has no body to read.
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
    RawHttp conn(port);
    auto r = conn.Request(c.method, c.target, page.Headers());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Header("Cache-Control"), "no-store");
    EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(r->HasHeader("Allow"));
    if (std::string_view(c.method) == "HEAD") continue;
    ASSERT_FALSE(r->Body.empty());
    EXPECT_EQ(r->Body.back(), '\n');
    if (c.error) {
      EXPECT_EQ(r->Body, std::string("{\"error\":\"") + c.error + "\"}\n");
    }
    if (c.status == 404) {
      EXPECT_NE(r->Body.find("\"error\""), std::string::npos);
    }
  }
  EXPECT_EQ(call("POST", "/api/heartbeat").Body, "{\"ok\":true}\n");
}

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
    // Read from the source tree, while the server answers from what was built into it: after an
    // edit under ui/ this holds only once the program is rebuilt.
    const std::string want = test::ReadFileOrEmpty(std::string(DH_SOURCE_DIR) + "/ui/" + c.file);
    // One connection carries GET, HEAD and an API call in turn. If a body followed the HEAD reply,
    // its bytes would be taken for the start of the next reply. The first two carry no
    // credentials, which the page's files do not need.
    RawHttp conn(port);
    auto get = conn.Request("GET", c.target);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->Status, 200);
    EXPECT_EQ(get->Header("Content-Type"), c.type);
    EXPECT_EQ(get->Header("Cache-Control"), "no-store");
    EXPECT_TRUE(get->Body == want) << "the file as it was at build time";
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
  // Without this the find below could return npos, and replace would throw instead of the test
  // failing with a reason. The tag is 16 characters long in either language, so the page keeps its
  // length.
  ASSERT_NE(html.find("<html lang=\"tr\">"), std::string::npos);
  std::string english = html;
  english.replace(english.find("<html lang=\"tr\">"), 16, "<html lang=\"en\">");
  ASSERT_EQ(call("POST", "/api/config", "", R"({"locale":"en"})").Status, 200);
  for (const char* target : {"/", "/index.html"}) {
    SCOPED_TRACE(target);
    auto get = RawHttp(port).Request("GET", target);
    ASSERT_TRUE(get);
    EXPECT_TRUE(get->Body == english);
  }
}

TEST_F(ControlServer, RequestsThatChangeThingsNeedThisServersOwnOrigin) {
  LauncherServerOptions o = fastOptions();
  o.ExtraOrigins = {"http://localhost:5173"};
  start(o);
  const std::string p = std::to_string(port);
  // A neighbouring port that is a valid number too: 65535 has no successor, so 1 is taken there.
  const std::string other = std::to_string(port == 65535 ? 1 : port + 1);
  // Builds a whole header line, so two joined values send two Origin headers. An empty value sends
  // the header with nothing in it, which is a different case from leaving it out.
  auto origin = [](const std::string& value) { return "Origin: " + value + "\r\n"; };
  struct Case {
    const char* method;
    std::string originLines;  // "" for none
    // GET and HEAD are not refused for their origin: they reach the route and get 405 there, as
    // heartbeat takes only POST. The near misses show that the value is compared as a whole: a
    // trailing slash, an upper-case HTTP, a missing port or a host that merely begins like ours is
    // refused.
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
    // Headers(false) leaves out the page's own Origin, so the row's lines are the only ones sent.
    ASSERT_TRUE(conn.SendRequest(c.method, "/api/heartbeat", page.Headers(false) + c.originLines));
    auto r = conn.ReadResponse(head);
    ASSERT_TRUE(r);
    if (c.refused) {
      EXPECT_EQ(r->Status, 403);
      EXPECT_EQ(r->Body, "{\"error\":\"forbidden origin\"}\n");
      EXPECT_FALSE(r->HasHeader("Cache-Control"));
    } else {
      EXPECT_EQ(r->Status, std::string_view(c.method) == "POST" ? 200 : 405);
      EXPECT_EQ(r->Header("Cache-Control"), "no-store");
    }
  }
}

TEST_F(ControlServer, TheCodeBuysOneSessionOnce) {
  // No session is opened, so the code is still unspent and page holds only the port.
  start(fastOptions(), false);
  const std::string target = server->PageURL().substr(server->URL().size());
  ASSERT_EQ(target.rfind("/?code=", 0), 0u) << target;
  const std::string code = target.substr(7);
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
    // A wrong code still gets a redirect to the bare page, so it does not stay in the address bar.
    // A query without a code parameter is no attempt at all, and the page is served.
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
    // page.Headers() brings this server's origin, so the POST is not simply refused for its origin
    // and gets as far as the route.
    ASSERT_TRUE(conn.SendRequest(method, target, page.Headers()));
    auto r = conn.ReadResponse(std::string_view(method) == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_NE(r->Status, 303);
    EXPECT_FALSE(r->HasHeader("Set-Cookie"));
  }
  auto other = call("GET", "/index.html?code=" + code);
  EXPECT_EQ(other.Status, 200);
  EXPECT_FALSE(other.HasHeader("Set-Cookie"));

  // This can succeed only if none of the requests above used the code up.
  auto r = call("GET", target);
  ASSERT_EQ(r.Status, 303);
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  const std::string location = r.Header("Location");
  ASSERT_EQ(location.rfind("/#session=", 0), 0u) << location;
  // Skips the 10 characters of /#session=. The token travels in the fragment, which browsers keep
  // to themselves and do not send to a server.
  const std::string token = location.substr(10);
  const std::string cookieName = "duskharbor_session_" + std::to_string(port);
  const std::string setCookie = r.Header("Set-Cookie");
  ASSERT_EQ(setCookie.rfind(cookieName + "=", 0), 0u) << setCookie;
  const std::string cookie = setCookie.substr(cookieName.size() + 1, 64);
  // HttpOnly keeps scripts from reading the cookie, and SameSite=Strict keeps it off requests
  // started by other sites. No lifetime is given, which makes it a cookie of the browser session.
  EXPECT_EQ(setCookie, cookieName + "=" + cookie + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_TRUE(isSecret(token)) << token;
  EXPECT_TRUE(isSecret(cookie)) << cookie;
  // None of the three may repeat another, or a code left in the browser's history would give away
  // part of the session.
  EXPECT_NE(token, code);
  EXPECT_NE(cookie, code);
  EXPECT_NE(cookie, token);

  // Spent: the same address again buys nothing.
  auto again = call("GET", target);
  EXPECT_EQ(again.Status, 303);
  EXPECT_EQ(again.Header("Location"), "/");
  EXPECT_FALSE(again.HasHeader("Set-Cookie"));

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
  const std::string& secret = o.InstanceSecret;
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  int nonces = 0;
  // Unique by its counter and padded to 64 characters: the first is 63 times a and then 1, the
  // tenth 62 times a and then 10. A repeated nonce is refused, so a request that is to succeed
  // needs a new one.
  auto freshNonce = [&] {
    std::string n = std::to_string(++nonces);
    return std::string(64 - n.size(), 'a') + n;
  };
  // An empty code is left out of the JSON, not sent as an empty string. The proof is still made
  // over the empty code, which is how a request for a new one looks.
  auto body = [](const std::string& nonce, const std::string& proof, const std::string& code) {
    std::string b = "{\"nonce\":\"" + nonce + "\",\"proof\":\"" + proof + "\"";
    if (!code.empty()) b += ",\"code\":\"" + code + "\"";
    return b + "}";
  };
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
  // Without a code this asks for a new one; with a code it asks whether that one is still waiting
  // to be spent. The expected text is built from the code and pending received, so the proof has
  // to fit both: a changed pending would need another proof.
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

  // A code the server never gave out comes back as it was sent, with pending false. The request
  // below also uses up the nonce in used, which the row for a repeated nonce depends on.
  const std::string other(64, 'f');
  const std::string used = freshNonce();
  ASSERT_EQ(send("POST", body(used, PageCodeRequestProof(secret, used, other), other)).Body,
            "{\"code\":\"" + other + "\",\"pending\":false,\"proof\":\"" +
                PageCodeReplyProof(secret, used, other, false) + "\"}\n");
  const std::string nonce = freshNonce();
  struct Refused {
    // A request without a body gets 400, and a missing or wrong proof gets 401 whatever is wrong
    // with it. A page's session counts for nothing here: its row gets the same 400 as the one with
    // no body and no session.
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
    auto r = send(c.method, c.body, c.headers);
    EXPECT_EQ(r.Status, c.status) << r.Body;
    EXPECT_EQ(r.Body.find("\"code\""), std::string::npos);
  }
  // Without a secret of its own the server answers nobody.
  {
    // An updater and release server of its own, so the two servers do not share an installation.
    // bare is declared after lone and so destroyed before it, since the server refers to the
    // updater.
    test::UpdaterWithRelease lone;
    LauncherServer bare(*lone.TheUpdater, fastOptions());
    auto url = bare.Start();
    ASSERT_TRUE(url);
    const uint16_t barePort = test::PortOf(*url);
    const std::string n = freshNonce();
    // The proof is right for an empty secret, which anyone could make, so a server without a
    // secret has to refuse it instead of comparing.
    auto r = test::RawRequest(barePort, "POST", kPageCodePath,
                              "Origin: http://127.0.0.1:" + std::to_string(barePort) + "\r\n",
                              body(n, PageCodeRequestProof("", n, ""), ""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 401);
  }

  const Answer minted = ask();
  EXPECT_EQ(minted.code.size(), 64u);
  EXPECT_TRUE(minted.pending);
  // Asking about a code does not spend it.
  EXPECT_TRUE(ask(minted.code).pending);

  auto second = test::OpenPageSession(server->URL() + "/?code=" + minted.code);
  ASSERT_TRUE(second);
  // The suffix _1 lets this session's cookie stand beside the first one in the same browser, where
  // an equal name would replace it.
  EXPECT_EQ(second->Cookie.substr(0, second->Cookie.find('=')),
            "duskharbor_session_" + std::to_string(port) + "_1");
  EXPECT_FALSE(ask(minted.code).pending);
  // Both sessions work, each with its own cookie; mixed, neither does.
  for (const test::PageSessionClient& p : {page, *second}) {
    auto r = p.Request("GET", "/api/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
  }
  // Both halves are genuine but belong to different sessions, so checking each by itself would let
  // them through.
  test::PageSessionClient mixed{port, page.Cookie, second->Token};
  auto r = mixed.Request("GET", "/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 401);

  // Codes not spent are few: a newer one retires the oldest.
  std::vector<std::string> waiting;
  // One more than may wait unspent. The last request retires waiting[0], and waiting[1] is then
  // the oldest still good. The page's own code and minted were spent before, so they take up no
  // place.
  for (size_t i = 0; i < PageSession::kMaxUnspentCodes + 1; ++i) waiting.push_back(ask().code);
  EXPECT_FALSE(ask(waiting.front()).pending);
  EXPECT_TRUE(ask(waiting[1]).pending);
  EXPECT_TRUE(ask(waiting.back()).pending);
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
  // Runs during Shutdown and asks the server for a code with a right proof. An answer arrives only
  // if the port is still open and requests are still served while the callback runs; the 503 then
  // comes from the closing and not from the proof.
  o.OnClosing = [&] {
    ++calls;
    const std::string nonce(64, 'b');
    askedWhileClosing = test::RawRequest(
        port, "POST", kPageCodePath, "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n",
        "{\"nonce\":\"" + nonce + "\",\"proof\":\"" +
            PageCodeRequestProof(std::string(64, 'e'), nonce, "") + "\"}");
  };
  start(o);
  // Ending a server that has already ended must succeed as well, without telling the owner again.
  ASSERT_TRUE(server->Shutdown(Context::Background().WithTimeout(2s)));
  ASSERT_TRUE(server->Shutdown(Context::Background().WithTimeout(2s)));
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(askedWhileClosing) << "the listener had closed before the owner heard of the end";
  EXPECT_EQ(askedWhileClosing->Status, 503);
  EXPECT_FALSE(test::RawHttp(port).Connected()) << "the port is let go after";
  // The destructor must not tell the owner again either. Destroying the server here also matters
  // for lifetimes: the callback refers to calls and askedWhileClosing, and the fixture would keep
  // the server longer than they live.
  server.reset();
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ControlServer, EveryApiPathNeedsTheCookieAndTheToken) {
  start();
  const std::string configBefore = test::ReadFileOrEmpty(updater->ConfigPath());
  const std::string code = server->PageURL().substr(server->URL().size() + 7);
  const std::string name = page.Cookie.substr(0, page.Cookie.find('='));
  const std::string cookieValue = page.Cookie.substr(name.size() + 1);
  const std::string cookie = "Cookie: " + page.Cookie + "\r\n";
  const std::string token = "X-Duskharbor-Session: " + page.Token + "\r\n";
  const std::string zeros(64, '0');
  struct Credentials {
    // A token sent twice is refused though both copies are right, and so is the cookie under the
    // name for port 1 though its value is right.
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
    // An unknown path, a HEAD and a DELETE are included: without a session they get 401 and not
    // 404 or 405, so the reply does not reveal which routes exist.
    const char* method;
    const char* path;
  } paths[] = {
      {"GET", "/api/status"},     {"GET", "/api/events"},           {"POST", "/api/check"},
      {"POST", "/api/update"},    {"POST", "/api/update-launcher"}, {"POST", "/api/verify"},
      {"POST", "/api/launch"},    {"GET", "/api/config"},           {"POST", "/api/config"},
      {"POST", "/api/heartbeat"}, {"HEAD", "/api/status"},          {"DELETE", "/api/config"},
      {"GET", "/api/other"},      {"GET", "/api/%73tatus"},
  };
  // The right origin goes along, so that the POST rows are not stopped with 403 instead of for
  // their credentials.
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  // A change that would show in the configuration file if the POST to /api/config were carried
  // out.
  const std::string body = R"({"locale":"en","engine_override_path":"/bin/sh"})";
  for (const auto& p : paths) {
    for (const auto& c : credentials) {
      SCOPED_TRACE(std::string(p.method) + " " + p.path + " with " + c.name);
      // True for one combination only, the cookie with the token in the query. The token in the
      // query by itself is still tried on the stream here.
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
  // A check or an update would have fetched the manifest, so an empty list shows that neither
  // began.
  EXPECT_TRUE(release.RequestsFor("/releases/manifest.json").empty());
}

// Any server on the loopback address can set a cookie of our session's name
// in the player's browser, replacing ours. The page then gets it back with
// its token alone, from its own origin: no restart.
TEST_F(ControlServer, APageWhoseCookieWasReplacedGetsItBackWithItsToken) {
  start();
  const std::string name = page.Cookie.substr(0, page.Cookie.find('='));
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string token = "X-Duskharbor-Session: " + page.Token + "\r\n";
  // The same cookie name with another value, as the browser would send it after the replacement;
  // the token is still right.
  test::PageSessionClient replaced{port, name + "=" + std::string(64, '0'), page.Token};
  auto locked = replaced.Request("GET", "/api/status");
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->Status, 401);

  struct Case {
    // The token is taken from its header only and just once, and the origin must be this server's
    // own, since the token is the only credential left. A wrong cookie beside it does no harm: the
    // player's browser would send the replaced one along.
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
      // The old cookie value is sent again and no new one made, so whatever still holds it keeps
      // working.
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
  // The replies come from different stages, among them a redirect, a 404, a 401 and refusals for
  // origin and host. The headers have to be on each of them, not only on the page.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.reply);
    // X-Frame-Options and frame-ancestors say the same, for browsers that know just one of them.
    // Inside another site's frame the page could be clicked without the player seeing it.
    // Referrer-Policy keeps the page's address, and a code in it, from being passed on.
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
  o.ReadBodyTimeout = 300ms;
  start(o);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    const char* name;
    // Sent exactly as written. The large body is refused from its Content-Length of 2 MiB alone,
    // as none of it is sent. The chunked request is in order up to its trailer of 70000 letters,
    // and the last row declares 100 bytes and sends one.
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
    ASSERT_TRUE(conn.Send(c.bytes));
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Body, c.body);
    EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->Header("Cache-Control"), "no-store");
    EXPECT_EQ(r->Header("X-Frame-Options"), "DENY");
    // The connection cannot go on: after a message that was not read to its end, the server could
    // not tell where the next request starts.
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
}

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
    for (const char* target : {"/api/status", "/", "/api/heartbeat"}) {
      const char* method = std::string_view(target) == "/api/heartbeat" ? "POST" : "GET";
      RawHttp conn(port);
      // The final false keeps SendRequest from adding a Host line of its own, without which the
      // row that has none could not be sent.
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

TEST_F(ControlServer, SlowlorisHeadIsCutOffAtTheReadHeaderLimit) {
  start();  // read-header limit 300 ms
  RawHttp slow(port);
  // The head stops in the middle of its Host line, so the request stays incomplete whatever
  // letters follow.
  ASSERT_TRUE(slow.Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)));
  auto begin = Clock::now();
  std::thread trickle([&] {
    // A byte every 50 ms keeps the connection busy, about six within the 300 ms limit, so to cut
    // it off in time the limit has to run from the start of the head and not from the last byte.
    // The loop ends when sending fails, or after 30 bytes.
    for (int i = 0; i < 30 && slow.Send("X"); ++i) std::this_thread::sleep_for(50ms);
  });
  // From here to join() only EXPECT is used: a failed ASSERT would leave the function with the
  // thread not joined, and destroying a joinable std::thread ends the program. The thread also
  // uses slow, which must outlive it.
  EXPECT_EQ(call("GET", "/api/status").Status, 200);
  EXPECT_TRUE(slow.WaitClosed(3000ms));
  EXPECT_LT(Clock::now() - begin, 2500ms);
  trickle.join();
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
  // The server may answer before all 70000 letters are out, so a send cut short is no failure
  // here; the reply is what counts.
  trailer.Send("POST /api/heartbeat HTTP/1.1\r\n" + host +
               "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " + std::string(70000, 't') +
               "\r\n\r\n");
  auto refused = trailer.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 431);

  RawHttp noBody(port);
  ASSERT_TRUE(noBody.Send("POST /api/config HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{"));
  auto late = noBody.ReadResponse(false, 3000ms);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Status, 408);

  std::vector<std::unique_ptr<RawHttp>> hostile;
  // The even ones send a head without its closing blank line, the odd ones connect and stay
  // silent. The vector keeps them from being closed on this side while the page's requests are
  // made.
  for (int i = 0; i < 300; ++i) {
    hostile.push_back(std::make_unique<RawHttp>(port));
    if (i % 2 == 0) hostile.back()->Send("GET /api/status HTTP/1.1\r\n" + host);
  }
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(call("POST", "/api/heartbeat").Status, 200);
    EXPECT_EQ(call("GET", "/api/status").Status, 200);
  }
  EXPECT_EQ(call("POST", "/api/config", "", R"({"locale":"en"})").Status, 200);
  // The change of locale is reported on the stream opened before the crowd came. nextEvent() skips
  // keep-alives, so getting the event shows that the stream outlived the crowd.
  auto e = nextEvent(*stream);
  ASSERT_TRUE(e);
  EXPECT_EQ(text(parse(e->data), "config.locale"), "en");
}

// When connections must be closed to make room, the page's go last; asking
// without the session, with a wrong code or a wrong token, makes nobody the
// page.
TEST_F(ControlServer, TheConnectionCapClosesStrangersBeforeThePage) {
  LauncherServerOptions o = fastOptions();
  o.MaxConnections = 6;
  o.ReadHeaderTimeout = 10s;
  start(o);
  // An answered request with the session marks this connection as the page's. It and the four
  // strangers take five of the six places.
  RawHttp kept(port);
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
  // Newcomers arrive one at a time until every stranger is closed. A
  // stranger whose reply has gone out may still be finishing that request on
  // its side, where it cannot be closed; a later arrival closes it.
  std::vector<bool> closed(conns.size(), false);
  std::vector<std::unique_ptr<RawHttp>> flood;
  for (int i = 0; i < 40 && std::count(closed.begin(), closed.end(), false) > 0; ++i) {
    flood.push_back(std::make_unique<RawHttp>(port));
    for (size_t j = 0; j < conns.size(); ++j) {
      // A connection found closed is not asked again. The first six rounds wait up to 200 ms for a
      // stranger and later ones 20 ms, so the four cost at most 6 * 800 + 34 * 80 = 7520 ms, less
      // than the 10 s allowed for a head.
      closed[j] = closed[j] || conns[j]->WaitClosed(i < 6 ? 200ms : 20ms);
    }
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(strangers[i].name);
    EXPECT_TRUE(closed[i]) << "kept before the page";
  }
  // Sent on the same connection as before, which the newcomers must not have pushed out.
  auto again = kept.Request("GET", "/api/status", page.Headers());
  ASSERT_TRUE(again) << "the page's connection was closed";
  EXPECT_EQ(again->Status, 200);
}

}  // namespace
}  // namespace dh
