/*
 * Checks that the block scan finds pieces of a new pack inside local files, and that the transfer
 * planner turns such findings into copies and ranges to fetch. The scan tests write a pack, index
 * it in 1024-byte blocks, open one or two sources and compare what MatchLocalBlocks reports with
 * the bytes themselves. Expected counts of missing blocks follow from the edits made to the old
 * bytes. The planner test needs no files: it feeds hand-written block locations to PlanTransfer
 * and recomputes the totals from the segments it returns.
 */
#include "update/patch/block_match.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "support/test_util.h"
#include "update/patch/transfer_plan.h"

namespace dh {
namespace {

using test::PatternedBytes;
using test::TempDir;
using test::WriteFileOrDie;

constexpr uint32_t kB = 1024;

// A failed build is recorded as a test failure without ending the test, and the caller goes on
// with an empty index.
BlockIndex indexOf(TempDir& tmp, const std::string& pack) {
  WriteFileOrDie(tmp / "new.pck", pack);
  auto index = BuildBlockIndex(tmp / "new.pck", kB);
  EXPECT_TRUE(index.has_value());
  return index ? *index : BlockIndex{};
}

// Opened local files, kept open for the scan.
struct Sources {
  // Owns the descriptors whose raw numbers are in `list`, so a Sources must outlive the scans that
  // use it. The three vectors grow together: a block's Source number indexes `contents` as well as
  // `list`.
  std::vector<UniqueFd> fds;
  std::vector<LocalSource> list;
  std::vector<std::string> contents;
  void add(TempDir& tmp, const std::string& name, const std::string& bytes) {
    WriteFileOrDie(tmp / name, bytes);
    fds.emplace_back(::open((tmp / name).c_str(), O_RDONLY | O_CLOEXEC));
    list.push_back(LocalSource{tmp / name, fds.back().get(), static_cast<int64_t>(bytes.size())});
    contents.push_back(bytes);
  }
};

// Every block reported found really is at the place named.
void expectSound(const BlockIndex& index, const std::string& pack, const Sources& src,
                 const BlockMatches& m) {
  // Inside a helper a failed ASSERT returns from the helper only. Here that keeps the loop from
  // indexing past the end of Blocks when the sizes differ.
  ASSERT_EQ(static_cast<int64_t>(m.Blocks.size()), index.BlockCount());
  for (int64_t i = 0; i < index.BlockCount(); ++i) {
    const BlockLocation& at = m.Blocks[i];
    // A negative Source means the block was not found, which is no error here; callers bound the
    // number of such blocks themselves.
    if (at.Source < 0) continue;
    // The last block may be shorter than the block size, so its own length is compared, not kB.
    const std::string want = pack.substr(index.BlockOffset(i), index.BlockLength(i));
    EXPECT_EQ(src.contents[at.Source].substr(at.Offset, want.size()), want) << "block " << i;
  }
}

int64_t missingBlocks(const BlockMatches& m) {
  int64_t n = 0;
  // The comparison adds 1 for a block with no source and 0 otherwise.
  for (const auto& b : m.Blocks) n += b.Source < 0;
  return n;
}

TEST(BlockMatch, FindsLocalBytesWhereverTheyMoved) {
  // 65,836 bytes make 65 blocks: 64 full ones and a last one of 300 bytes, so the cases also cover
  // a short tail.
  const std::string base = PatternedBytes(64 * kB + 300, 1);
  const std::string junk = PatternedBytes(5000, 2);
  struct Case {
    const char* name;
    std::string oldPack;
    std::string newPack;
    int64_t maxMissing;  // blocks of the new pack that may have to travel
    int64_t minMissing;
  };
  std::string rewritten = base;
  rewritten.replace(10 * kB + 100, 50, std::string(50, 'x'));  // inside block 10
  rewritten.replace(40 * kB, 10, std::string(10, 'y'));        // block 40
  std::string inserted = base;
  // The junk fills bytes 20,487 to 25,486 of the new pack, which touches blocks 20 to 24. Those 5
  // cannot be found, hence the lower bound of 5; the upper bound of 7 leaves the scan some slack.
  inserted.insert(20 * kB + 7, junk);  // 5000 new bytes in block 20; later blocks shift
  std::string removed = base;
  // Only block 30 spans the seam, so at least 1 block is missing. Later blocks lie 777 bytes
  // further on in the old file than in the new pack.
  removed.erase(30 * kB + 5, 777);
  // For the truncated file, 33 * kB + 5 bytes hold blocks 0 to 32 whole, so 65 - 33 = 32 blocks
  // are missing.
  const Case cases[] = {
      {"identical", base, base, 0, 0},
      {"rewritten in place", base, rewritten, 2, 2},
      {"bytes inserted", base, inserted, 7, 5},
      {"bytes removed", base, removed, 2, 1},
      {"local file truncated", base.substr(0, 33 * kB + 5), base, 32, 31},
      {"local file grown at the end", base + junk, base, 0, 0},
      {"local file grown at the front", junk + base, base, 0, 0},
      {"empty local file", "", base, 65, 65},
      {"nothing in common", PatternedBytes(base.size(), 3), base, 65, 65},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    BlockIndex index = indexOf(tmp, c.newPack);
    Sources src;
    src.add(tmp, "old.pck", c.oldPack);
    auto m = MatchLocalBlocks(Context::Background(), index, src.list);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    expectSound(index, c.newPack, src, *m);
    EXPECT_LE(missingBlocks(*m), c.maxMissing);
    EXPECT_GE(missingBlocks(*m), c.minMissing);
    // Found and missing bytes must add up to the pack. Summing BlockLength rather than counting
    // blocks keeps this exact when the short last block is among the missing.
    EXPECT_EQ(
        m->MatchedBytes +
            [&] {
              int64_t missingBytes = 0;
              for (int64_t i = 0; i < index.BlockCount(); ++i) {
                if (m->Blocks[i].Source < 0) missingBytes += index.BlockLength(i);
              }
              return missingBytes;
            }(),
        index.PackSize);
  }
}

TEST(BlockMatch, UsesSeveralSourcesAndSkipsBlocksInPlace) {
  TempDir tmp;
  const std::string pack = PatternedBytes(16 * kB, 4);
  BlockIndex index = indexOf(tmp, pack);
  Sources src;
  src.add(tmp, "front", pack.substr(0, 6 * kB));
  // Three bytes of padding put these blocks off the block grid, so they are found only by
  // searching at odd offsets. Block 15 is the tenth block here and starts at 3 + 9 * 1024 = 9219.
  src.add(tmp, "back", "pad" + pack.substr(6 * kB));
  auto m = MatchLocalBlocks(Context::Background(), index, src.list);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  expectSound(index, pack, src, *m);
  EXPECT_EQ(missingBlocks(*m), 0);
  EXPECT_EQ(m->Blocks[0].Source, 0);
  EXPECT_EQ(m->Blocks[15].Source, 1);
  EXPECT_EQ(m->Blocks[15].Offset, static_cast<int64_t>(3 + 9 * kB));

  // Blocks before FirstBlock are not looked for at all.
  auto later = MatchLocalBlocks(Context::Background(), index, src.list, {.FirstBlock = 10});
  ASSERT_TRUE(later.has_value());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(later->Blocks[i].Source, -1);
  // Blocks 10 to 15 remain, 6 * 1024 = 6144 bytes; the skipped ones do not count as matched.
  EXPECT_EQ(later->MatchedBytes, static_cast<int64_t>(6 * kB));
}

TEST(BlockMatch, RepeatedBlocksAreAllServedByOneWindow) {
  TempDir tmp;
  const std::string pack = std::string(8 * kB, '\0') + PatternedBytes(2 * kB, 5);
  BlockIndex index = indexOf(tmp, pack);
  Sources src;
  // The only window of 1024 zeros starts at offset 2. The pack's 8 zero blocks must all point to
  // it, which leaves the 2 patterned blocks missing.
  src.add(tmp, "old", "zz" + std::string(kB, '\0') + "zz");
  auto m = MatchLocalBlocks(Context::Background(), index, src.list);
  ASSERT_TRUE(m.has_value());
  expectSound(index, pack, src, *m);
  EXPECT_EQ(missingBlocks(*m), 2);
}

// The pass in place, spread over threads that each read a stretch of the
// source, finds what one thread finds.
TEST(BlockMatch, SeveralThreadsFindWhatOneFinds) {
  TempDir tmp;
  const std::string pack = PatternedBytes(6 * 1024 * kB + 777, 8);
  BlockIndex index = indexOf(tmp, pack);
  std::string old = pack;
  // The second edit starts 3 bytes before the 1 MiB mark and so damages the blocks on both sides
  // of it.
  for (size_t at : {size_t{5}, size_t{1024 * kB - 3}, size_t{2500 * kB}, size_t{5000 * kB}}) {
    old.replace(at, 100, std::string(100, 'x'));  // across stretch boundaries too
  }
  // Seven extra bytes move what follows off the block grid, so blocks after number 3000 cannot be
  // matched in place and need the search at other offsets.
  old.insert(3000 * kB + 1, "shifted");
  Sources src;
  // Dropping the last 3000 bytes also makes the source end in the middle of a block.
  src.add(tmp, "old", old.substr(0, old.size() - 3000));
  auto one = MatchLocalBlocks(Context::Background(), index, src.list, {.Threads = 1});
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  expectSound(index, pack, src, *one);
  for (int threads : {2, 3, 4, 64}) {
    SCOPED_TRACE(threads);
    auto many = MatchLocalBlocks(Context::Background(), index, src.list, {.Threads = threads});
    ASSERT_TRUE(many.has_value()) << many.error().Message();
    // Compares the locations, not just their number, so the soundness check made on the
    // single-threaded result covers these results too.
    EXPECT_TRUE(many->Blocks == one->Blocks);
    EXPECT_EQ(many->MatchedBytes, one->MatchedBytes);
    EXPECT_EQ(many->BytesRead, one->BytesRead);
  }
  // Told to stop, every thread stops.
  auto stopped = MatchLocalBlocks(Context::Background(), index, src.list,
                                  {.KeepGoing = [](int64_t read) { return read < 2 * 1024 * kB; }});
  // The callback refuses once the count it is given reaches 2 MiB, well before the end of a source
  // of about 6 MiB.
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "block scan stopped");
}

TEST(BlockMatch, StopsWhenTold) {
  TempDir tmp;
  const std::string pack = PatternedBytes(64 * kB, 6);
  BlockIndex index = indexOf(tmp, pack);
  Sources src;
  src.add(tmp, "old", PatternedBytes(64 * kB, 7));
  auto m = MatchLocalBlocks(Context::Background(), index, src.list,
                            {.KeepGoing = [](int64_t) { return false; }});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "block scan stopped");

  // Cancelling the context must end the scan too, with no callback given.
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_FALSE(MatchLocalBlocks(ctx, index, src.list).has_value());
}

// An index whose blocks all share the weak sum of a block of zeros but whose
// strong hashes match nothing (a publisher's faulty tool; its digest is in
// the manifest all the same), over a source of zeros: every position of the
// search is a candidate, and the scan still asks whether to go on while it
// hashes them, not only when it reads.
TEST(BlockMatch, ASearchThatOnlyHashesStillAsksWhetherToGoOn) {
  const std::string zeros(kB, '\0');
  BlockIndex index;
  index.BlockSize = kB;
  // 4096 blocks of 1024 bytes, 4 MiB, matching the number of sums pushed below. The index is
  // filled in by hand because one built from a real file would have strong hashes that fit its
  // blocks.
  index.PackSize = 4096 * int64_t{kB};
  for (int64_t i = 0; i < 4096; ++i) {
    index.Weak.push_back(WeakChecksum(zeros.data(), zeros.size()));
    // The odd multiplier gives each block a different value.
    index.Strong.push_back(0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1));
  }
  TempDir tmp;
  Sources src;
  src.add(tmp, "old", std::string(3 * 1024 * kB, '\0'));
  // No byte count can be -1, so the first call is not taken for a repeated one.
  int64_t last = -1;
  bool askedWithoutReading = false;
  auto m = MatchLocalBlocks(Context::Background(), index, src.list,
                            {.KeepGoing =
                                 [&](int64_t read) {
                                   // The same count twice running means nothing was read between
                                   // the two calls. The callback then refuses, which ends the scan
                                   // with the flag still set. A single thread keeps the calls in
                                   // sequence and these captured variables free of races.
                                   askedWithoutReading = read == last;
                                   last = read;
                                   return !askedWithoutReading;
                                 },
                             .Threads = 1});
  EXPECT_TRUE(askedWithoutReading);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "block scan stopped");
}

TEST(TransferPlan, CoalescesNearbyRangesAndJoinsLocalRuns) {
  BlockIndex index;
  index.BlockSize = kB;
  // The last block is 24 bytes short, 1000 bytes, so a plan that counted whole blocks would run
  // past the end of the pack.
  index.PackSize = 10 * kB - 24;
  // The sums stay at their defaults: the expected plans follow from the block locations and sizes
  // alone.
  index.Weak.resize(10);
  index.Strong.resize(10);
  using K = TransferSegment::Kind;
  auto local = [](int64_t off) { return BlockLocation{0, off}; };
  const BlockLocation none{};
  struct Case {
    const char* name;
    std::vector<BlockLocation> blocks;
    int64_t firstBlock;
    int64_t gap;
    std::vector<TransferSegment> want;
  };
  // Expected segments read as kind, offset in the pack, length, source and offset in that source:
  // {kLocal, 0, 2 * b, 0, 5} copies the first 2048 bytes from byte 5 of source 0.
  const int64_t b = kB;
  // With a gap of 2 * b, local block 3 lies between holes at block 2 and blocks 4 to 5 and is
  // fetched along with them, as one range of 4 * b. The local run of blocks 6 to 8 is longer than
  // the gap and stays a copy.
  const Case cases[] = {
      {"all local in order",
       {local(0), local(b), local(2 * b), local(3 * b), local(4 * b), local(5 * b), local(6 * b),
        local(7 * b), local(8 * b), local(9 * b)},
       0,
       0,
       {{K::kLocal, 0, 10 * b - 24, 0, 0}}},
      {"nothing local: one range to the end",
       std::vector<BlockLocation>(10, none),
       0,
       0,
       {{K::kRemote, 0, 10 * b - 24}}},
      {"shifted local run stays one copy; a gap of one block is fetched with its neighbours",
       {local(5), local(b + 5), none, local(3 * b), none, none, local(6 * b), local(7 * b),
        local(8 * b), none},
       0,
       2 * b,
       {{K::kLocal, 0, 2 * b, 0, 5},
        {K::kRemote, 2 * b, 4 * b},
        {K::kLocal, 6 * b, 3 * b, 0, 6 * b},
        {K::kRemote, 9 * b, b - 24}}},
      {"without coalescing every hole is its own range",
       {local(5), local(b + 5), none, local(3 * b), none, none, local(6 * b), local(7 * b),
        local(8 * b), none},
       0,
       0,
       {{K::kLocal, 0, 2 * b, 0, 5},
        {K::kRemote, 2 * b, b},
        {K::kLocal, 3 * b, b, 0, 3 * b},
        {K::kRemote, 4 * b, 2 * b},
        {K::kLocal, 6 * b, 3 * b, 0, 6 * b},
        {K::kRemote, 9 * b, b - 24}}},
      {"local blocks out of order are separate copies",
       {local(b), local(0), none, none, none, none, none, none, none, none},
       0,
       0,
       {{K::kLocal, 0, b, 0, b}, {K::kLocal, b, b, 0, 0}, {K::kRemote, 2 * b, 8 * b - 24}}},
      {"a kept prefix is left out",
       {none, none, none, none, none, none, none, local(7 * b), local(8 * b), local(9 * b)},
       7,
       0,
       {{K::kLocal, 7 * b, 3 * b - 24, 0, 7 * b}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferPlan plan = PlanTransfer(index, c.blocks, c.firstBlock, {.CoalesceGap = c.gap});
    EXPECT_EQ(plan.Segments, c.want);
    EXPECT_EQ(plan.From, c.firstBlock * b);
    // Starting `end` at the plan's first byte makes the loop catch holes and overlaps: each
    // segment must begin where the one before it stopped.
    int64_t remote = 0, localBytes = 0, ranges = 0, end = plan.From;
    for (const auto& s : plan.Segments) {
      EXPECT_EQ(s.Offset, end) << "segments cover the pack in order";
      end += s.Length;
      if (s.What == K::kRemote) {
        remote += s.Length;
        ++ranges;
      } else {
        localBytes += s.Length;
      }
    }
    EXPECT_EQ(end, index.PackSize);
    EXPECT_EQ(plan.RemoteBytes, remote);
    EXPECT_EQ(plan.LocalBytes, localBytes);
    EXPECT_EQ(plan.Ranges, ranges);
  }
  // The second argument is the pack's size, not a length: from byte 100 of 1000, 900 bytes remain.
  EXPECT_EQ(WholeTransfer(100, 1000).Segments,
            (std::vector<TransferSegment>{{K::kRemote, 100, 900}}));
  // With the whole pack already there, the plan holds no segment at all rather than one of length
  // zero.
  EXPECT_TRUE(WholeTransfer(1000, 1000).Segments.empty());
}

}  // namespace
}  // namespace dh
