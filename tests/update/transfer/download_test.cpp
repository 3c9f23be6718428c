#include "update/transfer/download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <thread>

#include "base/json_write.h"
#include "base/text.h"
#include "net/http_client.h"
#include "platform/file_identity.h"
#include "support/release_server.h"
#include "support/test_clock.h"
#include "support/test_util.h"
#include "update/transfer/download_progress.h"

namespace dh {
namespace {

using test::Behavior;
using test::ReleaseServer;
using test::Sha256Hex;
using test::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kMaxBytes = std::numeric_limits<int64_t>::max();

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 997) & 0xff);
  return s;
}

struct Seen {
  Progress p;
  Clock::time_point at;
};

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(n);
  }

  DownloadOutcome Run(const std::string& path, const std::string& digest, int64_t expectedSize,
                      int64_t bytesDone = 0, int64_t overallTotal = 0,
                      const Context& ctx = Context::Background()) {
    seen.clear();
    return downloadAndVerifyWithStages(
        ctx, *client,
        DownloadRequest{
            .URL = srv.URL(path),
            .DestPath = dest,
            .ExpectedSHA256 = digest,
            .ExpectedSize = expectedSize,
            .Component = "pck",
            .BytesDone = bytesDone,
            .OverallTotal = overallTotal,
            .Written = written,
        },
        [this](Progress p) {
          seen.push_back({std::move(p), Clock::now()});
        },
        timings);
  }

  // Invariants every report sequence of a completed transfer keeps.
  void expectWellFormed(const std::string& name, int64_t bytesDone) {
    ASSERT_GE(seen.size(), 2u) << name;
    EXPECT_EQ(seen.front().p.Stage, "downloading") << name;
    EXPECT_EQ(seen.front().p.BytesDownloaded, bytesDone) << name;
    EXPECT_EQ(seen.front().p.SpeedMBps, 0) << name;
    EXPECT_EQ(seen.back().p.Stage, "verifying") << name;
    for (size_t i = 0; i < seen.size(); ++i) {
      const Progress& p = seen[i].p;
      EXPECT_EQ(p.Component, "pck") << name << " #" << i;
      EXPECT_EQ(p.Message, "") << name << " #" << i;
      EXPECT_GE(p.TotalBytes, p.BytesDownloaded) << name << " #" << i;
      EXPECT_GE(p.Percent, 0) << name << " #" << i;
      EXPECT_LE(p.Percent, 100) << name << " #" << i;
      if (i > 0) {
        EXPECT_GE(p.BytesDownloaded, seen[i - 1].p.BytesDownloaded) << name << " #" << i;
      }
      if (i + 1 < seen.size()) {
        EXPECT_EQ(p.Stage, "downloading") << name << " #" << i;
      }
    }
  }

  TempDir dir;
  ReleaseServer srv;
  std::shared_ptr<HttpClient> client = NewHttpClient();
  DownloadTimings timings{.Retry = {.Pauses = {1ms, 1ms, 1ms}}};
  // Passed as the request's Written.
  std::optional<WrittenDigest>* written = nullptr;
  std::string dest = dir / "install/downloads/duskharbor.pck.part";
  std::vector<Seen> seen;
};

TEST_F(Download, WritesVerifiesAndReportsTotals) {
  const std::string body = pattern(700 * 1024 + 3);
  srv.AddFile("/len", body);
  srv.AddFile("/chunked", body);
  srv.SetBehavior("/chunked", Behavior::Framed(Behavior::Framing::kChunked));
  const int64_t n = static_cast<int64_t>(body.size());
  struct Case {
    const char* name;
    const char* path;
    int64_t expectedSize, bytesDone, overallTotal;
    int64_t wantFirstTotal;  // base total
  } cases[] = {
      {"declared size", "/len", n, 0, 0, n},
      {"content length stands in for the size", "/len", 0, 0, 0, n},
      {"second file of an operation", "/len", n, 5000, n + 5000 + 100, n + 5100},
      {"unknown size, chunked", "/chunked", 0, 0, 0, 0},
      // A published size near 2^63 after other bytes: the total saturates.
      {"sizes near 2^63", "/len", kMaxBytes - 10, 5000, 1, kMaxBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadOutcome r =
        Run(c.path, ToUpperASCII(Sha256Hex(body)), c.expectedSize, c.bytesDone, c.overallTotal);
    EXPECT_FALSE(r.error) << c.name << ": " << r.error->Message();
    if (r.error) continue;
    EXPECT_EQ(r.value, n) << c.name;
    EXPECT_TRUE(test::ReadFileOrEmpty(dest) == body) << c.name;
    expectWellFormed(c.name, c.bytesDone);
    EXPECT_EQ(seen.front().p.TotalBytes, c.wantFirstTotal) << c.name;
    const Progress& last = seen.back().p;
    EXPECT_EQ(last.BytesDownloaded, c.bytesDone + n) << c.name;
    EXPECT_EQ(last.TotalBytes, std::max(c.wantFirstTotal, c.bytesDone + n)) << c.name;
    if (c.overallTotal == 0) {
      EXPECT_EQ(last.Percent, 100) << c.name;
    }
    // The first chunk always gives an intermediate report.
    EXPECT_EQ(seen[1].p.Stage, "downloading") << c.name;
  }
}

TEST_F(Download, ReportsAreThrottledWhileDataTrickles) {
  const std::string body = pattern(48 * 1024);
  srv.AddFile("/slow", body);
  srv.SetBehavior("/slow", Behavior::Trickle(1024, 10ms));
  auto start = Clock::now();
  DownloadOutcome r = Run("/slow", Sha256Hex(body), static_cast<int64_t>(body.size()));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.error) << r.error->Message();
  expectWellFormed("trickle", 0);

  // first, intermediates (the first chunk's, then at least 90 ms apart), final
  ASSERT_GE(seen.size(), 4u);
  for (size_t i = 2; i + 1 < seen.size(); ++i) {
    EXPECT_GE(seen[i].at - seen[i - 1].at, 88ms) << "report #" << i;
  }
  size_t intermediates = seen.size() - 2;
  EXPECT_LE(intermediates, static_cast<size_t>(took / 90ms) + 2);
  EXPECT_GE(intermediates, 2u);
  EXPECT_GT(seen.back().p.SpeedMBps, 0);
  EXPECT_EQ(seen.back().p.BytesDownloaded, static_cast<int64_t>(body.size()));
}

TEST_F(Download, ReportIntervalAndSpeedFollowTheGivenClock) {
  // Enough data for many body pieces; the clock moves 20 ms at every reading.
  const std::string body = pattern(4 * 1024 * 1024);
  srv.AddFile("/f", body);
  const int64_t n = static_cast<int64_t>(body.size());
  for (auto interval : {90ms, 0ms}) {
    SCOPED_TRACE(std::to_string(interval.count()) + " ms interval");
    test::TestClock clock(20ms);
    timings = {.ReportInterval = interval, .TimeSource = &clock};
    std::vector<test::TestClock::time_point> at;
    seen.clear();
    DownloadOutcome r = downloadAndVerifyWithStages(
        Context::Background(), *client,
        DownloadRequest{.URL = srv.URL("/f"),
                        .DestPath = dest,
                        .ExpectedSHA256 = Sha256Hex(body),
                        .ExpectedSize = n,
                        .Component = "pck"},
        [&](Progress p) {
          seen.push_back({std::move(p), Clock::now()});
          at.push_back(clock.Peek());
        },
        timings);
    ASSERT_FALSE(r.error) << r.error->Message();
    expectWellFormed("clock", 0);
    ASSERT_GE(seen.size(), 4u);
    // Intermediate reports after the first chunk's: at least the interval
    // apart, and never more than one reading later than it allows.
    for (size_t i = 2; i + 1 < seen.size(); ++i) {
      auto gap = at[i] - at[i - 1];
      EXPECT_GE(gap, std::max<test::TestClock::duration>(interval, 20ms)) << "report #" << i;
      EXPECT_LE(gap, std::max<test::TestClock::duration>(interval, 20ms) + 20ms) << "report #" << i;
    }
    // The final speed is the bytes over the clock's elapsed time since the
    // head: a reading at the head, one per piece, one for the final report.
    const Progress& last = seen.back().p;
    double elapsed = std::chrono::duration<double>(at.back() - at.front()).count();
    EXPECT_NEAR(last.SpeedMBps, static_cast<double>(n) / (1024 * 1024) / elapsed, 1e-9);
  }
}

TEST_F(Download, DigestRules) {
  const std::string body = pattern(5000);
  srv.AddFile("/f", body);
  srv.AddFile("/empty", "");
  struct Case {
    const char* name;
    const char* path;
    std::string expected;
    std::string wantError;  // empty: success
  } cases[] = {
      {"upper-case digest matches", "/f", ToUpperASCII(Sha256Hex(body)), ""},
      {"empty digest never matches", "/f", "",
       "SHA-256 mismatch for pck: got " + Sha256Hex(body) + ", want "},
      {"mismatch quotes the expected digest unchanged", "/f", ToUpperASCII(Sha256Hex("x")),
       "SHA-256 mismatch for pck: got " + Sha256Hex(body) + ", want " +
           ToUpperASCII(Sha256Hex("x"))},
      {"empty body hashes empty input", "/empty", Sha256Hex(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadOutcome r = Run(c.path, c.expected, 0);
    if (c.wantError.empty()) {
      EXPECT_FALSE(r.error) << c.name << ": " << r.error->Message();
    } else {
      ASSERT_TRUE(r.error) << c.name;
      EXPECT_EQ(r.error->Message(), c.wantError) << c.name;
    }
    // The final report comes before the comparison, whatever its outcome.
    EXPECT_GE(seen.size(), 2u) << c.name;
    if (seen.size() < 2u) continue;
    EXPECT_EQ(seen.back().p.Stage, "verifying") << c.name;
    EXPECT_EQ(r.value, std::string(c.path) == "/empty" ? 0 : 5000) << c.name;
  }
  // An empty body: just the first and the final report.
  DownloadOutcome r = Run("/empty", Sha256Hex(""), 0);
  ASSERT_FALSE(r.error);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].p.BytesDownloaded, 0);
  EXPECT_TRUE(test::PathExists(dest));
}

TEST_F(Download, ABodyLongerThanThePublishedSizeIsCutOffAndFails) {
  // The published artifact, and a server that sends more after it, however
  // the body is framed.
  const std::string body = pattern(300 * 1024 + 7);
  const std::string served = body + pattern(70 * 1024);
  const int64_t n = static_cast<int64_t>(body.size());
  const std::string want = "body of " + srv.URL("/long") +
                           " is longer than its published size of " + std::to_string(n) + " bytes";
  for (auto framing : {Behavior::Framing::kContentLength, Behavior::Framing::kChunked,
                       Behavior::Framing::kClose}) {
    SCOPED_TRACE(static_cast<int>(framing));
    srv.AddFile("/long", served);
    srv.SetBehavior("/long", Behavior::Framed(framing));
    const size_t before = srv.RequestsFor("/long").size();
    DownloadOutcome r = Run("/long", Sha256Hex(body), n);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Message(), want);
    EXPECT_LE(r.value, n);
    EXPECT_EQ(srv.RequestsFor("/long").size(), before + 1) << "one stream decides";
    // Nothing past the size is kept, and nothing is left to continue.
    EXPECT_LE(static_cast<int64_t>(test::ReadFileOrEmpty(dest).size()), n);
    EXPECT_FALSE(test::PathExists(dest + ".resume"));
    for (const Seen& s : seen) EXPECT_LE(s.p.BytesDownloaded, n);
    ::unlink(dest.c_str());
  }
}

TEST_F(Download, DroppedConnectionKeepsThePartialFile) {
  const std::string body = pattern(200000);
  srv.AddFile("/drop", body);
  srv.SetBehavior("/drop", Behavior::DropAfter(70000));
  timings.Retry.Pauses.clear();  // no retry within the call
  DownloadOutcome r = Run("/drop", Sha256Hex(body), static_cast<int64_t>(body.size()));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.value, 70000);
  EXPECT_TRUE(test::ReadFileOrEmpty(dest) == body.substr(0, 70000));
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().p.Stage, "verifying");
}

TEST_F(Download, ARetryWaitsTheServersRetryAfterUpToTheLimit) {
  // A drop, then a 503 with Retry-After: the second retry's pause is the
  // server's, within MaxRetryAfter. The call is cancelled once it is said.
  const std::string body = pattern(200000);
  timings.Retry.MaxRetryAfter = 10000ms;
  struct Case {
    const char* retryAfter;
    const char* want;  // the second retry's announcement
  } cases[] = {
      {"3", "retry 2 of 3 in 3.0 s after: "},
      {"11", "retry 2 of 3 in 10.0 s after: "},
      {"9223372036854775807", "retry 2 of 3 in 10.0 s after: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    ::unlink(dest.c_str());
    ::unlink((dest + ".resume").c_str());
    srv.AddFile("/busy", body);
    srv.SetBehavior("/busy", Behavior::DropAfter(70000));
    // A schedule that waited longer than it said fails here instead of
    // holding the test up.
    Context ctx = Context::Background().WithTimeout(20s).WithCancel();
    std::string announced;
    DownloadOutcome r = downloadAndVerifyWithStages(
        ctx, *client,
        DownloadRequest{.URL = srv.URL("/busy"),
                        .DestPath = dest,
                        .ExpectedSHA256 = Sha256Hex(body),
                        .ExpectedSize = static_cast<int64_t>(body.size()),
                        .Component = "pck"},
        [&](Progress p) {
          if (p.BytesDownloaded > 0 && p.Message.empty()) {
            Behavior busy = Behavior::Status(503);
            busy.Headers = {{"Retry-After", c.retryAfter}};
            srv.SetBehavior("/busy", busy);
          }
          if (p.Message.rfind("retry 2 of 3 ", 0) == 0) {
            announced = p.Message;
            ctx.Cancel();
          }
        },
        timings);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->Is(ErrorKind::kCanceled)) << r.error->Message();
    EXPECT_EQ(announced.substr(0, std::string(c.want).size()), c.want) << announced;
  }
}

// A refusal before the first byte is retried (when the status is worth it)
// and said like any other retry: a report of the download stage with nothing
// received yet, before the body's own first report.
TEST_F(Download, RefusalsBeforeTheFirstByteAreRetriedAndAnnounced) {
  const std::string body = pattern(90000);
  const int64_t n = static_cast<int64_t>(body.size());
  struct Case {
    int status;
    const char* retryAfter;  // "" for none
    const char* wantPause;   // "" when the status is final
  } cases[] = {
      {429, "", "0.0 s"}, {503, "1", "1.0 s"}, {408, "", "0.0 s"},
      {500, "", "0.0 s"}, {404, "", ""},       {403, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ::unlink(dest.c_str());
    ::unlink((dest + ".resume").c_str());
    const std::string path = "/refused" + std::to_string(c.status);
    srv.AddFile(path, body);
    Behavior refused = Behavior::Status(c.status);
    refused.Refusals = 1;
    if (*c.retryAfter != '\0') refused.Headers = {{"Retry-After", c.retryAfter}};
    srv.SetBehavior(path, refused);
    const auto started = Clock::now();
    DownloadOutcome r = Run(path, Sha256Hex(body), n);
    const auto took = Clock::now() - started;
    const std::string statusText = std::to_string(c.status) + " " +
                                   (c.status == 429   ? "Too Many Requests"
                                    : c.status == 503 ? "Service Unavailable"
                                    : c.status == 408 ? "Request Timeout"
                                    : c.status == 500 ? "Internal Server Error"
                                    : c.status == 404 ? "Not Found"
                                                      : "Forbidden");
    // The status text as received repeats the code.
    const std::string refusal =
        "HTTP " + std::to_string(c.status) + " " + statusText + " for " + srv.URL(path);
    if (*c.wantPause == '\0') {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->Message(), refusal);
      EXPECT_EQ(srv.RequestsFor(path).size(), 1u);
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_FALSE(r.error) << r.error->Message();
    EXPECT_EQ(srv.RequestsFor(path).size(), 2u);
    ASSERT_GE(seen.size(), 2u);
    const Progress& said = seen.front().p;
    EXPECT_EQ(said.Stage, "downloading");
    EXPECT_EQ(said.Component, "pck");
    EXPECT_EQ(said.BytesDownloaded, 0);
    EXPECT_EQ(said.TotalBytes, n);
    EXPECT_EQ(said.Message, std::string("retry 1 of 3 in ") + c.wantPause + " after: " + refusal);
    EXPECT_EQ(seen[1].p.Message, "") << "the body's first report follows";
    if (std::string(c.retryAfter) == "1") {
      EXPECT_GE(took, 950ms) << "the server's wait was kept";
    }
  }
}

TEST_F(Download, WrittenDigestIsLeftOnlyWhenTheDownloadSucceeds) {
  timings.Retry.Pauses.clear();  // a drop fails the call
  const std::string body = pattern(3 * 1024 * 1024 + 5);
  srv.AddFile("/pack", body);
  srv.AddFile("/slow", body);
  srv.SetBehavior("/slow", Behavior::Trickle(256 * 1024, 5ms));
  srv.AddFile("/drop", body);
  srv.SetBehavior("/drop", Behavior::DropAfter(1024 * 1024));
  struct Case {
    const char* path;
    std::string digest;
    bool succeeds;
  };
  const Case cases[] = {
      {"/pack", Sha256Hex(body), true},
      {"/slow", Sha256Hex(body), true},
      {"/pack", Sha256Hex("other"), false},
      {"/drop", Sha256Hex(body), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.succeeds ? " succeeding" : " failing"));
    // Whatever the record held before is replaced.
    std::optional<WrittenDigest> got = WrittenDigest{"stale", 1, {}};
    written = &got;
    DownloadOutcome r = Run(c.path, c.digest, static_cast<int64_t>(body.size()));
    EXPECT_EQ(r.ok(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    EXPECT_TRUE(got.has_value());
    if (!got) continue;
    EXPECT_EQ(got->SHA256, Sha256Hex(body));
    EXPECT_EQ(got->Size, static_cast<int64_t>(body.size()));
    // Watched since the download closed it, and still the file at dest.
    ASSERT_TRUE(got->Watch);
    EXPECT_TRUE(got->Watch->Undisturbed());
    auto now = FileIdentityAt(dest);
    auto watched = FileIdentityOf(got->Watch->Fd(), dest);
    EXPECT_TRUE(now && watched && *now == *watched);
    got.reset();
  }
}

TEST_F(Download, CancellingAStalledDownloadReturnsCanceled) {
  srv.AddFile("/stall", pattern(1000));
  srv.SetBehavior("/stall", Behavior::Stalled(Behavior::Stall::kAfterHeaders));
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(150ms);
    ctx.Cancel();
  });
  DownloadOutcome r = Run("/stall", Sha256Hex("x"), 1000, 0, 0, ctx);
  canceller.join();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(ErrorKind::kCanceled)) << r.error->Message();
  EXPECT_EQ(r.value, 0);
  EXPECT_TRUE(test::PathExists(dest));  // left for the caller to remove
}

TEST_F(Download, FailuresBeforeTheBodyCreateNothing) {
  const std::string missingURL = srv.URL("/missing");
  DownloadOutcome r = Run("/missing", Sha256Hex("x"), 10);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "HTTP 404 404 Not Found for " + missingURL);
  EXPECT_EQ(r.value, 0);
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(test::PathExists(dir / "install"));

  // A redirect to a failing status reports the final status.
  srv.SetBehavior("/moved", Behavior::Redirect("/gone"));
  srv.SetBehavior("/gone", Behavior::Status(500));
  r = Run("/moved", Sha256Hex("x"), 10);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "HTTP 500 500 Internal Server Error for " + srv.URL("/moved"));
  EXPECT_FALSE(test::PathExists(dir / "install"));

  // The destination's directory cannot be made: a file stands in its way.
  srv.AddFile("/f", "data");
  test::WriteFileOrDie(dir / "install/downloads", "not a directory");
  r = Run("/f", Sha256Hex("data"), 4);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.value, 0);
  EXPECT_TRUE(seen.empty());
}

TEST(DownloadProgress, SpeedNeedsAMeasurableInterval) {
  struct Case {
    const char* name;
    double elapsed, minElapsed;
    bool wantSpeed;
  } cases[] = {
      {"final within 5 ms", 0.004, 0.005, false},
      {"final after 10 ms", 0.010, 0.005, true},
      {"intermediate within 20 ms", 0.019, 0.02, false},
      {"intermediate after 30 ms", 0.030, 0.02, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Progress p =
        MakeDownloadProgress("downloading", "engine", 0, 1 << 20, 0, c.elapsed, c.minElapsed);
    if (c.wantSpeed) {
      EXPECT_DOUBLE_EQ(p.SpeedMBps, 1.0 / c.elapsed) << c.name;
    } else {
      EXPECT_EQ(p.SpeedMBps, 0) << c.name;
    }
  }
  Progress over = MakeDownloadProgress("downloading", "pck", 100, 900, 500, 1, 0.02);
  EXPECT_EQ(over.BytesDownloaded, 1000);
  EXPECT_EQ(over.TotalBytes, 1000);
  EXPECT_EQ(over.Percent, 100);
  Progress none = MakeDownloadProgress("downloading", "pck", 0, 0, 0, 1, 0.02);
  EXPECT_EQ(none.Percent, 0);
  // Bytes done near 2^63: the sum saturates instead of turning negative.
  Progress huge = MakeDownloadProgress("downloading", "pck", kMaxBytes - 10, 900, kMaxBytes, 1, 0);
  EXPECT_EQ(huge.BytesDownloaded, kMaxBytes);
  EXPECT_EQ(huge.TotalBytes, kMaxBytes);
  EXPECT_EQ(huge.Percent, 100);
}

TEST(ProgressJson, OmitsEmptyComponentAndMessage) {
  Progress p;
  p.Stage = "verifying";
  p.BytesDownloaded = 10;
  p.TotalBytes = 20;
  p.SpeedMBps = 1.5;
  p.Percent = 50;
  JsonWriter a(false);
  WriteProgressJson(a, p);
  EXPECT_EQ(
      a.str(),
      R"({"stage":"verifying","bytes_downloaded":10,"total_bytes":20,"speed_mbps":1.5,"percent":50})");
  p.Component = "engine";
  p.Message = "disk <full>";
  JsonWriter b(false);
  WriteProgressJson(b, p);
  EXPECT_EQ(b.str(),
            R"({"stage":"verifying","component":"engine","bytes_downloaded":10,"total_bytes":20,)"
            R"("speed_mbps":1.5,"percent":50,"message":"disk \u003cfull\u003e"})");
}

}  // namespace
}  // namespace dh
