/*
 * Cuts a span of bytes into ranges and hands them out, returned pieces first and then new ones
 * from next_, which only moves forward.
 */
#include "update/fetch/range_scheduler.h"

#include <algorithm>

namespace dh {

RangeScheduler::RangeScheduler(int64_t start, int64_t end, int64_t chunk, int64_t align,
                               int64_t window)
    : next_(start),
      end_(end),
      chunk_(std::max<int64_t>(chunk, 1)),
      align_(std::max<int64_t>(align, 1)),
      window_(std::max<int64_t>(window, 1)) {}

std::optional<ByteRange> RangeScheduler::Take(int64_t written) {
  // Returned pieces skip the window test: the written end cannot pass such a gap until it is
  // filled.
  if (!returned_.empty()) {
    ByteRange r = returned_.front();
    returned_.erase(returned_.begin());
    return r;
  }
  if (next_ >= end_ || next_ - written >= window_) return std::nullopt;
  // The range ends on a multiple of align (of the artifact's offsets), or
  // at the end.
  int64_t stop = next_ + chunk_;
  stop -= stop % align_;
  // Rounding down can leave nothing when align exceeds chunk. With next_ 8, chunk 3 and align 8,
  // stop falls from 11 to 8 and is then raised to 16.
  if (stop <= next_) stop = next_ - next_ % align_ + align_;
  stop = std::min(stop, end_);
  ByteRange r{next_, stop};
  next_ = stop;
  return r;
}

void RangeScheduler::GiveBack(ByteRange rest) {
  if (rest.Length() <= 0) return;
  auto at =
      std::lower_bound(returned_.begin(), returned_.end(), rest,
                       [](const ByteRange& a, const ByteRange& b) { return a.Start < b.Start; });
  returned_.insert(at, rest);
}

int64_t RangeBytes(int connections, int64_t align, int64_t window) {
  constexpr int64_t kMin = 1 << 20;
  constexpr int64_t kMax = 8 << 20;
  align = std::max<int64_t>(align, 1);
  int64_t bytes = std::clamp<int64_t>(window / (2 * std::max(connections, 1)), kMin, kMax);
  bytes -= bytes % align;
  // Rounding down gives 0 when align is above the clamped size, so one whole align is used, even
  // beyond kMax.
  return std::max(bytes, align);
}

}  // namespace dh
