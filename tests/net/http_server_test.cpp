#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/raw_http.h"

namespace dh {
namespace {

using namespace std::chrono_literals;
using test::RawHttp;
using test::RawResponse;
using Clock = std::chrono::steady_clock;

// A server on 127.0.0.1 with the given handler, shut down at the end.
struct TestServer {
  explicit TestServer(ServerHandler h, HttpServerOptions o = {})
      : server(std::make_unique<HttpServer>(std::move(h), std::move(o))) {
    auto r = server->Listen("127.0.0.1", 0);
    EXPECT_TRUE(r) << r.error().message();
    server->Serve();
  }
  uint16_t port() const { return server->Port(); }
  std::unique_ptr<HttpServer> server;
};

ServerResponse echo(const ServerRequest& req) {
  ServerResponse r;
  r.headers.Set("Content-Type", "text/plain");
  r.body = req.method + " " + req.target + " " + req.path + " [" + req.body + "] " +
           req.headers.Get("X-Tag");
  return r;
}

TEST(HttpServer, KeepAlivePipeliningHeadAndConnectionClose) {
  TestServer s(echo);
  RawHttp c(s.port());
  ASSERT_TRUE(c.connected());
  // Two requests sent back to back are answered in order on one connection.
  ASSERT_TRUE(
      c.Send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\nX-Tag: one\r\n\r\n"
             "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nX-Tag: two\r\n\r\nhello"));
  auto first = c.ReadResponse();
  auto second = c.ReadResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "GET /a?x=1 /a [] one");
  EXPECT_EQ(second->body, "POST /b /b [hello] two");
  EXPECT_EQ(first->Header("Content-Length"), std::to_string(first->body.size()));

  // HEAD: the length of the body that GET would send, and no body.
  auto head = c.Request("HEAD", "/h");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "14");  // "HEAD /h /h [] "
  auto after = c.Request("GET", "/after");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /after /after [] ") << "no stray body bytes after HEAD";

  // A chunked request body, then "Connection: close" is honoured.
  ASSERT_TRUE(
      c.Send("PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
             "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto chunked = c.ReadResponse();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "PUT /c /c [abcde] ");
  EXPECT_EQ(chunked->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());

  // HTTP/1.0 without keep-alive ends the connection after the reply.
  RawHttp old(s.port());
  ASSERT_TRUE(old.Send("GET /old HTTP/1.0\r\n\r\n"));
  auto r10 = old.ReadResponse();
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->body, "GET /old /old [] ");
  EXPECT_TRUE(old.WaitClosed());
}

TEST(HttpServer, MalformedAndOversizedRequestsAreRefusedAndClosed) {
  HttpServerOptions o;
  o.maxHeaderBytes = 4096;
  o.maxBodyBytes = 1000;
  TestServer s(echo, o);
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"no version", "GET /\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.x\r\nHost: h\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"control byte in method", std::string("G\x01T / HTTP/1.1\r\n\r\n"), 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"head too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
      {"body too large", "POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttp conn(s.port());
    ASSERT_TRUE(conn.Send(c.bytes));
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
  // The server still serves everyone else.
  auto ok = test::RawRequest(s.port(), "GET", "/fine");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(HttpServer, ExpectContinueGetsAnInterimReply) {
  TestServer s(echo);
  RawHttp c(s.port());
  ASSERT_TRUE(
      c.Send("POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  auto interim = c.ReadHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("xyz"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /e /e [xyz] ");
}

TEST(HttpServer, HeadThatTricklesPastTheLimitIsCutOffWhileOthersAreServed) {
  HttpServerOptions o;
  o.readHeaderTimeout = 300ms;
  TestServer s(echo, o);

  // A client that never sends anything, and one that trickles a head.
  RawHttp silent(s.port());
  RawHttp slow(s.port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));
  auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop && slow.Send("X-A: b\r\n")) std::this_thread::sleep_for(50ms);
  });
  // Meanwhile, others are answered at once.
  for (int i = 0; i < 3; ++i) {
    auto r = test::RawRequest(s.port(), "GET", "/other");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(slow.WaitClosed(3000ms));
  EXPECT_TRUE(silent.WaitClosed(3000ms));
  auto elapsed = Clock::now() - start;
  stop = true;
  trickle.join();
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 2500ms);

  // An idle kept-alive connection is not subject to the limit: only the
  // head, from its first byte, is.
  RawHttp idle(s.port());
  ASSERT_TRUE(idle.Request("GET", "/1"));
  std::this_thread::sleep_for(600ms);
  auto again = idle.Request("GET", "/2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(HttpServer, StreamedBodyArrivesPartByPartAndPeerCloseCancelsTheRequest) {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> streamEnded{false};
  TestServer s([&](const ServerRequest& req) {
    ServerResponse r;
    if (req.path == "/wait") {
      // A handler that waits for its context: it ends when the peer leaves.
      bool done = req.context.WaitFor(10s);
      cancelled = done;
      r.body = "late";
      return r;
    }
    r.headers.Set("Content-Type", "text/event-stream");
    r.stream = [&, ctx = req.context](ResponseStream& out) {
      out.Write("one\n\n");
      while (!ctx.Done()) {
        if (!out.Write("tick\n\n")) break;
        ctx.WaitFor(20ms);
      }
      streamEnded = true;
    };
    return r;
  });

  RawHttp stream(s.port());
  ASSERT_TRUE(stream.SendRequest("GET", "/stream"));
  auto head = stream.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->chunked);
  EXPECT_EQ(stream.NextEvent(), "one");
  EXPECT_EQ(stream.NextEvent(), "tick");
  EXPECT_EQ(stream.NextEvent(), "tick");
  stream.Close();

  RawHttp waiter(s.port());
  ASSERT_TRUE(waiter.SendRequest("GET", "/wait"));
  std::this_thread::sleep_for(100ms);
  auto closedAt = Clock::now();
  waiter.Close();
  for (int i = 0; i < 200 && (!cancelled || !streamEnded); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled) << "closing the connection cancels the request context";
  EXPECT_TRUE(streamEnded);
  EXPECT_LT(Clock::now() - closedAt, 1s);
}

TEST(HttpServer, AStalledReaderBlocksOnlyItselfAndAbortFreesIt) {
  std::atomic<bool> writerReturned{false};
  std::function<void()> abortStalled;
  std::mutex mu;
  TestServer s([&](const ServerRequest& req) {
    ServerResponse r;
    if (req.path != "/flood") {
      r.body = "ok";
      return r;
    }
    r.stream = [&](ResponseStream& out) {
      {
        std::lock_guard<std::mutex> lock(mu);
        abortStalled = out.Aborter();
      }
      std::string block(64 * 1024, 'x');
      while (out.Write(block)) {
      }
      writerReturned = true;
    };
    return r;
  });
  RawHttp stalled(s.port(), 4096);
  ASSERT_TRUE(stalled.SendRequest("GET", "/flood"));
  std::this_thread::sleep_for(300ms);  // the socket buffers fill; the writer blocks
  EXPECT_FALSE(writerReturned);
  for (int i = 0; i < 5; ++i) {
    auto r = test::RawRequest(s.port(), "GET", "/quick");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_TRUE(abortStalled);
    abortStalled();
  }
  for (int i = 0; i < 100 && !writerReturned; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(writerReturned);
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  std::atomic<int> slowFinished{0};
  TestServer s([&](const ServerRequest& req) {
    ServerResponse r;
    if (req.path == "/slow") {
      std::this_thread::sleep_for(300ms);
      ++slowFinished;
    }
    r.body = "done";
    return r;
  });
  RawHttp idle(s.port());
  ASSERT_TRUE(idle.Request("GET", "/warm"));
  RawHttp active(s.port());
  ASSERT_TRUE(active.SendRequest("GET", "/slow"));
  std::this_thread::sleep_for(50ms);

  auto start = Clock::now();
  auto r = s.server->Shutdown(Context::Background().WithTimeout(2s));
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(slowFinished, 1);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_TRUE(idle.WaitClosed(1000ms));
  auto reply = active.ReadResponse();
  ASSERT_TRUE(reply) << "the request in progress is answered";
  EXPECT_EQ(reply->body, "done");
  EXPECT_EQ(reply->Header("Connection"), "close");
  // No new connections once stopped.
  EXPECT_FALSE(test::RawRequest(s.port(), "GET", "/late"));

  // A stream that never ends is cut off when the deadline passes.
  TestServer t([&](const ServerRequest& req) {
    ServerResponse res;
    res.stream = [ctx = req.context](ResponseStream& out) {
      out.Write("x");
      ctx.WaitFor(30s);  // ends only when the connection is aborted
    };
    return res;
  });
  RawHttp stuck(t.port());
  ASSERT_TRUE(stuck.SendRequest("GET", "/stuck"));
  ASSERT_TRUE(stuck.ReadHead());
  start = Clock::now();
  auto late = t.server->Shutdown(Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(stuck.WaitClosed(1000ms));
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST(HttpServer, ListenFailureNamesTheAddress) {
  HttpServer a(echo);
  ASSERT_TRUE(a.Listen("127.0.0.1", 0));
  HttpServer b(echo);
  auto r = b.Listen("127.0.0.1", a.Port());
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message().rfind("listen 127.0.0.1:" + std::to_string(a.Port()) + ": bind: ", 0), 0u)
      << r.error().message();
  EXPECT_TRUE(r.error().HasErrno(EADDRINUSE));
}

}  // namespace
}  // namespace dh
