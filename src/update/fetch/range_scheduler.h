#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace dh {

// Bytes [Start, End) of an artifact.
struct ByteRange {
  int64_t Start = 0;
  int64_t End = 0;

  int64_t Length() const { return End - Start; }
  bool operator==(const ByteRange&) const = default;
};

// Hands out the bytes [start, end) of an artifact to parallel connections
// as ranges, in file order: each of at most `chunk` bytes, with boundaries on
// multiples of `align` (an artifact's block size, so that every block
// travels whole within one range and is checked as it arrives). A range is
// handed out only while it starts less than `window` bytes past the end of
// what is written, so that the bytes that arrive ahead of the written end and
// wait in memory stay bounded. A range that was not fetched to its end comes
// back (its rest) and goes out again before any new one.
//
// Connections that finish sooner ask again sooner: a faster source takes
// more ranges. Not thread-safe: its owner serialises the calls.
class RangeScheduler {
 public:
  RangeScheduler(int64_t start, int64_t end, int64_t chunk, int64_t align, int64_t window);

  // The next range, or nullopt when none is left or the next one would
  // start too far past `written` (ask again once more is written).
  std::optional<ByteRange> Take(int64_t written);
  // The part of a range handed out that still has to be fetched.
  void GiveBack(ByteRange rest);
  // Nothing is left to hand out (ranges handed out may still be in flight).
  bool Empty() const { return returned_.empty() && next_ >= end_; }

 private:
  int64_t next_;
  const int64_t end_;
  const int64_t chunk_;
  const int64_t align_;
  const int64_t window_;
  std::vector<ByteRange> returned_;  // sorted by Start
};

// The size of the ranges for `connections` connections: about `window`
// shared between twice as many ranges, from 1 MiB to 8 MiB, a multiple of
// `align` (at least one `align`).
int64_t RangeBytes(int connections, int64_t align, int64_t window);

}  // namespace dh
