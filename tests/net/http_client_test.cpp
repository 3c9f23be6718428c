#include "net/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "support/release_server.h"
#include "support/test_clock.h"
#include "support/test_util.h"

extern char** environ;

namespace dh {
namespace {

using test::Behavior;
using test::ReleaseServer;
using test::TempDir;
using namespace std::chrono_literals;

// Sets or clears an environment variable for the life of the object. The
// client reads the proxy and trust variables on every request.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Clears every proxy variable so that a developer's environment cannot route
// loopback requests elsewhere.
struct NoProxyEnv {
  ScopedEnv a{"http_proxy", nullptr}, b{"HTTP_PROXY", nullptr}, c{"https_proxy", nullptr},
      d{"HTTPS_PROXY", nullptr}, e{"no_proxy", nullptr}, f{"NO_PROXY", nullptr};
};

struct Fetched {
  Result<HttpResponseHead> head = Fail("not run");
  std::optional<HttpResponseHead> seenHead;
  std::string body;
  bool bodyBeforeHead = false;
};

Fetched get(HttpClient& c, const std::string& url, const Context& ctx = Context::Background(),
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  Fetched f;
  HttpRequest req;
  req.URL = url;
  req.Headers = std::move(headers);
  f.head = c.Do(
      ctx, req,
      [&](const HttpResponseHead& h) {
        f.seenHead = h;
        return true;
      },
      [&](const char* data, size_t len) -> Result<void> {
        if (!f.seenHead) f.bodyBeforeHead = true;
        f.body.append(data, len);
        return Ok();
      });
  return f;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(HttpClient, DeliversHeadThenBodyForEveryFraming) {
  NoProxyEnv env;
  ReleaseServer srv;
  const std::string body = pattern(300 * 1024 + 17);
  struct Case {
    const char* name;
    Behavior::Framing framing;
    int64_t wantLength;
  } cases[] = {
      {"content-length", Behavior::Framing::kContentLength, static_cast<int64_t>(body.size())},
      {"chunked", Behavior::Framing::kChunked, -1},
      {"close-delimited", Behavior::Framing::kClose, -1},
  };
  auto client = NewHttpClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/") + c.name;
    srv.AddFile(path, body);
    srv.SetBehavior(path, Behavior::Framed(c.framing));
    Fetched f = get(*client, srv.URL(path), Context::Background(), {{"X-Probe", c.name}});
    EXPECT_TRUE(f.head) << c.name << ": " << f.head.error().Message();
    if (!f.head) continue;
    EXPECT_EQ(f.head->Status, 200) << c.name;
    EXPECT_EQ(f.head->StatusText, "200 OK") << c.name;
    EXPECT_EQ(f.head->ContentLength, c.wantLength) << c.name;
    EXPECT_TRUE(f.seenHead) << c.name;
    if (!f.seenHead) continue;
    EXPECT_EQ(f.seenHead->StatusText, "200 OK") << c.name;
    EXPECT_FALSE(f.bodyBeforeHead) << c.name;
    EXPECT_TRUE(f.body == body) << c.name << ": got " << f.body.size() << " bytes";
    auto reqs = srv.RequestsFor(path);
    EXPECT_EQ(reqs.size(), 1u) << c.name;
    if (reqs.size() != 1u) continue;
    EXPECT_EQ(reqs[0].Method, "GET") << c.name;
    EXPECT_EQ(reqs[0].Header("X-Probe"), c.name) << c.name;
  }
}

TEST(HttpClient, StatusTextIsTheFinalResponsesWholeStatus) {
  NoProxyEnv env;
  ReleaseServer srv;
  srv.SetBehavior("/moved", Behavior::Redirect("/missing"));
  srv.AddFile("/broken", "oops");
  srv.SetBehavior("/broken", Behavior::Status(500));
  struct Case {
    const char* path;
    long status;
    const char* text;
  } cases[] = {
      {"/missing", 404, "404 Not Found"},
      {"/moved", 404, "404 Not Found"},
      {"/broken", 500, "500 Internal Server Error"},
  };
  auto client = NewHttpClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Fetched f = get(*client, srv.URL(c.path));
    EXPECT_TRUE(f.head) << c.path << ": " << f.head.error().Message();
    if (!f.head) continue;
    EXPECT_EQ(f.head->Status, c.status) << c.path;
    EXPECT_EQ(f.head->StatusText, c.text) << c.path;
  }
  EXPECT_EQ(srv.RequestsFor("/missing").size(), 2u);
}

TEST(HttpClient, FollowsAtMostTenRedirects) {
  NoProxyEnv env;
  ReleaseServer srv;
  // /r0 -> /r1 -> ... -> /r11 -> /end
  for (int i = 0; i <= 11; ++i) {
    srv.SetBehavior("/r" + std::to_string(i),
                    Behavior::Redirect(i == 11 ? "/end" : "/r" + std::to_string(i + 1)));
  }
  srv.AddFile("/end", "done");
  auto client = NewHttpClient();

  Fetched ten = get(*client, srv.URL("/r2"));  // exactly 10 redirects
  ASSERT_TRUE(ten.head) << ten.head.error().Message();
  EXPECT_EQ(ten.body, "done");

  Fetched eleven = get(*client, srv.URL("/r1"));
  ASSERT_FALSE(eleven.head);
  EXPECT_TRUE(eleven.body.empty());
}

TEST(HttpClient, DecliningTheBodyOrFailingInTheBodyHandler) {
  NoProxyEnv env;
  ReleaseServer srv;
  srv.AddFile("/f", pattern(1 << 20));
  auto client = NewHttpClient();
  HttpRequest req;
  req.URL = srv.URL("/f");

  bool bodyCalled = false;
  auto declined = client->Do(
      Context::Background(), req, [](const HttpResponseHead&) { return false; },
      [&](const char*, size_t) -> Result<void> {
        bodyCalled = true;
        return Ok();
      });
  ASSERT_TRUE(declined) << declined.error().Message();
  EXPECT_EQ(declined->Status, 200);
  EXPECT_FALSE(bodyCalled);

  auto failed = client->Do(
      Context::Background(), req, [](const HttpResponseHead&) { return true; },
      [](const char*, size_t) -> Result<void> { return Fail("disk full"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk full");
}

// However early an exchange fails, the client serves the next one as if
// nothing had happened. Names are looked up by the test's own resolver.
TEST(HttpClient, AFailedRequestDoesNotSpoilTheNextOne) {
  NoProxyEnv env;
  ReleaseServer srv;
  srv.AddFile("/a", "alpha");
  const std::string port = std::to_string(srv.Port());
  const std::string named = "http://release.test:" + port;
  srv.SetBehavior("/elsewhere", Behavior::Redirect("http://unknown.test:" + port + "/a"));
  test::RefusingPort refusing;
  std::vector<std::string> asked;
  Mutex askedMu;
  auto client =
      NewHttpClient({.Resolver = [&](const std::string& host) -> Result<std::vector<std::string>> {
        MutexLock lock(askedMu);
        asked.push_back(host);
        if (host == "release.test") return std::vector<std::string>{"127.0.0.1"};
        return Fail("no such host");
      }});
  struct Case {
    const char* name;
    std::string url;
    std::string wantInError;
    bool unreachable;  // no connection could be made (ErrorKind::kUnreachable)
  } cases[] = {
      {"another scheme", "ftp://127.0.0.1/a", "\"ftp\" not supported", false},
      {"malformed URL", "http://[::1/a", "bad/illegal format", false},
      {"not a URL at all", "not a url", "bad/illegal format", false},
      {"refused connection", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/a",
       "Couldn't connect", true},
      {"name the resolver refuses", "http://nowhere.test/a", "Could not resolve host: nowhere.test",
       true},
      {"redirect to a name the resolver was never asked", named + "/elsewhere",
       "Could not resolve host: unknown.test", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fetched bad = get(*client, c.url);
    ASSERT_FALSE(bad.head);
    EXPECT_NE(bad.head.error().Message().find(c.wantInError), std::string::npos)
        << bad.head.error().Message();
    EXPECT_EQ(bad.head.error().Is(ErrorKind::kUnreachable), c.unreachable);
    for (const std::string& good : {srv.URL("/a"), named + "/a"}) {
      Fetched f = get(*client, good);
      ASSERT_TRUE(f.head) << good << ": " << f.head.error().Message();
      EXPECT_EQ(f.body, "alpha") << good;
    }
  }
  auto reqs = srv.RequestsFor("/a");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Header("Host"), "release.test:" + port);
  MutexLock lock(askedMu);
  for (const std::string& host : asked) {
    EXPECT_TRUE(host == "release.test" || host == "nowhere.test") << "asked about " << host;
  }
}

TEST(HttpClient, BrokenBodiesAreTransportErrors) {
  NoProxyEnv env;
  ReleaseServer srv;
  const std::string body = pattern(200000);
  struct Case {
    const char* name;
    Behavior b;
  } cases[] = {
      {"drop", Behavior::DropAfter(5000)},
      {"drop-chunked", Behavior::DropAfter(70000)},
      {"length-too-long", Behavior{}},
  };
  cases[1].b.BodyFraming = Behavior::Framing::kChunked;
  cases[2].b.DeclaredLength = 300000;
  auto client = NewHttpClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/") + c.name;
    srv.AddFile(path, body);
    srv.SetBehavior(path, c.b);
    Fetched f = get(*client, srv.URL(path));
    EXPECT_FALSE(f.head) << c.name;
    EXPECT_LT(f.body.size(), body.size() + 1) << c.name;
  }
}

TEST(HttpClient, ReusesConnectionsAndServesThreadsConcurrently) {
  NoProxyEnv env;
  ReleaseServer srv;
  srv.AddFile("/a", "alpha");
  auto client = NewHttpClient();
  for (int i = 0; i < 3; ++i) {
    Fetched f = get(*client, srv.URL("/a"));
    ASSERT_TRUE(f.head) << f.head.error().Message();
  }
  EXPECT_EQ(srv.ConnectionCount(), 1);

  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        Fetched f = get(*client, srv.URL("/a"));
        if (f.head && f.body == "alpha") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 30);
}

// A listener that completes TCP handshakes (through the kernel backlog) but
// never reads or writes: the client is stuck in TLS or waiting for headers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Peers that stop answering: a release server whose /after-headers sends
// its head and then nothing, and whose /before-headers reads the request and
// sends nothing; and a listener that accepts and never speaks (so neither a
// TLS handshake nor an HTTP response ever comes).
struct StallingPeers {
  StallingPeers() {
    srv.AddFile("/after-headers", pattern(1000));
    srv.SetBehavior("/after-headers", Behavior::Stalled(Behavior::Stall::kAfterHeaders));
    srv.SetBehavior("/before-headers", Behavior::Stalled(Behavior::Stall::kBeforeHeaders));
  }
  std::string silentURL(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(silent.port()) + "/";
  }

  ReleaseServer srv;
  SilentListener silent;
};

TEST(HttpClient, CancellationAndDeadlinesAbortStalledExchanges) {
  NoProxyEnv env;
  StallingPeers peers;
  ReleaseServer& srv = peers.srv;
  const std::string silentHttps = peers.silentURL("https");
  const std::string silentHttp = peers.silentURL("http");

  auto client = NewHttpClient();
  for (std::string url :
       {srv.URL("/after-headers"), srv.URL("/before-headers"), silentHttps, silentHttp}) {
    for (bool useDeadline : {false, true}) {
      std::string name = url + (useDeadline ? " deadline" : " cancel");
      Context ctx = useDeadline ? Context::Background().WithTimeout(150ms)
                                : Context::Background().WithCancel();
      std::thread canceller;
      if (!useDeadline) {
        canceller = std::thread([ctx] {
          std::this_thread::sleep_for(150ms);
          ctx.Cancel();
        });
      }
      auto start = std::chrono::steady_clock::now();
      Fetched f = get(*client, url, ctx);
      auto took = std::chrono::steady_clock::now() - start;
      if (canceller.joinable()) canceller.join();
      ASSERT_FALSE(f.head) << name;
      EXPECT_TRUE(
          f.head.error().Is(useDeadline ? ErrorKind::kDeadlineExceeded : ErrorKind::kCanceled))
          << name << ": " << f.head.error().Message();
      EXPECT_LT(took, 5s) << name;
    }
  }

  // An already cancelled context sends nothing.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  size_t before = srv.Requests().size();
  Fetched f = get(*client, srv.URL("/after-headers"), done);
  ASSERT_FALSE(f.head);
  EXPECT_TRUE(f.head.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(srv.Requests().size(), before);
}

TEST(HttpClient, OwnLimitsEndExchangesTheContextWouldLetRun) {
  NoProxyEnv env;
  StallingPeers peers;
  ReleaseServer& srv = peers.srv;
  const std::string silentHttps = peers.silentURL("https");

  // The limits are shortened; the context allows far more, so an exchange
  // that ends early was ended by the client's own limit.
  auto client = NewHttpClient({.ConnectTimeout = 300ms, .ResponseHeaderTimeout = 300ms});
  struct Case {
    std::string name;
    std::string url;
    std::string wantError;  // empty: only that it failed before the context ended
  };
  const Case cases[] = {
      {"a head that never comes", srv.URL("/before-headers"),
       "GET " + Quote(srv.URL("/before-headers")) + ": timeout awaiting response headers"},
      {"a TLS handshake that never completes", silentHttps, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::Background().WithTimeout(8s);
    auto start = std::chrono::steady_clock::now();
    Fetched f = get(*client, c.url, ctx);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(f.head);
    EXPECT_FALSE(f.head.error().Is(ErrorKind::kDeadlineExceeded)) << f.head.error().Message();
    if (!c.wantError.empty()) {
      EXPECT_EQ(f.head.error().Message(), c.wantError);
    }
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
  }

  // Once the head is complete the header limit no longer applies: a stalled
  // body runs until the context ends it.
  Context ctx = Context::Background().WithTimeout(900ms);
  Fetched f = get(*client, srv.URL("/after-headers"), ctx);
  ASSERT_FALSE(f.head);
  EXPECT_TRUE(f.head.error().Is(ErrorKind::kDeadlineExceeded)) << f.head.error().Message();
  ASSERT_TRUE(f.seenHead);
  EXPECT_EQ(f.seenHead->Status, 200);
}

// A body that stops arriving fails after the stall limit, naming the URL; one
// that keeps trickling in runs on for far longer than that limit.
TEST(HttpClient, StallLimitEndsStoppedBodiesOnly) {
  NoProxyEnv env;
  StallingPeers peers;
  ReleaseServer& srv = peers.srv;
  const std::string trickled = pattern(1200);
  srv.AddFile("/trickle", trickled);
  srv.SetBehavior("/trickle", Behavior::Trickle(100, 80ms));

  auto client = NewHttpClient({.StallTimeout = 300ms});
  Context ctx = Context::Background().WithTimeout(8s);
  auto start = std::chrono::steady_clock::now();
  Fetched stalled = get(*client, srv.URL("/after-headers"), ctx);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stalled.head);
  EXPECT_EQ(stalled.head.error().Message(),
            "GET " + Quote(srv.URL("/after-headers")) + ": no data received for 300 ms");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);

  // About a second in all, 80 ms between pieces.
  Fetched flowing = get(*client, srv.URL("/trickle"), ctx);
  ASSERT_TRUE(flowing.head) << flowing.head.error().Message();
  EXPECT_EQ(flowing.body, trickled);
}

// The limits are measured on the client's clock: a body that stops after its
// head is ended once that clock has moved on by the stall limit, and not a
// moment before.
TEST(HttpClient, StallLimitFiresAtItsSettingOnTheClientsClock) {
  NoProxyEnv env;
  StallingPeers peers;
  test::TestClock clock;
  auto client = NewHttpClient({.StallTimeout = 60s, .TimeSource = &clock});
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> sawHead{false}, ended{false};
  Result<HttpResponseHead> result = Fail("not run");
  std::thread exchange([&] {
    HttpRequest req;
    req.URL = peers.srv.URL("/after-headers");
    result = client->Do(
        ctx, req,
        [&](const HttpResponseHead&) {
          sawHead = true;
          return true;
        },
        [](const char*, size_t) -> Result<void> { return Ok(); });
    ended = true;
  });
  auto waitFor = [](const std::atomic<bool>& flag) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !flag && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    return flag.load();
  };

  EXPECT_TRUE(waitFor(sawHead));
  clock.Advance(60s - 1ms);
  // Several of the client's rounds pass on the real clock meanwhile.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ended) << "ended before the stall limit";
  clock.Advance(1ms);
  EXPECT_TRUE(waitFor(ended)) << "not ended at the stall limit";
  ctx.Cancel();
  exchange.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "GET " + Quote(peers.srv.URL("/after-headers")) + ": no data received for 60 s");
}

// A body that drips, a byte now and then so that the stall limit never
// fires, ends once a low-speed stretch has passed on the client's clock with
// too few bytes, and not a moment before.
TEST(HttpClient, LowSpeedLimitEndsADripAtItsSettingOnTheClientsClock) {
  NoProxyEnv env;
  ReleaseServer srv;
  srv.AddFile("/drip", pattern(2000));
  srv.SetBehavior("/drip", Behavior::Trickle(1, 10ms));
  test::TestClock clock;
  auto client = NewHttpClient({.TimeSource = &clock});  // 1 KiB/s over 60 s
  Context ctx = Context::Background().WithTimeout(20s);
  std::atomic<int64_t> received{0};
  std::atomic<bool> ended{false};
  Result<HttpResponseHead> result = Fail("not run");
  std::thread exchange([&] {
    HttpRequest req;
    req.URL = srv.URL("/drip");
    result = client->Do(
        ctx, req, [](const HttpResponseHead&) { return true; },
        [&](const char*, size_t len) -> Result<void> {
          received += static_cast<int64_t>(len);
          return Ok();
        });
    ended = true;
  });
  auto waitUntil = [](const auto& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !done() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    return done();
  };

  EXPECT_TRUE(waitUntil([&] { return received > 0; }));
  clock.Advance(60s - 1ms);
  // Bytes keep coming meanwhile, so the stall limit has no say.
  const int64_t before = received;
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(received, before);
  EXPECT_FALSE(ended) << "ended before the stretch was over";
  clock.Advance(1ms);
  EXPECT_TRUE(waitUntil([&] { return ended.load(); })) << "not ended at the low-speed limit";
  exchange.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "GET " + Quote(srv.URL("/drip")) + ": less than 1 KiB/s received over 60 s");
}

// A body above the low-speed limit runs through stretch after stretch; one
// below it ends after the first.
TEST(HttpClient, LowSpeedLimitSparesBodiesAboveIt) {
  NoProxyEnv env;
  ReleaseServer srv;
  const std::string fast = pattern(100 * 1024), slow = pattern(1200);
  srv.AddFile("/fast", fast);
  srv.SetBehavior("/fast", Behavior::Trickle(2048, 20ms));  // about 100 KiB/s for 1 s
  srv.AddFile("/slow", slow);
  srv.SetBehavior("/slow", Behavior::Trickle(100, 80ms));  // about 1.2 KiB/s
  auto client = NewHttpClient({.LowSpeedLimit = 10 * 1024, .LowSpeedTime = 300ms});
  Context ctx = Context::Background().WithTimeout(20s);

  Fetched flowing = get(*client, srv.URL("/fast"), ctx);
  ASSERT_TRUE(flowing.head) << flowing.head.error().Message();
  EXPECT_EQ(flowing.body, fast);

  auto start = std::chrono::steady_clock::now();
  Fetched dripping = get(*client, srv.URL("/slow"), ctx);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(dripping.head);
  EXPECT_EQ(dripping.head.error().Message(),
            "GET " + Quote(srv.URL("/slow")) + ": less than 10 KiB/s received over 300 ms");
  EXPECT_LT(took, 900ms) << "the whole body would have taken about a second";
}

// A self-signed certificate for 127.0.0.1 in dir (cert.pem, key.pem).
test::TlsFiles makeCertificate(const TempDir& dir) {
  auto gen = test::RunProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                               "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                               dir / "key.pem", "-out", dir / "cert.pem"});
  EXPECT_EQ(gen.ExitCode, 0) << gen.Err;
  return test::TlsFiles{dir / "cert.pem", dir / "key.pem"};
}

TEST(HttpClient, VerifiesTlsAgainstSslCertFile) {
  NoProxyEnv env;
  TempDir dir;
  ReleaseServer srv(makeCertificate(dir));
  srv.AddFile("/secure", "over tls");
  auto client = NewHttpClient();

  {
    // The self-made certificate is not in the system store.
    ScopedEnv noFile("SSL_CERT_FILE", nullptr);
    ScopedEnv noDir("SSL_CERT_DIR", nullptr);
    Fetched f = get(*client, srv.URL("/secure"));
    EXPECT_FALSE(f.head);
  }
  {
    ScopedEnv file("SSL_CERT_FILE", (dir / "cert.pem").c_str());
    Fetched f = get(*client, srv.URL("/secure"));
    ASSERT_TRUE(f.head) << f.head.error().Message();
    EXPECT_EQ(f.head->StatusText, "200 OK");
    EXPECT_EQ(f.body, "over tls");

    // Same certificate, but the host name does not match it.
    Fetched wrongHost = get(*client, "https://localhost:" + std::to_string(srv.Port()) + "/secure");
    EXPECT_FALSE(wrongHost.head);
  }
}

// tinyproxy in the foreground with a configuration in a temporary directory.
class TinyProxy {
 public:
  explicit TinyProxy(const TempDir& dir) {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = freePort();
      std::string conf = dir / "tinyproxy.conf";
      test::WriteFileOrDie(conf, "Port " + std::to_string(port_) +
                                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                     "Allow 127.0.0.1\nLogLevel Critical\n");
      std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      if (posix_spawnp(&pid, "tinyproxy", nullptr, nullptr, argv.data(), environ) != 0) return;
      pid_ = pid;
      if (!waitListening()) stop();
    }
  }
  ~TinyProxy() { stop(); }
  bool ok() const { return pid_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static int freePort() {
    SilentListener l;
    return l.port();
  }
  bool waitListening() {
    for (int i = 0; i < 100; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(HttpClient, UpperCaseHttpProxyIsUsedAndNoProxyBypassesIt) {
  NoProxyEnv env;
  TempDir dir;
  TinyProxy proxy(dir);
  ASSERT_TRUE(proxy.ok()) << "tinyproxy did not start";
  ReleaseServer srv;
  srv.AddFile("/p", "via proxy?");
  auto client = NewHttpClient();

  ScopedEnv httpProxy("HTTP_PROXY", proxy.url().c_str());
  {
    Fetched f = get(*client, srv.URL("/p"));
    ASSERT_TRUE(f.head) << f.head.error().Message();
    EXPECT_EQ(f.body, "via proxy?");
    auto reqs = srv.RequestsFor("/p");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].Header("Via").find("tinyproxy"), std::string::npos);
  }
  {
    ScopedEnv noProxy("NO_PROXY", "127.0.0.1");
    Fetched f = get(*client, srv.URL("/p"));
    ASSERT_TRUE(f.head) << f.head.error().Message();
    auto reqs = srv.RequestsFor("/p");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].Header("Via"), "");
  }
  {
    // HTTPS goes through a CONNECT tunnel of HTTPS_PROXY; the tunnel's own
    // "200 Connection established" must not pass for the response.
    ReleaseServer tlsSrv(makeCertificate(dir));
    tlsSrv.SetBehavior("/gone", Behavior::Status(404));
    ScopedEnv file("SSL_CERT_FILE", (dir / "cert.pem").c_str());
    ScopedEnv httpsProxy("HTTPS_PROXY", proxy.url().c_str());
    Fetched f = get(*client, tlsSrv.URL("/gone"));
    ASSERT_TRUE(f.head) << f.head.error().Message();
    EXPECT_EQ(f.head->StatusText, "404 Not Found");
    ASSERT_TRUE(f.seenHead);
    EXPECT_EQ(f.seenHead->Status, 404);
    EXPECT_EQ(f.seenHead->StatusText, "404 Not Found");
    EXPECT_EQ(tlsSrv.RequestsFor("/gone").size(), 1u);
    ScopedEnv deadProxy("HTTPS_PROXY", "http://127.0.0.1:1");
    EXPECT_FALSE(get(*client, tlsSrv.URL("/gone")).head);
  }
  {
    // The lower-case name wins when both are set.
    ScopedEnv lower("http_proxy", "http://127.0.0.1:1");
    Fetched f = get(*client, srv.URL("/p"));
    EXPECT_FALSE(f.head);
    EXPECT_EQ(srv.RequestsFor("/p").size(), 2u);
  }
}

}  // namespace
}  // namespace dh
