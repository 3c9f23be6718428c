// Block transfers and resumed downloads through the one downloader, against a
// loopback server that serves ranges (or lies about them).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "net/http_client.h"
#include "support/release_server.h"
#include "support/test_clock.h"
#include "support/test_util.h"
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

// An old pack, a new one that differs from it in a few places (one of them
// an insertion that shifts everything after it), and the new pack's index.
struct Release {
  std::string oldPack = PatternedBytes(64 * kBlock + 1000, 1);
  std::string newPack;
  std::string index;
  Release() {
    newPack = oldPack;
    newPack.replace(3 * kBlock + 10, 100, std::string(100, 'x'));
    newPack.insert(30 * kBlock + 5, PatternedBytes(4096, 2));
    newPack.replace(50 * kBlock, 10, std::string(10, 'y'));
    TempDir tmp;
    WriteFileOrDie(tmp / "p", newPack);
    index = EncodeBlockIndex(*BuildBlockIndex(tmp / "p"));
  }
};

class PackTransfer : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(n);
    srv.AddFile("/r/p.pck", rel.newPack);
    srv.AddFile("/r/p.pck.idx", rel.index);
    pack.ETag = "\"v1\"";
    srv.SetBehavior("/r/p.pck", pack);
    WriteFileOrDie(dir / "inst/duskharbor.pck", rel.oldPack);
  }

  DownloadRequest request(bool withIndex = true) {
    DownloadRequest r{.URL = srv.URL("/r/p.pck"),
                      .DestPath = dir / "inst/duskharbor.pck.tmp",
                      .ExpectedSHA256 = Sha256Hex(rel.newPack),
                      .ExpectedSize = static_cast<int64_t>(rel.newPack.size()),
                      .Component = "pck"};
    if (withIndex) {
      r.Index = PackIndexRef{srv.URL("/r/p.pck.idx"), Sha256Hex(rel.index),
                             static_cast<int64_t>(rel.index.size())};
      r.LocalCopies = {dir / "inst/duskharbor.pck"};
    }
    return r;
  }

  DownloadOutcome run(const DownloadRequest& r) {
    reports.clear();
    return downloadAndVerifyWithStages(
        Context::Background(), *client, r, [this](Progress p) { reports.push_back(p); }, timings);
  }

  // Bytes of the pack the server sent in answers to ranged requests, and in
  // whole-file answers.
  int64_t rangedRequests() const {
    int64_t n = 0;
    for (const auto& q : srv.RequestsFor("/r/p.pck")) n += !q.Header("Range").empty();
    return n;
  }

  Release rel;
  TempDir dir;
  ReleaseServer srv;
  Behavior pack;
  std::shared_ptr<HttpClient> client = NewHttpClient();
  DownloadTimings timings{.Retry = {.Pauses = {1ms, 1ms, 1ms}}};
  std::vector<Progress> reports;
};

TEST_F(PackTransfer, FetchesOnlyTheBlocksThatDiffer) {
  DownloadOutcome r = run(request());
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(dir / "inst/duskharbor.pck.tmp"), rel.newPack);
  EXPECT_FALSE(test::PathExists(dir / "inst/duskharbor.pck.tmp.resume"));
  // Three changed places: a few blocks each, in three ranges.
  EXPECT_LE(r.value, 8 * kBlock);
  EXPECT_GT(r.value, 0);
  EXPECT_EQ(rangedRequests(), 3);
  auto requests = srv.RequestsFor("/r/p.pck");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Header("If-Range"), "") << "no validator is known before the first answer";
  EXPECT_EQ(requests[1].Header("If-Range"), "\"v1\"");
  EXPECT_EQ(requests[2].Header("If-Range"), "\"v1\"");
  // The totals are the bytes that travel; the reuse is said in the message.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().TotalBytes, r.value);
  EXPECT_EQ(reports.front().Message.rfind("reusing ", 0), 0u) << reports.front().Message;
  EXPECT_NE(reports.front().Message.find(" in 3 ranges"), std::string::npos);
  EXPECT_EQ(reports.back().Stage, "verifying");
  EXPECT_EQ(reports.back().BytesDownloaded, r.value);
  EXPECT_DOUBLE_EQ(reports.back().Percent, 100);
}

TEST_F(PackTransfer, AnUntrustworthyServerGetsAPlainFullDownload) {
  TempDir tmp;
  WriteFileOrDie(tmp / "o", rel.oldPack);
  const std::string otherIndex = EncodeBlockIndex(*BuildBlockIndex(tmp / "o"));
  struct Case {
    const char* name;
    std::function<void(Behavior&)> packBehavior;
    int indexStatus = 200;
    std::string indexBody{};    // empty: the right one
    std::string indexDigest{};  // empty: the digest of the served index
  };
  const Case cases[] = {
      {"200 to a range", [](Behavior& b) { b.Ranges = Behavior::Ranges::kIgnore; }},
      {"wrong Content-Range", [](Behavior& b) { b.Ranges = Behavior::Ranges::kWrongContentRange; }},
      {"416", [](Behavior& b) { b.Ranges = Behavior::Ranges::kRefuse; }},
      {"bytes that fail their block check",
       [](Behavior& b) { b.CorruptRangeByte = 30 * kBlock + 100; }},
      {"404 for the index", nullptr, 404},
      {"index with another digest", nullptr, 200, "", Sha256Hex("another index")},
      {"index of another pack", nullptr, 200, otherIndex},
      {"index cut short", nullptr, 200, rel.index.substr(0, rel.index.size() - 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Behavior b;
    b.ETag = "\"v1\"";
    if (c.packBehavior) c.packBehavior(b);
    srv.SetBehavior("/r/p.pck", b);
    const std::string served = c.indexBody.empty() ? rel.index : c.indexBody;
    srv.AddFile("/r/p.pck.idx", served);
    srv.SetBehavior("/r/p.pck.idx", Behavior::Status(c.indexStatus));
    DownloadRequest req = request();
    req.Index.SHA256 = c.indexDigest.empty() ? Sha256Hex(served) : c.indexDigest;
    req.Index.Size = 0;
    const size_t before = srv.RequestsFor("/r/p.pck").size();
    DownloadOutcome r = run(req);
    ASSERT_TRUE(r.ok()) << r.error->Message();
    EXPECT_EQ(ReadFileOrEmpty(dir / "inst/duskharbor.pck.tmp"), rel.newPack)
        << "never a mixed file";
    auto requests = srv.RequestsFor("/r/p.pck");
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests.back().Header("Range"), "") << "the last request is a plain GET";
    EXPECT_GE(r.value, static_cast<int64_t>(rel.newPack.size()));
  }
}

// A fetched block that fails its check ends the ranged transfer at once: the
// pack then comes whole, by one plain GET, and nothing else travels (no
// retry of the bad range, no later range, no second plain stream).
TEST_F(PackTransfer, ABlockThatFailsItsCheckCostsOnePlainDownloadAndNoMore) {
  pack.CorruptRangeByte = 30 * kBlock + 100;  // in the second of the three ranges
  srv.SetBehavior("/r/p.pck", pack);
  DownloadOutcome r = run(request());
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(dir / "inst/duskharbor.pck.tmp"), rel.newPack);
  const auto requests = srv.RequestsFor("/r/p.pck");
  ASSERT_EQ(requests.size(), 3u);
  int64_t rangeBytes[2] = {};
  for (int i = 0; i < 2; ++i) {
    long long first = -1, last = -1;
    ASSERT_EQ(std::sscanf(requests[i].Header("Range").c_str(), "bytes=%lld-%lld", &first, &last), 2)
        << requests[i].Header("Range");
    rangeBytes[i] = last - first + 1;
  }
  EXPECT_EQ(requests[2].Header("Range"), "");
  const int64_t size = static_cast<int64_t>(rel.newPack.size());
  // The first range whole, the second at most up to where it was given up,
  // then the pack once.
  EXPECT_GE(r.value, rangeBytes[0] + size);
  EXPECT_LE(r.value, rangeBytes[0] + rangeBytes[1] + size);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().Stage, "verifying");
  EXPECT_EQ(reports.back().BytesDownloaded, r.value);
}

// Whether to scan the local pack or fetch the rest whole is not left to the
// rate of the small index fetch when the local pack holds most of what is
// still wanted in place: on a link that makes the index look instantaneous,
// a fresh patch and one continued after 45 % fetch the same few blocks. A
// local pack whose blocks all moved is still weighed against that rate.
TEST_F(PackTransfer, ALocalPackHoldingMostBlocksInPlaceIsScannedHoweverFastTheLink) {
  std::string patched = rel.oldPack;  // three blocks rewritten in place
  for (int64_t block : {3, 40, 50})
    patched.replace(block * kBlock + 10, 100, std::string(100, 'z'));
  const std::string moved = PatternedBytes(100, 5) + rel.oldPack;  // every block shifted
  const int64_t size = static_cast<int64_t>(patched.size());
  const int64_t kept = 29 * kBlock;  // about 45 %
  TempDir tmp;
  WriteFileOrDie(tmp / "p", patched);
  const std::string index = EncodeBlockIndex(*BuildBlockIndex(tmp / "p"));
  srv.AddFile("/r/q.pck", patched);
  srv.AddFile("/r/q.pck.idx", index);
  srv.SetBehavior("/r/q.pck", pack);
  struct Case {
    const char* name;
    const std::string& local;
    bool continued;
    int64_t maxFetched;
  } cases[] = {
      {"fresh patch", rel.oldPack, false, 6 * kBlock},
      {"continued patch", rel.oldPack, true, 4 * kBlock},
      {"moved blocks: fetched whole", moved, false, size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(dir / "inst/duskharbor.pck", c.local);
    DownloadRequest req = request();
    req.URL = srv.URL("/r/q.pck");
    req.ExpectedSHA256 = Sha256Hex(patched);
    req.ExpectedSize = size;
    req.Index =
        PackIndexRef{srv.URL("/r/q.pck.idx"), Sha256Hex(index), static_cast<int64_t>(index.size())};
    ::unlink(req.DestPath.c_str());
    RemoveResumeRecord(req.DestPath);
    if (c.continued) {
      WriteFileOrDie(req.DestPath, patched.substr(0, kept));
      ASSERT_TRUE(SaveResumeRecord(req.DestPath, {.URL = req.URL,
                                                  .SHA256 = req.ExpectedSHA256,
                                                  .Size = size,
                                                  .Validator = "\"v1\"",
                                                  .GoodBytes = kept}));
    }
    // A link that seems far faster than the disk: the index takes a
    // millisecond (every reading of the clock moves it by one), and a scan
    // is assumed to read a byte a second until it has measured itself.
    test::TestClock clock(std::chrono::milliseconds(1));
    timings.TimeSource = &clock;
    timings.AssumedScanBytesPerSecond = 1;
    DownloadOutcome r = run(req);
    timings = DownloadTimings{.Retry = timings.Retry};
    ASSERT_TRUE(r.ok()) << r.error->Message();
    EXPECT_EQ(ReadFileOrEmpty(req.DestPath), patched);
    EXPECT_LE(r.value, c.maxFetched);
    if (c.maxFetched == size) {
      EXPECT_EQ(r.value, size);
    }
  }
}

TEST_F(PackTransfer, ResumesWithinARunAndAcrossRuns) {
  // Within a run: a drop is retried at once from where it stopped.
  pack.DropAfterBytes = 300000;
  pack.Drops = 1;
  srv.SetBehavior("/r/p.pck", pack);
  DownloadOutcome r = run(request(false));
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(dir / "inst/duskharbor.pck.tmp"), rel.newPack);
  EXPECT_EQ(r.value, static_cast<int64_t>(rel.newPack.size())) << "no byte travelled twice";
  auto requests = srv.RequestsFor("/r/p.pck");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("Range"), "bytes=300000-" + std::to_string(rel.newPack.size() - 1));
  EXPECT_EQ(requests[1].Header("If-Range"), "\"v1\"");
  bool announced = false;
  for (const auto& p : reports)
    announced = announced || p.Message.rfind("retry 1 of 3 in ", 0) == 0;
  EXPECT_TRUE(announced);

  // Across runs: a run without retries leaves the partial and its record...
  ::unlink((dir / "inst/duskharbor.pck.tmp").c_str());
  pack.Drops = -1;
  srv.SetBehavior("/r/p.pck", pack);
  timings.Retry.Pauses.clear();
  r = run(request(false));
  ASSERT_FALSE(r.ok());
  auto record = LoadResumeRecord(dir / "inst/duskharbor.pck.tmp");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->GoodBytes, 300000);
  EXPECT_EQ(record->Validator, "\"v1\"");
  // ...and the next run continues it, with an index checking the kept blocks.
  pack.DropAfterBytes = -1;
  srv.SetBehavior("/r/p.pck", pack);
  r = run(request(true));
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(dir / "inst/duskharbor.pck.tmp"), rel.newPack);
  EXPECT_LT(r.value, static_cast<int64_t>(rel.newPack.size()) - 300000);
}

TEST_F(PackTransfer, AChangedReleaseNeverSplicesOntoAnOldPartial) {
  timings.Retry.Pauses.clear();
  pack.DropAfterBytes = 200000;
  srv.SetBehavior("/r/p.pck", pack);
  ASSERT_FALSE(run(request(false)).ok());
  ASSERT_TRUE(LoadResumeRecord(dir / "inst/duskharbor.pck.tmp"));

  // A new release at the same URL, named by the manifest: the old partial
  // is dropped and the download starts afresh.
  const std::string newer = PatternedBytes(rel.newPack.size(), 9);
  srv.AddFile("/r/p.pck", newer);
  Behavior v2;
  v2.ETag = "\"v2\"";
  srv.SetBehavior("/r/p.pck", v2);
  DownloadRequest req = request(false);
  req.ExpectedSHA256 = Sha256Hex(newer);
  DownloadOutcome r = run(req);
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(dir / "inst/duskharbor.pck.tmp"), newer);
  EXPECT_EQ(srv.RequestsFor("/r/p.pck").back().Header("Range"), "");

  // The server's file changed but the manifest still names the old one: the
  // If-Range answer is the whole new file, which fails the digest; nothing
  // of the two is mixed and nothing is kept to continue.
  pack.DropAfterBytes = 200000;
  srv.AddFile("/r/p.pck", rel.newPack);
  srv.SetBehavior("/r/p.pck", pack);
  ::unlink((dir / "inst/duskharbor.pck.tmp").c_str());
  ASSERT_FALSE(run(request(false)).ok());
  srv.AddFile("/r/p.pck", newer);
  srv.SetBehavior("/r/p.pck", v2);
  r = run(request(false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message().rfind("SHA-256 mismatch for pck: got " + Sha256Hex(newer), 0), 0u)
      << r.error->Message();
  EXPECT_EQ(srv.RequestsFor("/r/p.pck").back().Header("If-Range"), "\"v1\"");
  EXPECT_FALSE(LoadResumeRecord(dir / "inst/duskharbor.pck.tmp"));
}

TEST_F(PackTransfer, BytesPastTheIndexedPackAreNeverCheckedOrKept) {
  // A pack of whole blocks, nothing of it local, so the index checks a plain
  // stream block by block; the server sends more than the pack after it.
  const std::string whole = PatternedBytes(8 * kBlock, 5);
  TempDir tmp;
  WriteFileOrDie(tmp / "p", whole);
  const std::string index = EncodeBlockIndex(*BuildBlockIndex(tmp / "p"));
  srv.AddFile("/r/w.pck", whole + PatternedBytes(3 * kBlock, 6));
  srv.AddFile("/r/w.pck.idx", index);
  DownloadRequest req = request();
  req.URL = srv.URL("/r/w.pck");
  req.ExpectedSHA256 = Sha256Hex(whole);
  req.ExpectedSize = static_cast<int64_t>(whole.size());
  req.Index =
      PackIndexRef{srv.URL("/r/w.pck.idx"), Sha256Hex(index), static_cast<int64_t>(index.size())};
  DownloadOutcome r = run(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "body of " + req.URL + " is longer than its published size of " +
                                    std::to_string(whole.size()) + " bytes");
  EXPECT_LE(ReadFileOrEmpty(req.DestPath).size(), whole.size());
  EXPECT_FALSE(test::PathExists(req.DestPath + ".resume"));
}

TEST_F(PackTransfer, AResumeRecordNamesTheServersFileBeforeItsBytesLand) {
  // The record on disk while the bytes flow is what a launcher that is
  // killed leaves behind; the run itself ends with a drop.
  timings.Retry.Pauses.clear();
  const std::string dest = dir / "inst/duskharbor.pck.tmp";
  const std::string newer = PatternedBytes(rel.newPack.size(), 9);
  std::string leftBehind;
  auto runKilled = [&](const DownloadRequest& req) {
    leftBehind.clear();
    reports.clear();
    DownloadOutcome r = downloadAndVerifyWithStages(
        Context::Background(), *client, req,
        [&](Progress p) {
          if (leftBehind.empty() && p.Stage == "downloading") {
            leftBehind = ReadFileOrEmpty(ResumeRecordPath(dest));
          }
          reports.push_back(p);
        },
        timings);
    EXPECT_FALSE(r.ok());
    ASSERT_FALSE(leftBehind.empty());
    WriteFileOrDie(ResumeRecordPath(dest), leftBehind);
    auto record = LoadResumeRecord(dest);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->SHA256, Sha256Hex(rel.newPack));
  };

  // A fresh download: the record names the first answer's validator.
  Behavior v1 = pack;
  v1.DropAfterBytes = 200000;
  srv.SetBehavior("/r/p.pck", v1);
  runKilled(request(false));
  EXPECT_EQ(LoadResumeRecord(dest)->Validator, "\"v1\"");

  // The server's file changes under the same manifest: the continuation
  // asks with the recorded validator and gets the whole new file, which
  // fails its digest on its own. The record now names the new file.
  srv.AddFile("/r/p.pck", newer);
  Behavior v2;
  v2.ETag = "\"v2\"";
  v2.DropAfterBytes = 200000;
  srv.SetBehavior("/r/p.pck", v2);
  const size_t before = srv.RequestsFor("/r/p.pck").size();
  runKilled(request(false));
  auto requests = srv.RequestsFor("/r/p.pck");
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().Header("If-Range"), "\"v1\"");
  EXPECT_EQ(LoadResumeRecord(dest)->Validator, "\"v2\"");

  // The server has the published file again: the bytes of the other one
  // are not continued, the whole published file comes in one answer.
  srv.AddFile("/r/p.pck", rel.newPack);
  srv.SetBehavior("/r/p.pck", pack);
  DownloadOutcome r = run(request(false));
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(dest), rel.newPack);
  requests = srv.RequestsFor("/r/p.pck");
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests.back().Header("If-Range"), "\"v2\"");

  // Kept bytes that fail their block check are dropped, and the validator
  // of the file they came from with them: the patch asks without it.
  WriteFileOrDie(dest, PatternedBytes(3 * kBlock, 8));
  ASSERT_TRUE(SaveResumeRecord(dest, ResumeRecord{.URL = srv.URL("/r/p.pck"),
                                                  .SHA256 = Sha256Hex(rel.newPack),
                                                  .Size = static_cast<int64_t>(rel.newPack.size()),
                                                  .Validator = "\"v0\"",
                                                  .GoodBytes = 3 * kBlock}));
  r = run(request(true));
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(dest), rel.newPack);
  EXPECT_LT(r.value, static_cast<int64_t>(rel.newPack.size()));
  requests = srv.RequestsFor("/r/p.pck");
  ASSERT_GT(requests.size(), before + 2);
  EXPECT_EQ(requests[before + 2].Header("If-Range"), "");
  for (size_t i = before + 2; i < requests.size(); ++i) EXPECT_NE(requests[i].Header("Range"), "");
}

TEST_F(PackTransfer, WithoutAValidatorAContinuedPartialIsSettledByTheDigest) {
  // A server that names no validator: a partial is continued on the word of
  // its record, and when the result fails its digest one plain download
  // decides.
  timings.Retry.Pauses.clear();
  const std::string dest = dir / "inst/duskharbor.pck.tmp";
  srv.SetBehavior("/r/p.pck", Behavior::DropAfter(200000));
  ASSERT_FALSE(run(request(false)).ok());
  auto record = LoadResumeRecord(dest);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Validator, "");
  // The kept bytes went bad meanwhile (another file's, or the disk's fault).
  WriteFileOrDie(dest, PatternedBytes(200000, 7));
  srv.SetBehavior("/r/p.pck", Behavior{});
  const size_t before = srv.RequestsFor("/r/p.pck").size();
  DownloadOutcome r = run(request(false));
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(dest), rel.newPack);
  auto requests = srv.RequestsFor("/r/p.pck");
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests[before].Header("Range"),
            "bytes=200000-" + std::to_string(rel.newPack.size() - 1));
  EXPECT_EQ(requests[before].Header("If-Range"), "");
  EXPECT_EQ(requests.back().Header("Range"), "");
  EXPECT_FALSE(LoadResumeRecord(dest));
}

TEST_F(PackTransfer, ACancelInTheMiddleOfAPatchLeavesAFileThatContinues) {
  const std::string dest = dir / "inst/duskharbor.pck.tmp";
  for (bool indexAgain : {true, false}) {
    SCOPED_TRACE(indexAgain ? "continued with the index" : "continued without it");
    // The ranges arrive slowly, so the cancel lands while one is under way
    // however busy the machine is.
    Behavior slow = pack;
    slow.TrickleBytes = 4096;
    slow.TrickleEvery = std::chrono::milliseconds(2);
    srv.SetBehavior("/r/p.pck", slow);
    Context ctx = Context::Background().WithCancel();
    DownloadOutcome r = downloadAndVerifyWithStages(
        ctx, *client, request(),
        [&](Progress p) {
          // The first range has begun: local blocks and ranges are still to come.
          if (p.Stage == "downloading" && p.BytesDownloaded > 0) ctx.Cancel();
        },
        timings);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error->Is(ErrorKind::kCanceled)) << r.error->Message();
    auto record = LoadResumeRecord(dest);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Validator, "\"v1\"");
    const std::string kept = ReadFileOrEmpty(dest);
    EXPECT_GT(kept.size(), 0u);
    EXPECT_EQ(record->GoodBytes, static_cast<int64_t>(kept.size()));
    EXPECT_EQ(kept, rel.newPack.substr(0, kept.size()));
    srv.SetBehavior("/r/p.pck", pack);
    r = run(request(indexAgain));
    ASSERT_TRUE(r.ok()) << r.error->Message();
    EXPECT_EQ(ReadFileOrEmpty(dest), rel.newPack);
    ::unlink(dest.c_str());
  }
}

TEST_F(PackTransfer, RepairsScatteredDamage) {
  // The local pack is the published one with a few damaged places.
  std::string damaged = rel.newPack;
  for (int64_t at : {int64_t{5}, 17 * kBlock + 3, 40 * kBlock + 8000}) damaged[at] ^= 0x11;
  WriteFileOrDie(dir / "inst/duskharbor.pck", damaged);
  DownloadOutcome r = run(request());
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(dir / "inst/duskharbor.pck.tmp"), rel.newPack);
  EXPECT_EQ(r.value, 3 * kBlock);
  EXPECT_EQ(rangedRequests(), 3);
}

}  // namespace
}  // namespace dh
