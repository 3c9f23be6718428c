// The control server's event stream and its life: the first status and
// keep-alives, shutdown, the idle exit, slow and many readers, and the
// subscriber queue.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/mutex.h"
#include "base/paths.h"
#include "platform/files.h"
#include "server/event_stream.h"
#include "server/launcher_server_fixture.h"
#include "server/server_impl.h"

namespace dh {
namespace {

using namespace launcher_server_test;
using launcher_server_test::Clock;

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
  auto first = parseEvent(s.NextEvent());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "status");
  EXPECT_EQ(first->data.find('\n'), std::string::npos);
  EXPECT_EQ(text(parse(first->data), "platform"), "darwin_arm64");
  auto start = Clock::now();
  EXPECT_EQ(s.NextEvent(), ": keepalive");
  EXPECT_EQ(s.NextEvent(), ": keepalive");
  EXPECT_GE(Clock::now() - start, 250ms);  // two periods of 150 ms
}

TEST_F(ControlServer, ShutdownEndsOpenStreamsPromptly) {
  LauncherServerOptions o = fastOptions();
  o.KeepAliveInterval = 60s;
  start(o);
  auto a = openStream();
  auto b = openStream();
  auto begin = Clock::now();
  auto r = server->Shutdown(Context::Background().WithTimeout(3s));
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(server->Done().Done());
  EXPECT_FALSE(a->NextEvent(2000ms));
  EXPECT_TRUE(a->StreamEnded() || a->WaitClosed(100ms));
  EXPECT_TRUE(b->WaitClosed(2000ms));
  EXPECT_LT(Clock::now() - begin, 2s);
  // Again, and the port is closed.
  EXPECT_TRUE(server->Shutdown(Context::Background().WithTimeout(1s)));
  EXPECT_FALSE(test::RawRequest(port, "GET", "/api/status"));
}

TEST_F(ControlServer, ShutdownBeforeStartOnlySignalsDone) {
  LauncherServer never(*updater, fastOptions());
  EXPECT_FALSE(never.Done().Done());
  EXPECT_TRUE(never.Shutdown(Context::Background().WithTimeout(1s)));
  EXPECT_TRUE(never.Done().Done());
  EXPECT_TRUE(never.Shutdown(Context::Background().WithTimeout(1s)));
}

TEST_F(ControlServer, IdleExitOnlyAfterAPageCameAndWent) {
  LauncherServerOptions o = fastOptions();
  o.enableIdleExit = true;
  start(o);
  // Never contacted: it stays, however long.
  EXPECT_FALSE(server->Done().WaitFor(1000ms));

  // An open stream keeps it alive without any heartbeat.
  auto stream = openStream();
  EXPECT_FALSE(server->Done().WaitFor(800ms));
  stream->Close();
  auto closedAt = Clock::now();
  ASSERT_TRUE(server->Done().WaitFor(3s));
  auto after = Clock::now() - closedAt;
  EXPECT_GT(after, 400ms) << "strictly longer than the idle limit";
  EXPECT_LT(after, 2500ms);
  EXPECT_FALSE(test::RawRequest(port, "GET", "/api/status"));
}

TEST_F(ControlServer, IdleExitWaitsForHeartbeatsAndForARunningOperation) {
  publishSlowRelease();
  release.SetBehavior("/releases/duskharbor.pck", Behavior::Trickle(4096, 60ms));  // about 1 s
  LauncherServerOptions o = fastOptions();
  o.enableIdleExit = true;
  start(o);
  // Heartbeats alone keep it up.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(call("POST", "/api/heartbeat").Status, 200);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(server->Done().Done());
  // An update with no page left: it stays until the update has finished.
  EXPECT_EQ(call("POST", "/api/update").Status, 202);
  auto startedAt = Clock::now();
  ASSERT_TRUE(server->Done().WaitFor(5s));
  EXPECT_GE(Clock::now() - startedAt, 900ms);
  EXPECT_TRUE(test::PathExists(installDir + "/duskharbor.pck")) << "the update completed";
}

TEST_F(ControlServer, AStalledPageLosesNewMessagesAloneAndNoBroadcastWaits) {
  LauncherServerOptions o = fastOptions();
  o.KeepAliveInterval = 60s;
  start(o);
  auto stalled = openStream(4096);
  // Enough large status events to fill the stalled page's socket at both ends.
  constexpr int kSaves = 600;
  auto reader = openStream();
  // The reading page takes each message as it comes; every save waits until
  // the reader has had its event, so only the stalled page can fall behind.
  Mutex mu;
  CondVar seen;
  std::vector<int> seenByReader;
  std::thread readerThread([&] {
    while (auto e = nextEvent(*reader, 30000ms)) {
      auto url = text(parse(e->data), "config.manifest_url");
      MutexLock lock(mu);
      seenByReader.push_back(std::stoi(url.substr(url.rfind('#') + 1)));
      seen.NotifyAll();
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
    const auto until = std::chrono::steady_clock::now() + 30s;
    MutexLock lock(mu);
    while (seenByReader.size() < static_cast<size_t>(i) && seen.WaitUntil(lock, until)) {
    }
  }
  readerThread.join();
  std::vector<int> all(kSaves);
  for (int i = 0; i < kSaves; ++i) all[i] = i + 1;
  EXPECT_EQ(seenByReader, all) << "the reading page got every message";

  std::vector<int> seenByStalled;
  while (auto e = nextEvent(*stalled, 1000ms)) {
    auto url = text(parse(e->data), "config.manifest_url");
    seenByStalled.push_back(std::stoi(url.substr(url.rfind('#') + 1)));
  }
  ASSERT_GE(seenByStalled.size(), 32u);
  EXPECT_LT(seenByStalled.size(), static_cast<size_t>(kSaves)) << "the stalled page lost messages";
  // What it kept is the oldest, in order, without gaps: the newest were dropped.
  for (size_t i = 0; i < seenByStalled.size(); ++i) {
    EXPECT_EQ(seenByStalled[i], static_cast<int>(i) + 1);
  }
}

TEST_F(ControlServer, ThousandOpenStreamsDoNotHoldUpAnyone) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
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
    if (e && e->name == "status" && text(parse(e->data), "config.locale") == "en") ++received;
  }
  EXPECT_EQ(received, kStreams);
}

// The body writer of a stream, recording what it was given.
class RecordedStream : public ResponseStream {
 public:
  bool Write(std::string_view data) override {
    MutexLock lock(mu_);
    text_.append(data);
    cv_.NotifyAll();
    return true;
  }
  std::function<void()> Aborter() override {
    return [] {};
  }
  // Waits until what was written contains `part`.
  bool waitFor(std::string_view part, std::chrono::milliseconds timeout = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    while (text_.find(part) == std::string::npos) {
      if (!cv_.WaitUntil(lock, until)) return text_.find(part) != std::string::npos;
    }
    return true;
  }
  std::string text() {
    MutexLock lock(mu_);
    return text_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::string text_ DH_GUARDED_BY(mu_);
};

// A change broadcast while a new stream takes its first snapshot reaches that
// stream after the snapshot. The pack is a FIFO, so the snapshot's reading of
// it waits until this test lets it go.
TEST(ControlServerState, AStreamGetsWhatIsBroadcastWhileItsFirstSnapshotIsTaken) {
  test::UpdaterWithRelease env;
  const std::string pack = env.TheUpdater->PCKPath();
  ASSERT_TRUE(MkdirAll(DirName(pack)));
  ASSERT_EQ(::mkfifo(pack.c_str(), 0644), 0) << std::strerror(errno);
  LauncherServer::Impl s(*env.TheUpdater, fastOptions());

  ServerRequest req;
  req.Method = "GET";
  req.Path = "/api/events";
  req.Context = Context::Background().WithCancel();
  ServerResponse res = s.handleEvents(req);
  ASSERT_TRUE(res.Stream);
  RecordedStream out;
  std::thread stream([&] { res.Stream(out); });

  // The snapshot is under way once its read of the pack waits for a writer.
  UniqueFd writer;
  for (auto until = Clock::now() + 5s; !writer.valid() && Clock::now() < until;) {
    writer.reset(::open(pack.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!writer.valid()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(writer.valid()) << "the stream never read the pack";
  s.broadcastJSON("progress", R"({"stage":"meanwhile"})");
  writer.reset();  // the pack ends: the snapshot is complete

  EXPECT_TRUE(out.waitFor("meanwhile")) << out.text();
  const std::string text = out.text();
  EXPECT_EQ(text.rfind("event: status\n", 0), 0u) << text;
  req.Context.Cancel();
  s.signalDone();
  stream.join();
}

TEST(SseSubscriber, KeepsTheOldestAndDropsNewMessagesWhenFull) {
  SseSubscriber sub(32);
  for (int i = 0; i < 40; ++i) {
    bool accepted = sub.Offer({"n", std::make_shared<const std::string>(std::to_string(i))});
    EXPECT_EQ(accepted, i < 32) << i;
  }
  for (int i = 0; i < 32; ++i) {
    auto m = sub.Next(Clock::now());
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->Data, std::to_string(i));
  }
  EXPECT_FALSE(sub.Next(Clock::now() + 20ms));
  EXPECT_TRUE(sub.Offer({"n", std::make_shared<const std::string>("again")}));
  sub.Wake();
  EXPECT_EQ(*sub.Next(Clock::now() + 1s)->Data, "again");
}

}  // namespace
}  // namespace dh
