// The player's hold on a download (the gate), the speed and time left its
// reports show, and the byte budget of the HTTP client.

#include "update/transfer/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "net/http_client.h"
#include "net/rate_limiter.h"
#include "support/release_server.h"
#include "support/test_clock.h"
#include "support/test_util.h"
#include "update/fetch/transfer_gate.h"
#include "update/patch/block_index.h"
#include "update/transfer/download_progress.h"
#include "update/transfer/resume_record.h"

namespace dh {
namespace {

using namespace std::chrono_literals;
using test::Behavior;
using test::PatternedBytes;
using test::Sha256Hex;

TEST(RateMeter, TheRateIsOfTheLastSecondsAndFallsToZeroWithoutBytes) {
  const Clock::time_point t0{};
  RateMeter m;
  m.Restart(t0, 0);
  EXPECT_EQ(m.BytesPerSecond(t0), 0) << "no rate before a second sample";
  for (int i = 1; i <= 10; ++i) m.Add(t0 + i * 100ms, i * 100'000);
  EXPECT_NEAR(m.BytesPerSecond(t0 + 1s), 1e6, 1);
  // Slower bytes: the window forgets the fast start.
  for (int i = 1; i <= 30; ++i) m.Add(t0 + 1s + i * 100ms, 1'000'000 + i * 10'000);
  EXPECT_NEAR(m.BytesPerSecond(t0 + 4s), 1e5, 1e4);
  // Nothing more arrives: the rate sinks, and is 0 once the window has passed.
  m.Add(t0 + 5s, 1'300'000);
  EXPECT_GT(m.BytesPerSecond(t0 + 5s), 0);
  EXPECT_EQ(m.BytesPerSecond(t0 + 4s + RateMeter::kWindow), 0);
  EXPECT_EQ(SecondsLeft(1'000'000, 0), -1);
  EXPECT_EQ(SecondsLeft(1'000'001, 1e6), 2);
  EXPECT_EQ(SecondsLeft(0, 5), 0);
}

class DownloadHold : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(n);
  }
  test::TempDir dir;
  test::ReleaseServer srv;
  std::string dest = dir / "out/file.tmp";
};

TEST_F(DownloadHold, APausedDownloadStopsAndContinuesAfterTheBytesItHas) {
  const std::string body = PatternedBytes(256 * 1024, 7);
  constexpr uint32_t kBlock = 16 * 1024;
  // With the artifact's block index every block is checked as it arrives;
  // the bytes of a block begun before the pause are kept in memory and the
  // request after it starts behind them, not at the block's start.
  for (bool withIndex : {false, true}) {
    SCOPED_TRACE(withIndex ? "with a block index" : "plain");
    const std::string path = withIndex ? "/indexed" : "/plain";
    srv.AddFile(path, body);
    Behavior b = Behavior::Trickle(5000, 10ms);
    b.ETag = "\"v1\"";
    srv.SetBehavior(path, b);
    PackIndexRef index;
    if (withIndex) {
      test::WriteFileOrDie(dir / "source", body);
      auto built = BuildBlockIndex(dir / "source", kBlock);
      ASSERT_TRUE(built);
      const std::string encoded = EncodeBlockIndex(*built);
      srv.AddFile(path + ".idx", encoded);
      index = PackIndexRef{.URL = srv.URL(path + ".idx"),
                           .SHA256 = Sha256Hex(encoded),
                           .Size = static_cast<int64_t>(encoded.size())};
    }
    const std::string out = dir / ("out" + path);
    auto client = NewHttpClient();
    TransferGate gate;
    DownloadTimings timings;
    timings.Gate = &gate;
    std::atomic<bool> pausedOnce{false};
    DownloadOutcome got;
    std::thread run([&] {
      got = downloadAndVerifyWithStages(
          Context::Background(), *client,
          DownloadRequest{.URL = srv.URL(path),
                          .DestPath = out,
                          .ExpectedSHA256 = Sha256Hex(body),
                          .ExpectedSize = static_cast<int64_t>(body.size()),
                          .Component = "pck",
                          .Index = index},
          [&](Progress p) {
            // Held from the sink itself, in the middle of the body.
            if (p.BytesDownloaded >= 64 * 1024 && !pausedOnce.exchange(true)) gate.Pause();
          },
          timings);
    });
    // Held: the file stops growing and the request is gone.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pausedOnce && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(pausedOnce);
    std::this_thread::sleep_for(300ms);
    const int64_t held = test::FileSizeOr(out, -1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(test::FileSizeOr(out, -1), held) << "no bytes while paused";
    EXPECT_GT(held, 0);
    EXPECT_LT(held, static_cast<int64_t>(body.size()));
    EXPECT_EQ(srv.RequestsFor(path).size(), 1u);
    EXPECT_TRUE(LoadResumeRecord(out)) << "the partial keeps its record while held";

    gate.Resume();
    run.join();
    ASSERT_FALSE(got.error) << got.error->Message();
    EXPECT_EQ(test::ReadFileOrEmpty(out), body);
    // The second request asked for the bytes after those kept (in the file,
    // and of a block begun), and the bytes that travelled are the artifact
    // once.
    auto requests = srv.RequestsFor(path);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Range"), "");
    const std::string range = requests[1].Header("Range");
    const int64_t from = std::atoll(range.substr(std::string_view("bytes=").size()).c_str());
    EXPECT_EQ(range, "bytes=" + std::to_string(from) + "-" + std::to_string(body.size() - 1));
    if (withIndex) {
      EXPECT_EQ(held % kBlock, 0) << "only whole checked blocks are written";
      EXPECT_GE(from, held);
      EXPECT_LT(from, held + kBlock);
    } else {
      EXPECT_EQ(from, held);
    }
    EXPECT_EQ(requests[1].Header("If-Range"), "\"v1\"");
    EXPECT_EQ(got.value, static_cast<int64_t>(body.size())) << "no byte fetched twice";
  }
}

TEST_F(DownloadHold, AClosedGateHoldsADownloadBeforeItsFirstRequestUntilCancelled) {
  srv.AddFile("/f", "body");
  auto client = NewHttpClient();
  TransferGate gate;
  gate.Pause();
  DownloadTimings timings;
  timings.Gate = &gate;
  Context ctx = Context::Background().WithCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  DownloadOutcome out =
      downloadAndVerifyWithStages(ctx, *client,
                                  DownloadRequest{.URL = srv.URL("/f"),
                                                  .DestPath = dest,
                                                  .ExpectedSHA256 = Sha256Hex("body"),
                                                  .ExpectedSize = 4,
                                                  .Component = "pck"},
                                  {}, timings);
  cancel.join();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(ErrorKind::kCanceled)) << out.error->Message();
  EXPECT_TRUE(srv.RequestsFor("/f").empty());
}

TEST_F(DownloadHold, AStalledServerShowsSpeedZeroWithinThreeSeconds) {
  // 32 KiB, then 1.5 s (real) without a byte, then the rest. The test clock
  // moves 300 ms at every reading; the client's idle ticks read it while
  // nothing arrives.
  const std::string body = PatternedBytes(64 * 1024, 9);
  srv.AddFile("/f", body);
  srv.SetBehavior("/f", Behavior::Trickle(32 * 1024, 1500ms));
  auto client = NewHttpClient();
  test::TestClock clock(300ms);
  DownloadTimings timings;
  timings.TimeSource = &clock;
  struct At {
    Progress p;
    Clock::time_point t;
  };
  std::vector<At> seen;
  DownloadOutcome out = downloadAndVerifyWithStages(
      Context::Background(), *client,
      DownloadRequest{.URL = srv.URL("/f"),
                      .DestPath = dest,
                      .ExpectedSHA256 = Sha256Hex(body),
                      .ExpectedSize = static_cast<int64_t>(body.size()),
                      .Component = "pck"},
      [&](Progress p) {
        seen.push_back({std::move(p), clock.Peek()});
      },
      timings);
  ASSERT_FALSE(out.error) << out.error->Message();
  // The reports while the first half sat there.
  std::optional<Clock::time_point> lastBytes, firstZero;
  bool sawSpeed = false;
  for (const At& a : seen) {
    if (a.p.Stage != "downloading" || a.p.BytesDownloaded != 32 * 1024) continue;
    if (a.p.SpeedMBps > 0) {
      sawSpeed = true;
      EXPECT_GE(a.p.EtaSeconds, 0);
      lastBytes = lastBytes.value_or(a.t);
    } else if (lastBytes && !firstZero) {
      firstZero = a.t;
      EXPECT_EQ(a.p.EtaSeconds, -1) << "no time left without a rate";
    }
  }
  EXPECT_TRUE(sawSpeed);
  ASSERT_TRUE(firstZero) << "the speed fell to 0 during the stall";
  EXPECT_LE(*firstZero - *lastBytes, 3s);
}

}  // namespace
}  // namespace dh
