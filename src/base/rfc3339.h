#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace dh {

// A point in time read from an RFC 3339 text: whole seconds since
// 1970-01-01T00:00:00Z and the nanoseconds past them. Ordered by time, so two
// texts with different offsets for the same moment compare equal.
struct Instant {
  int64_t Seconds = 0;
  int32_t Nanos = 0;  // 0 to 999999999
  auto operator<=>(const Instant&) const = default;
};

// Reads the "date-time" form of RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional
// fraction of one or more digits, and "Z" or an offset "+HH:MM" / "-HH:MM".
// "T" and "Z" may be lower case. The date must exist (leap years counted);
// a second of 60 (a leap second) reads as the first second of the next
// minute. Digits past nanoseconds are dropped. Nothing may surround the text.
Result<Instant> ParseRFC3339(std::string_view text);

// The instant of a clock reading: its seconds rounded down (so a time before
// 1970 has a negative second and non-negative nanoseconds past it).
Instant InstantOf(std::chrono::system_clock::time_point t);

}  // namespace dh
