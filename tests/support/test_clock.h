#pragma once

#include <atomic>
#include <chrono>

#include "base/clock.h"

namespace dh::test {

// A clock that moves only when told: by Advance, and by a fixed step after
// every reading (so that code reading the time in a loop sees it pass
// without any real waiting). Safe to use from several threads.
class TestClock final : public Clock {
 public:
  explicit TestClock(duration stepPerReading = duration::zero()) : step_(stepPerReading.count()) {}

  // The current time; the clock then moves on by the step.
  time_point Now() const override { return at(ticks_.fetch_add(step_)); }
  // The current time, without moving the clock.
  time_point Peek() const { return at(ticks_.load()); }
  void Advance(duration d) { ticks_.fetch_add(d.count()); }

 private:
  static time_point at(duration::rep ticks) { return time_point(duration(ticks)); }

  const duration::rep step_;
  mutable std::atomic<duration::rep> ticks_{0};
};

}  // namespace dh::test
