#pragma once

#include <chrono>

namespace dh {

// A source of monotonic time. Code that measures intervals (progress reports,
// speeds, idle limits) reads the time through one of these, so that tests can
// pass a clock they advance themselves.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // Never goes backwards. Safe to call from any thread.
  virtual time_point Now() const = 0;
};

// The process's monotonic clock (std::chrono::steady_clock). Lives for the
// whole process.
const Clock& SteadyClock();

// The time from start to end in seconds (negative when end comes first).
inline double SecondsBetween(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace dh
