// Downloads from several places of the same release: a source that fails is
// set aside and the others go on with the bytes already good; a partial
// download follows the release whatever URL reaches it. Real loopback
// servers: one that refuses connections, one that lies, one that drops.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "support/release_server.h"
#include "support/test_util.h"
#include "update/fetch/download_sources.h"
#include "update/fetch/transfer_gate.h"
#include "update/patch/block_index.h"
#include "update/transfer/download.h"
#include "update/transfer/resume_record.h"

namespace dh {
namespace {

using test::Behavior;
using test::PatternedBytes;
using test::ReadFileOrEmpty;
using test::ReleaseServer;
using test::Sha256Hex;
using test::TempDir;
using test::WriteFileOrDie;
using namespace std::chrono_literals;

constexpr int64_t kBlock = 16384;

class MirrorTransfer : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(n);
    TempDir tmp;
    WriteFileOrDie(tmp / "p", pack);
    index = EncodeBlockIndex(*BuildBlockIndex(tmp / "p", kBlock));
    for (ReleaseServer* s : {&origin, &mirror1, &mirror2}) {
      s->AddFile("/r/p.pck", pack);
      s->AddFile("/r/p.pck.idx", index);
    }
  }

  DownloadRequest request(std::vector<std::string> urls, bool withIndex) {
    DownloadRequest r{.URL = urls.front(),
                      .Mirrors = std::vector<std::string>(urls.begin() + 1, urls.end()),
                      .DestPath = dir / "inst/p.pck.tmp",
                      .ExpectedSHA256 = Sha256Hex(pack),
                      .ExpectedSize = static_cast<int64_t>(pack.size()),
                      .Component = "pck"};
    if (withIndex) {
      r.Index = PackIndexRef{origin.URL("/r/p.pck.idx"), Sha256Hex(index),
                             static_cast<int64_t>(index.size())};
    }
    return r;
  }

  DownloadOutcome run(const DownloadRequest& r) {
    reports.clear();
    return downloadAndVerifyWithStages(
        Context::Background(), *client, r, [this](Progress p) { reports.push_back(p); }, timings);
  }

  // The report messages that set a source aside.
  std::vector<std::string> setAside() const {
    std::vector<std::string> lines;
    for (const Progress& p : reports) {
      if (p.Message.find(" failed: ") != std::string::npos) lines.push_back(p.Message);
    }
    return lines;
  }

  static std::string host(const ReleaseServer& s) {
    return "127.0.0.1:" + std::to_string(s.Port());
  }

  std::string pack = PatternedBytes(64 * kBlock + 777, 5);
  std::string index;
  TempDir dir;
  ReleaseServer origin, mirror1, mirror2;
  // A port on loopback that refuses every connection.
  test::RefusingPort dead;
  std::string deadURL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(dead.port()) + path;
  }
  std::shared_ptr<HttpClient> client = NewHttpClient();
  DownloadTimings timings{.Retry = {.Pauses = {1ms, 1ms}}};
  std::vector<Progress> reports;
};

TEST(DownloadSources, NamesOrderAndTheFailureOfEach) {
  DownloadSources s({"https://u:secret@a.test/r/p", "http://b.test:8080/x/p", "https://c.test/p"});
  EXPECT_EQ(s.Name(0), "origin (a.test)");
  EXPECT_EQ(s.Name(1), "mirror 1 (b.test:8080)");
  EXPECT_EQ(s.SetAside(1, Error("HTTP 404 Not Found")),
            "mirror 1 (b.test:8080) failed: HTTP 404 Not Found; going on from mirror 2 (c.test)");
  EXPECT_EQ(s.NextWorking(2), std::optional<size_t>(0)) << "wraps round to the origin";
  EXPECT_EQ(s.SetAside(2, Error("refused")),
            "mirror 2 (c.test) failed: refused; going on from origin (a.test)");
  EXPECT_EQ(s.SetAside(0, Error("stalled")), "origin (a.test) failed: stalled; no source is left");
  EXPECT_EQ(s.WorkingCount(), 0u);
  EXPECT_EQ(s.AllFailed().Message(),
            "every source failed: origin (a.test): stalled; mirror 1 (b.test:8080): HTTP 404 Not "
            "Found; mirror 2 (c.test): refused");
  // One source: its own failure, unchanged.
  DownloadSources one({"http://a.test/p"});
  (void)one.SetAside(0, Error("HTTP 500 Internal Server Error for http://a.test/p"));
  EXPECT_EQ(one.AllFailed().Message(), "HTTP 500 Internal Server Error for http://a.test/p");
}

// Each way a first source fails: the mirror takes over, the file is whole,
// nothing but a failed block travels twice, and a line names the source.
TEST_F(MirrorTransfer, AFailedSourceIsSetAsideAndTheNextGoesOn) {
  struct Case {
    const char* name;
    bool deadOrigin = false;
    std::function<void(Behavior&)> originBehavior{};
    bool withIndex = false;
    std::string why;  // part of the line that sets the origin aside
    // Bytes that may travel twice: the failed block, and what arrived with
    // it in the same receive buffer.
    int64_t extra = 0;
  };
  const Case cases[] = {
      {"refused connections", true, nullptr, false, ""},
      {"404", false, [](Behavior& b) { b.StatusCode = 404; }, false, "HTTP 404"},
      {"503 after its retries", false, [](Behavior& b) { b.StatusCode = 503; }, false, "HTTP 503"},
      {"drops, then 200 to a range", false,
       [](Behavior& b) {
         b.DropAfterBytes = 20 * kBlock;
         b.Ranges = Behavior::Ranges::kIgnore;
       },
       false, "answered 200"},
      {"drops, then a block that fails its check", false,
       [](Behavior& b) {
         b.DropAfterBytes = 10 * kBlock;
         b.Drops = 1;
         b.CorruptRangeByte = 30 * kBlock + 5;
       },
       true, "block 30 failed its check", kBlock + 64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Behavior b;
    if (c.originBehavior) c.originBehavior(b);
    origin.SetBehavior("/r/p.pck", b);
    const std::string first = c.deadOrigin ? deadURL("/r/p.pck") : origin.URL("/r/p.pck");
    const std::string firstHost = c.deadOrigin ? deadURL("").substr(7) : host(origin);
    const size_t mirrorBefore = mirror1.RequestsFor("/r/p.pck").size();
    DownloadOutcome r = run(request({first, mirror1.URL("/r/p.pck")}, c.withIndex));
    ASSERT_TRUE(r.ok()) << r.error->Message();
    EXPECT_EQ(ReadFileOrEmpty(dir / "inst/p.pck.tmp"), pack);
    EXPECT_LE(r.value, static_cast<int64_t>(pack.size()) + c.extra) << "nothing restarts";
    ASSERT_EQ(setAside().size(), 1u);
    const std::string line = setAside().front();
    EXPECT_EQ(line.rfind("origin (" + firstHost + ") failed: ", 0), 0u) << line;
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    EXPECT_NE(line.find("; going on from mirror 1 (" + host(mirror1) + ")"), std::string::npos)
        << line;
    // The mirror is asked once, for the bytes still missing.
    auto asked = mirror1.RequestsFor("/r/p.pck");
    ASSERT_EQ(asked.size(), mirrorBefore + 1);
    EXPECT_EQ(asked.back().Header("If-Range"), "") << "no other source's validator";
    (void)::unlink((dir / "inst/p.pck.tmp").c_str());
  }
}

TEST_F(MirrorTransfer, WhenEverySourceFailsTheErrorNamesEach) {
  origin.SetBehavior("/r/p.pck", Behavior::Status(404));
  mirror2.SetBehavior("/r/p.pck", Behavior::Status(500));
  DownloadOutcome r =
      run(request({origin.URL("/r/p.pck"), deadURL("/r/p.pck"), mirror2.URL("/r/p.pck")}, false));
  ASSERT_FALSE(r.ok());
  const std::string msg = r.error->Message();
  EXPECT_EQ(msg.rfind("every source failed: origin (" + host(origin) + "): HTTP 404", 0), 0u)
      << msg;
  EXPECT_NE(msg.find("; mirror 1 (" + deadURL("").substr(7) + "): "), std::string::npos) << msg;
  EXPECT_NE(msg.find("; mirror 2 (" + host(mirror2) + "): HTTP 500"), std::string::npos) << msg;
  EXPECT_EQ(setAside().size(), 2u) << "the last source's failure is the error itself";
  // Every retry of the failing statuses was spent on its own source.
  EXPECT_EQ(mirror2.RequestsFor("/r/p.pck").size(), 1u + timings.Retry.Pauses.size());
}

// The index comes from the first of its places that has it.
TEST_F(MirrorTransfer, TheIndexComesFromAMirrorWhenTheOriginHasNone) {
  origin.SetBehavior("/r/p.pck.idx", Behavior::Status(404));
  WriteFileOrDie(dir / "inst/p.pck", pack.substr(0, 40 * kBlock));  // most of it, in place
  DownloadRequest req = request({origin.URL("/r/p.pck"), mirror1.URL("/r/p.pck")}, true);
  req.IndexMirrors = {mirror1.URL("/r/p.pck.idx")};
  req.LocalCopies = {dir / "inst/p.pck"};
  DownloadOutcome r = run(req);
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(dir / "inst/p.pck.tmp"), pack);
  EXPECT_EQ(mirror1.RequestsFor("/r/p.pck.idx").size(), 1u);
  EXPECT_LT(r.value, static_cast<int64_t>(pack.size()) - 30 * kBlock) << "local blocks reused";
}

// A partial made through one URL continues through another of the same
// release; the first source's validator is never sent to the second.
TEST_F(MirrorTransfer, APartialFollowsTheReleaseNotItsAddress) {
  Behavior drop;
  drop.ETag = "\"origin-1\"";
  drop.DropAfterBytes = 25 * kBlock;
  origin.SetBehavior("/r/p.pck", drop);
  Behavior tagged;
  tagged.ETag = "\"mirror-1\"";
  mirror1.SetBehavior("/r/p.pck", tagged);
  timings.Retry.Pauses = {};
  DownloadOutcome first = run(request({origin.URL("/r/p.pck")}, false));
  ASSERT_FALSE(first.ok());
  auto record = LoadResumeRecord(dir / "inst/p.pck.tmp");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Validator, "\"origin-1\"");

  for (bool withIndex : {false, true}) {
    SCOPED_TRACE(withIndex ? "with the index" : "without an index");
    // A fresh token in the query, or another host: the same release.
    DownloadOutcome again = run(request({mirror1.URL("/r/p.pck?token=fresh")}, withIndex));
    ASSERT_TRUE(again.ok()) << again.error->Message();
    EXPECT_EQ(ReadFileOrEmpty(dir / "inst/p.pck.tmp"), pack);
    auto asked = mirror1.RequestsFor("/r/p.pck");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().Header("Range").rfind("bytes=" + std::to_string(25 * kBlock) + "-", 0),
              0u);
    EXPECT_EQ(asked.back().Header("If-Range"), "");
    EXPECT_EQ(again.value, static_cast<int64_t>(pack.size()) - 25 * kBlock);
    // The next round starts from the same partial again.
    WriteFileOrDie(dir / "inst/p.pck.tmp", pack.substr(0, 25 * kBlock));
    ASSERT_TRUE(SaveResumeRecord(dir / "inst/p.pck.tmp", *record));
  }

  // Kept bytes that are not the release's are found out: without an index
  // by the digest (one plain download follows), with one block by block.
  std::string spoiled = pack.substr(0, 25 * kBlock);
  spoiled[3 * kBlock] ^= 1;
  for (bool withIndex : {false, true}) {
    SCOPED_TRACE(withIndex ? "spoiled, with the index" : "spoiled, without an index");
    WriteFileOrDie(dir / "inst/p.pck.tmp", spoiled);
    ASSERT_TRUE(SaveResumeRecord(dir / "inst/p.pck.tmp", *record));
    DownloadOutcome again = run(request({mirror1.URL("/r/p.pck")}, withIndex));
    ASSERT_TRUE(again.ok()) << again.error->Message();
    EXPECT_EQ(ReadFileOrEmpty(dir / "inst/p.pck.tmp"), pack);
  }
}

// Parallel connections: ranges of 1 MiB within a window of 4 MiB past the
// written end, over a pack of a little over 5 MiB.
class ParallelTransfer : public MirrorTransfer {
 public:
  void SetUp() override {
    pack = PatternedBytes(5 * (1 << 20) + 3 * kBlock + 11, 9);
    MirrorTransfer::SetUp();
    // A server that sends nothing is given up on soon.
    HttpClientOptions o;
    o.ResponseHeaderTimeout = 300ms;
    o.StallTimeout = 300ms;
    client = NewHttpClient(o);
    timings.ParallelWindow = 4 << 20;
  }

  DownloadRequest parallel(std::vector<std::string> urls, bool withIndex, int connections = 4) {
    DownloadRequest r = request(std::move(urls), withIndex);
    r.Connections = connections;
    return r;
  }

  static size_t ranged(const ReleaseServer& s) {
    size_t n = 0;
    for (const auto& q : s.RequestsFor("/r/p.pck")) n += !q.Header("Range").empty();
    return n;
  }
};

TEST_F(ParallelTransfer, RangesSpreadOverTheSourcesAndEveryByteIsChecked) {
  for (bool withIndex : {false, true}) {
    SCOPED_TRACE(withIndex ? "with the index" : "without an index");
    const size_t before = ranged(origin) + ranged(mirror1);
    DownloadOutcome r = run(parallel({origin.URL("/r/p.pck"), mirror1.URL("/r/p.pck")}, withIndex));
    ASSERT_TRUE(r.ok()) << r.error->Message();
    EXPECT_EQ(ReadFileOrEmpty(dir / "inst/p.pck.tmp"), pack);
    EXPECT_EQ(r.value, static_cast<int64_t>(pack.size())) << "no byte twice";
    EXPECT_GE(ranged(origin), 1u);
    EXPECT_GE(ranged(mirror1), 1u);
    EXPECT_EQ(ranged(origin) + ranged(mirror1) - before, 6u) << "five ranges of 1 MiB and a rest";
    EXPECT_TRUE(setAside().empty());
    EXPECT_EQ(reports.back().Stage, "verifying");
    EXPECT_EQ(reports.back().BytesDownloaded, r.value);
    (void)::unlink((dir / "inst/p.pck.tmp").c_str());
  }
}

// Which range a connection takes is a race, but the first range always
// goes to the first source: the failing source is listed first.
TEST_F(ParallelTransfer, ASourceThatFailsMidTransferIsSetAside) {
  struct Case {
    const char* name;
    bool dead = false;
    std::function<void(Behavior&)> behavior{};
    std::string why;
    int64_t extra = 0;
  };
  const Case cases[] = {
      {"refused connections", true, nullptr, ""},
      {"a block that fails its check", false,
       [](Behavior& b) { b.CorruptRangeByte = 5 * kBlock + 3; }, "block 5 failed its check",
       kBlock + 64 * 1024},
      {"503", false, [](Behavior& b) { b.StatusCode = 503; }, "HTTP 503"},
      {"no answer", false, [](Behavior& b) { b.StallPoint = Behavior::Stall::kBeforeHeaders; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Behavior b;
    if (c.behavior) c.behavior(b);
    mirror1.SetBehavior("/r/p.pck", b);
    const std::string failing = c.dead ? deadURL("/r/p.pck") : mirror1.URL("/r/p.pck");
    DownloadOutcome r = run(parallel({failing, origin.URL("/r/p.pck")}, true));
    ASSERT_TRUE(r.ok()) << r.error->Message();
    EXPECT_EQ(ReadFileOrEmpty(dir / "inst/p.pck.tmp"), pack);
    EXPECT_LE(r.value, static_cast<int64_t>(pack.size()) + c.extra);
    ASSERT_EQ(setAside().size(), 1u);
    const std::string line = setAside().front();
    EXPECT_EQ(line.rfind("origin (", 0), 0u) << line;
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    EXPECT_NE(line.find("; going on from mirror 1 (" + host(origin) + ")"), std::string::npos)
        << line;
    (void)::unlink((dir / "inst/p.pck.tmp").c_str());
  }
}

TEST_F(ParallelTransfer, AServerWithoutRangesGetsOnePlainStream) {
  Behavior whole;
  whole.Ranges = Behavior::Ranges::kIgnore;
  origin.SetBehavior("/r/p.pck", whole);
  DownloadOutcome r = run(parallel({origin.URL("/r/p.pck")}, false));
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(dir / "inst/p.pck.tmp"), pack);
  auto asked = origin.RequestsFor("/r/p.pck");
  ASSERT_EQ(asked.size(), 2u) << "one range asked, then the whole file";
  EXPECT_NE(asked[0].Header("Range"), "");
  EXPECT_EQ(asked[1].Header("Range"), "");
  EXPECT_EQ(r.value, static_cast<int64_t>(pack.size()));
}

// A slow source keeps its connection; the fast one takes the other ranges.
TEST_F(ParallelTransfer, AFasterSourceTakesMoreRanges) {
  origin.SetBehavior("/r/p.pck", Behavior::Trickle(64 * 1024, 10ms));
  DownloadOutcome r = run(parallel({origin.URL("/r/p.pck"), mirror1.URL("/r/p.pck")}, true, 2));
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(dir / "inst/p.pck.tmp"), pack);
  EXPECT_GT(ranged(mirror1), ranged(origin));
  EXPECT_EQ(r.value, static_cast<int64_t>(pack.size()));
}

// Killed in the middle (here: cancelled), a parallel download leaves the
// bytes written in order, which the next run continues from another source.
TEST_F(ParallelTransfer, ACancelledParallelDownloadContinuesFromAnySource) {
  origin.SetBehavior("/r/p.pck", Behavior::Trickle(64 * 1024, 5ms));
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> cancelled{false};
  DownloadOutcome first = downloadAndVerifyWithStages(
      ctx, *client, parallel({origin.URL("/r/p.pck")}, true),
      [&](Progress p) {
        if (p.BytesDownloaded > (2 << 20) && !cancelled.exchange(true)) ctx.Cancel();
      },
      timings);
  ASSERT_FALSE(first.ok());
  const int64_t kept = static_cast<int64_t>(ReadFileOrEmpty(dir / "inst/p.pck.tmp").size());
  EXPECT_GT(kept, 0);
  EXPECT_EQ(kept % kBlock, 0) << "whole blocks, in order";
  EXPECT_EQ(ReadFileOrEmpty(dir / "inst/p.pck.tmp.idx"), index) << "kept with the partial";
  DownloadOutcome again = run(parallel({mirror1.URL("/r/p.pck")}, true));
  ASSERT_TRUE(again.ok()) << again.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(dir / "inst/p.pck.tmp"), pack);
  EXPECT_LE(again.value, static_cast<int64_t>(pack.size()) - kept);
  EXPECT_EQ(origin.RequestsFor("/r/p.pck.idx").size(), 1u) << "the kept index is not fetched again";
  EXPECT_FALSE(test::PathExists(dir / "inst/p.pck.tmp.idx")) << "gone with the download done";
}

// Held at the player's gate mid-transfer and let go: every connection goes
// on after the bytes it had, those of a block begun included.
TEST_F(ParallelTransfer, APauseFetchesNothingTwice) {
  for (ReleaseServer* s : {&origin, &mirror1}) {
    s->SetBehavior("/r/p.pck", Behavior::Trickle(5000, 2ms));
  }
  TransferGate gate;
  timings.Gate = &gate;
  std::atomic<bool> paused{false};
  DownloadOutcome r;
  std::thread download([&] {
    r = downloadAndVerifyWithStages(
        Context::Background(), *client,
        parallel({origin.URL("/r/p.pck"), mirror1.URL("/r/p.pck")}, true),
        [&](Progress p) {
          if (p.BytesDownloaded >= (1 << 20) + 7000 && !paused.exchange(true)) gate.Pause();
        },
        timings);
  });
  for (int i = 0; i < 1000 && !paused; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  gate.Resume();
  download.join();
  ASSERT_TRUE(paused);
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(dir / "inst/p.pck.tmp"), pack);
  EXPECT_EQ(r.value, static_cast<int64_t>(pack.size())) << "no byte twice";
}

}  // namespace
}  // namespace dh
