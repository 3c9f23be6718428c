#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.h"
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
    EXPECT_TRUE(r) << r.error().Message();
    server->Serve();
  }
  uint16_t port() const { return server->Port(); }
  std::unique_ptr<HttpServer> server;
};

ServerResponse echo(const ServerRequest& req) {
  ServerResponse r;
  r.Headers.Set("Content-Type", "text/plain");
  r.Body = req.Method + " " + req.Target + " " + req.Path + " [" + req.Body + "] " +
           req.Headers.Get("X-Tag");
  return r;
}

TEST(HttpServer, KeepAlivePipeliningHeadAndConnectionClose) {
  TestServer s(echo);
  RawHttp c(s.port());
  ASSERT_TRUE(c.Connected());
  // Two requests sent back to back are answered in order on one connection.
  ASSERT_TRUE(
      c.Send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\nX-Tag: one\r\n\r\n"
             "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nX-Tag: two\r\n\r\nhello"));
  auto first = c.ReadResponse();
  auto second = c.ReadResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Body, "GET /a?x=1 /a [] one");
  EXPECT_EQ(second->Body, "POST /b /b [hello] two");
  EXPECT_EQ(first->Header("Content-Length"), std::to_string(first->Body.size()));

  // HEAD: the length of the body that GET would send, and no body.
  auto head = c.Request("HEAD", "/h");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "14");  // "HEAD /h /h [] "
  auto after = c.Request("GET", "/after");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Body, "GET /after /after [] ") << "no stray body bytes after HEAD";

  // A chunked request body, then "Connection: close" is honoured.
  ASSERT_TRUE(
      c.Send("PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
             "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto chunked = c.ReadResponse();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->Body, "PUT /c /c [abcde] ");
  EXPECT_EQ(chunked->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());

  // HTTP/1.0 without keep-alive ends the connection after the reply.
  RawHttp old(s.port());
  ASSERT_TRUE(old.Send("GET /old HTTP/1.0\r\n\r\n"));
  auto r10 = old.ReadResponse();
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->Body, "GET /old /old [] ");
  EXPECT_TRUE(old.WaitClosed());
}

TEST(HttpServer, MalformedAndOversizedRequestsAreRefusedAndClosed) {
  HttpServerOptions o;
  o.MaxHeaderBytes = 4096;
  o.MaxBodyBytes = 1000;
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
      {"trailer too large",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
           std::string(8000, 't') + "\r\n\r\n",
       431},
      {"chunk size line too long",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(8000, 'e'), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttp conn(s.port());
    ASSERT_TRUE(conn.Send(c.bytes));
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
  // The server still serves everyone else.
  auto ok = test::RawRequest(s.port(), "GET", "/fine");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 200);
}

// Fields longer than the parser can hold at all (64 KiB less two bytes) are
// refused like any oversized head, also when the head limit would let them
// through, and in a chunked body's trailer; the server serves on.
TEST(HttpServer, FieldsTooLongForTheParserAreRefusedAndTheServerServesOn) {
  for (size_t headLimit : {size_t{64 * 1024}, size_t{1024 * 1024}}) {
    HttpServerOptions o;
    o.MaxHeaderBytes = headLimit;
    TestServer s(echo, o);
    const std::string chunked =
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n";
    struct Case {
      const char* name;
      std::string bytes;
    } cases[] = {
        {"head field", "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n"},
        {"trailer field at the parser's limit",
         chunked + "X-T: " + std::string(65534, 't') + "\r\n\r\n"},
        {"trailer field far past it", chunked + "X-T: " + std::string(300000, 't') + "\r\n\r\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", head limit " + std::to_string(headLimit));
      RawHttp conn(s.port());
      conn.Send(c.bytes);  // the server may stop reading part-way
      auto r = conn.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Status, 431);
      EXPECT_TRUE(conn.WaitClosed());
    }
    auto ok = test::RawRequest(s.port(), "GET", "/fine");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Status, 200);
  }
}

// A body must be complete within the read-body limit from the end of its
// head, however it trickles in; the limit does not touch anyone else.
TEST(HttpServer, ABodyThatDoesNotArriveInTimeGets408) {
  HttpServerOptions o;
  o.ReadBodyTimeout = 300ms;
  TestServer s(echo, o);
  struct Case {
    const char* name;
    std::string head;
    std::string trickle;  // sent every 50 ms until the server closes
  } cases[] = {
      {"stalled", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nsome", ""},
      {"trickling", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", "x"},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
      {"after 100 Continue",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttp conn(s.port());
    ASSERT_TRUE(conn.Send(c.head));
    const auto start = Clock::now();
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      while (!c.trickle.empty() && !stop && conn.Send(c.trickle)) std::this_thread::sleep_for(50ms);
    });
    EXPECT_EQ(test::RawRequest(s.port(), "GET", "/meanwhile")->Status, 200);
    if (c.head.find("100-continue") != std::string::npos) {
      auto interim = conn.ReadHead();
      ASSERT_TRUE(interim);
      EXPECT_EQ(interim->Status, 100);
    }
    std::optional<RawResponse> r = conn.ReadResponse(false, 3000ms);
    const auto took = Clock::now() - start;
    stop = true;
    trickle.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 408);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2500ms);
  }
}

// A connection whose thread cannot be started is answered 503 and closed;
// the server goes on accepting, and serves once threads come back.
TEST(HttpServer, AConnectionWithoutAThreadGets503AndTheServerServesOn) {
  std::atomic<int> refusals{2};
  HttpServerOptions o;
  o.StartThread = [&](std::function<void()> fn) {
    if (refusals.fetch_sub(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(fn));
  };
  TestServer s(echo, o);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    RawHttp conn(s.port());
    auto r = conn.Request("GET", "/no-thread");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 503);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
  auto ok = test::RawRequest(s.port(), "GET", "/fine");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 200);
}

// At the connection cap a new connection closes the connection that has been
// idle longest; with none idle, the one that has waited longest on its peer
// (a stalled head, a peer that does not read); a response in progress is
// never closed, and when every connection has one the newcomer gets 503.
TEST(HttpServer, TheConnectionCapClosesIdleConnectionsFirstAndKeepsServing) {
  std::atomic<bool> floodReturned{false};
  ServerHandler handler = [&](const ServerRequest& req) {
    ServerResponse r;
    if (req.Path == "/stream") {
      r.Stream = [ctx = req.Context](ResponseStream& out) {
        while (!ctx.Done() && out.Write("tick\n\n")) ctx.WaitFor(50ms);
      };
    } else if (req.Path == "/flood") {
      r.Stream = [&](ResponseStream& out) {
        std::string block(64 * 1024, 'x');
        while (out.Write(block)) {
        }
        floodReturned = true;
      };
    } else {
      r.Body = "ok";
    }
    return r;
  };
  HttpServerOptions o;
  o.MaxConnections = 8;
  TestServer s(handler, o);
  // Phases are judged by the server's own threads: give them a moment.
  auto settle = [] { std::this_thread::sleep_for(300ms); };
  auto stalledHead = [&] {
    auto c = std::make_unique<RawHttp>(s.port());
    EXPECT_TRUE(c->Send("GET /stalled HTTP/1.1\r\nHost: h\r\n"));
    return c;
  };
  auto closedNow = [](RawHttp& c) { return c.WaitClosed(1000ms); };
  auto stillOpen = [](RawHttp& c) { return !c.WaitClosed(100ms); };

  RawHttp page(s.port());
  ASSERT_TRUE(page.SendRequest("GET", "/stream"));
  ASSERT_TRUE(page.ReadHead());
  std::vector<std::unique_ptr<RawHttp>> stalled, idle;
  for (int i = 0; i < 3; ++i) stalled.push_back(stalledHead());
  settle();
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawHttp>(s.port()));
  settle();
  // 1 stream + 3 stalled + 8 idle: the four oldest idle ones made room.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("idle " + std::to_string(i));
    EXPECT_EQ(i < 4 ? closedNow(*idle[i]) : stillOpen(*idle[i]), true);
  }
  for (auto& c : stalled) EXPECT_TRUE(stillOpen(*c));
  auto answered = test::RawRequest(s.port(), "GET", "/while-full");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->Status, 200);
  EXPECT_TRUE(closedNow(*idle[4]));

  // Nothing idle: the connections that have waited longest on their peer
  // make room, whether it does not read or does not finish its head.
  idle.clear();
  stalled.clear();
  for (int i = 0; i < 50 && s.server->ConnectionCount() > 1; ++i) std::this_thread::sleep_for(20ms);
  RawHttp flood(s.port(), 4096);
  ASSERT_TRUE(flood.SendRequest("GET", "/flood"));
  settle();
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(stalledHead());
    std::this_thread::sleep_for(30ms);
  }
  settle();
  // 1 stream + 1 flood + 6 stalled: the flood is the oldest wait.
  auto room = test::RawRequest(s.port(), "GET", "/room");
  ASSERT_TRUE(room);
  EXPECT_EQ(room->Status, 200);
  for (int i = 0; i < 100 && !floodReturned; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(floodReturned);
  for (int i = 0; i < 50 && s.server->ConnectionCount() > 7; ++i) std::this_thread::sleep_for(20ms);
  stalled.push_back(stalledHead());
  settle();
  // 1 stream + 7 stalled: the first stalled head is the oldest.
  room = test::RawRequest(s.port(), "GET", "/room");
  ASSERT_TRUE(room);
  EXPECT_EQ(room->Status, 200);
  EXPECT_TRUE(closedNow(*stalled[0]));
  for (size_t i = 1; i < stalled.size(); ++i) EXPECT_TRUE(stillOpen(*stalled[i])) << i;
  EXPECT_EQ(page.NextEvent(), "tick") << "the response in progress goes on";

  // Every connection busy with a response: the newcomer is refused.
  HttpServerOptions two;
  two.MaxConnections = 2;
  TestServer t(handler, two);
  std::vector<std::unique_ptr<RawHttp>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<RawHttp>(t.port()));
    ASSERT_TRUE(streams.back()->SendRequest("GET", "/stream"));
    ASSERT_TRUE(streams.back()->ReadHead());
  }
  auto refused = test::RawRequest(t.port(), "GET", "/one-too-many");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 503);
  streams.pop_back();
  for (int i = 0; i < 50 && t.server->ConnectionCount() > 1; ++i) std::this_thread::sleep_for(20ms);
  auto again = test::RawRequest(t.port(), "GET", "/room-again");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, 200);
}

// A flood of connections from peers the handler does not know closes their
// own connections to make room, never one the handler knew, however long it
// has been idle.
TEST(HttpServer, TheConnectionCapKeepsTheConnectionsOfKnownPeers) {
  ServerHandler handler = [](const ServerRequest& req) {
    ServerResponse r;
    r.Body = "ok";
    r.PeerKnown = req.Path == "/known";
    return r;
  };
  HttpServerOptions o;
  o.MaxConnections = 8;
  TestServer s(handler, o);
  RawHttp known(s.port());
  RawHttp stranger(s.port());
  for (RawHttp* c : {&known, &stranger}) {
    auto r = c->Request("GET", c == &known ? "/known" : "/other");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
  }
  // Both are now idle, and older than any of the flood.
  std::this_thread::sleep_for(100ms);
  std::vector<std::unique_ptr<RawHttp>> flood;
  for (int i = 0; i < 40; ++i) {
    flood.push_back(std::make_unique<RawHttp>(s.port()));
    if (i % 2 == 1) flood.back()->Send("GET /slow HTTP/1.1\r\nHost: h\r\n");
  }
  for (int i = 0; i < 50 && s.server->ConnectionCount() > 8; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(stranger.WaitClosed(1000ms)) << "the stranger's idle connection made room";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto r = known.Request("GET", "/known");
    ASSERT_TRUE(r) << "the known peer's connection was closed";
    EXPECT_EQ(r->Status, 200);
    flood.push_back(std::make_unique<RawHttp>(s.port()));
  }
}

// A handler's fault is a 500 for its own request (or the end of its own
// connection, once its streamed body has begun), never the server's end.
TEST(HttpServer, HandlerFaultsEndOnlyTheirOwnRequest) {
  TestServer s([](const ServerRequest& req) {
    ServerResponse r;
    if (req.Path == "/throws") throw std::runtime_error("handler bug");
    if (req.Path == "/throws-anything") throw 42;
    if (req.Path == "/stream-throws") {
      r.Stream = [](ResponseStream& out) {
        out.Write("part");
        throw std::logic_error("stream bug");
      };
      return r;
    }
    if (req.Path.starts_with("/length/")) {
      r.Headers.Set("Content-Length", req.Path.substr(8));
      r.Stream = [](ResponseStream& out) { out.Write("x"); };
      return r;
    }
    r.Body = "ok";
    return r;
  });
  for (const char* path : {"/throws", "/throws-anything", "/length/12abc", "/length/-1",
                           "/length/99999999999999999999"}) {
    SCOPED_TRACE(path);
    auto r = test::RawRequest(s.port(), "GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 500);
  }
  RawHttp streamed(s.port());
  ASSERT_TRUE(streamed.SendRequest("GET", "/stream-throws"));
  ASSERT_TRUE(streamed.ReadHead());
  EXPECT_TRUE(streamed.WaitClosed());
  auto ok = test::RawRequest(s.port(), "GET", "/fine");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Body, "ok");
}

TEST(HttpServer, ExpectContinueGetsAnInterimReply) {
  TestServer s(echo);
  RawHttp c(s.port());
  ASSERT_TRUE(
      c.Send("POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  auto interim = c.ReadHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->Status, 100);
  ASSERT_TRUE(c.Send("xyz"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "POST /e /e [xyz] ");
}

TEST(HttpServer, HeadThatTricklesPastTheLimitIsCutOffWhileOthersAreServed) {
  HttpServerOptions o;
  o.ReadHeaderTimeout = 300ms;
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
    EXPECT_EQ(r->Status, 200);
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
  EXPECT_EQ(again->Status, 200);

  // A later head on a kept-alive connection has the same limit.
  ASSERT_TRUE(idle.Send("GET /3 HTTP/1.1\r\nHost: h\r\n"));
  start = Clock::now();
  EXPECT_TRUE(idle.WaitClosed(3000ms));
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_LT(Clock::now() - start, 2500ms);
}

TEST(HttpServer, StreamedBodyArrivesPartByPartAndPeerCloseCancelsTheRequest) {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> streamEnded{false};
  TestServer s([&](const ServerRequest& req) {
    ServerResponse r;
    if (req.Path == "/wait") {
      // A handler that waits for its context: it ends when the peer leaves.
      bool done = req.Context.WaitFor(10s);
      cancelled = done;
      r.Body = "late";
      return r;
    }
    r.Headers.Set("Content-Type", "text/event-stream");
    r.Stream = [&, ctx = req.Context](ResponseStream& out) {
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
  EXPECT_TRUE(head->Chunked);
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
  Mutex mu;
  TestServer s([&](const ServerRequest& req) {
    ServerResponse r;
    if (req.Path != "/flood") {
      r.Body = "ok";
      return r;
    }
    r.Stream = [&](ResponseStream& out) {
      {
        MutexLock lock(mu);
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
    EXPECT_EQ(r->Body, "ok");
  }
  {
    MutexLock lock(mu);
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
    if (req.Path == "/slow") {
      std::this_thread::sleep_for(300ms);
      ++slowFinished;
    }
    r.Body = "done";
    return r;
  });
  RawHttp idle(s.port());
  ASSERT_TRUE(idle.Request("GET", "/warm"));
  RawHttp active(s.port());
  ASSERT_TRUE(active.SendRequest("GET", "/slow"));
  std::this_thread::sleep_for(50ms);

  auto start = Clock::now();
  auto r = s.server->Shutdown(Context::Background().WithTimeout(2s));
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(slowFinished, 1);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_TRUE(idle.WaitClosed(1000ms));
  auto reply = active.ReadResponse();
  ASSERT_TRUE(reply) << "the request in progress is answered";
  EXPECT_EQ(reply->Body, "done");
  EXPECT_EQ(reply->Header("Connection"), "close");
  // No new connections once stopped.
  EXPECT_FALSE(test::RawRequest(s.port(), "GET", "/late"));

  // A stream that never ends is cut off when the deadline passes.
  TestServer t([&](const ServerRequest& req) {
    ServerResponse res;
    res.Stream = [ctx = req.Context](ResponseStream& out) {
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
      r.error().Message().rfind("listen 127.0.0.1:" + std::to_string(a.Port()) + ": bind: ", 0), 0u)
      << r.error().Message();
  EXPECT_TRUE(r.error().HasErrno(EADDRINUSE));
}

}  // namespace
}  // namespace dh
