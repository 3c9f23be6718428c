#pragma once

#include <cstdint>
#include <limits>

namespace dh {

// a + b clamped to the range of int64_t instead of overflowing. Sizes come
// from manifests and response headers and may be anything up to 2^63 - 1;
// their sums must stay defined.
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace dh
