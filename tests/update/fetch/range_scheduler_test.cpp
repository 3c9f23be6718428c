/*
 * Drives the scheduler that cuts a download into half-open byte ranges, and the function that
 * picks how long those ranges are. The scheduler hands out one range per Take, given how much has
 * been written so far, and returns nothing when the window is full or no bytes remain. Ranges
 * passed to GiveBack re-enter the same queue and go out before new ones are cut.
 */
#include "update/fetch/range_scheduler.h"

#include <gtest/gtest.h>

#include <vector>

namespace dh {
namespace {

constexpr int64_t kMiB = 1 << 20;

// Written stays fixed for the whole loop, so it ends either because the window is full or because
// nothing is left; the caller tells these apart with Empty.
std::vector<ByteRange> takeAll(RangeScheduler& s, int64_t written) {
  std::vector<ByteRange> out;
  while (auto r = s.Take(written)) out.push_back(*r);
  return out;
}

// A range may go out while its start is below written + window, even if its end is not. With a
// window of 25 and nothing written, 20 is let out and runs to 30, but 30 is held. With 50 written
// the limit is 75, so the last start is 70.
TEST(RangeScheduler, CutsOnBlockBoundariesWithinTheWindow) {
  struct Case {
    const char* name;
    int64_t start, end, chunk, align, window, written;
    std::vector<ByteRange> want;
  };
  const Case cases[] = {
      {"whole chunks and a short last one", 0, 10, 4, 1, 100, 0, {{0, 4}, {4, 8}, {8, 10}}},
      {"a start inside a block ends the first range on a boundary",
       3,
       12,
       4,
       4,
       100,
       0,
       {{3, 4}, {4, 8}, {8, 12}}},
      {"a chunk below the block size takes a whole block",
       0,
       20,
       3,
       8,
       100,
       0,
       {{0, 8}, {8, 16}, {16, 20}}},
      {"a chunk that is no multiple of the block is cut down",
       0,
       24,
       10,
       4,
       100,
       0,
       {{0, 8}, {8, 16}, {16, 24}}},
      {"the window stops what starts too far ahead",
       0,
       100,
       10,
       1,
       25,
       0,
       {{0, 10}, {10, 20}, {20, 30}}},
      {"more written opens the window further",
       0,
       100,
       10,
       1,
       25,
       50,
       {{0, 10}, {10, 20}, {20, 30}, {30, 40}, {40, 50}, {50, 60}, {60, 70}, {70, 80}}},
      {"nothing to fetch", 7, 7, 4, 1, 100, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeScheduler s(c.start, c.end, c.chunk, c.align, c.window);
    EXPECT_EQ(takeAll(s, c.written), c.want);
  }
}

TEST(RangeScheduler, TheRestOfAFailedRangeGoesOutFirst) {
  RangeScheduler s(0, 40, 10, 1, 15);
  ASSERT_EQ(s.Take(0), (ByteRange{0, 10}));
  ASSERT_EQ(s.Take(0), (ByteRange{10, 20}));
  EXPECT_EQ(s.Take(0), std::nullopt) << "the window is full";
  // Given back in descending order, so the ascending order of the next two takes has to come from
  // the scheduler.
  s.GiveBack({14, 20});
  s.GiveBack({3, 10});
  s.GiveBack({5, 5});  // nothing left of it
  // Given back ranges go out whatever the window, earliest first.
  EXPECT_EQ(s.Take(0), (ByteRange{3, 10}));
  EXPECT_EQ(s.Take(0), (ByteRange{14, 20}));
  // The bytes from 20 to 40 have not been cut yet, though the window blocks them at 0 written.
  EXPECT_FALSE(s.Empty());
  EXPECT_EQ(takeAll(s, 40), (std::vector<ByteRange>{{20, 30}, {30, 40}}));
  EXPECT_TRUE(s.Empty());
}

// The wanted sizes fit the window split over twice the connections: 32 / (2 * 4) = 4 MiB, and 1
// MiB for 16. One connection gets 8 MiB, not 16. A 3 MiB block cuts 4 down to 3, and a 16 MiB
// block is still taken whole.
TEST(RangeBytes, AFewMebibytesAndWholeBlocks) {
  struct Case {
    int connections;
    int64_t align, window, want;
  };
  const Case cases[] = {
      {4, 1, 32 * kMiB, 4 * kMiB},          {16, 1, 32 * kMiB, 1 * kMiB},
      {1, 1, 32 * kMiB, 8 * kMiB},          {4, 3 * kMiB, 32 * kMiB, 3 * kMiB},
      {4, 16 * kMiB, 32 * kMiB, 16 * kMiB}, {4, 65536, 32 * kMiB, 4 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connections);
    EXPECT_EQ(RangeBytes(c.connections, c.align, c.window), c.want);
  }
}

}  // namespace
}  // namespace dh
