#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace dh {

// One budget of bytes per second shared by every transfer that consults it:
// a token bucket whose rate may change at any moment, from any thread. The
// HTTP client takes each piece of a body from it before handing the piece
// on, so several transfers at once (or several connections of one) share the
// limit as their total.
//
// A piece is let through while the budget is not in debt and then charged in
// full, so the budget may go into debt by one piece; the next piece waits
// until the debt is paid. Unused budget is kept only up to kBurst seconds'
// worth, so a transfer that starts or goes on after a quiet spell does not
// burst past the limit.
class RateLimiter {
 public:
  // The clock the budget is refilled on; nullptr: SteadyClock(). It must
  // outlive the limiter.
  explicit RateLimiter(const Clock* clock = nullptr);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Bytes per second; 0 or below: no limit. Waiting takers see the new rate
  // within one wait slice.
  void SetRate(int64_t bytesPerSecond) DH_EXCLUDES(mu_);
  int64_t Rate() const DH_EXCLUDES(mu_);
  // Whether there is no limit at this moment, without taking the lock: a
  // taker may skip the limiter while this holds, and looks again for its
  // next piece.
  bool Unlimited() const { return rate_.load(std::memory_order_relaxed) <= 0; }

  // Charges n bytes when the budget allows it now and returns zero; otherwise
  // charges nothing and returns how long to wait before asking again.
  std::chrono::nanoseconds TryTake(size_t n) DH_EXCLUDES(mu_);

  // Charges n bytes, waiting (in slices of at most kWaitSlice, real time)
  // while the budget is in debt. Fails with the context's error when it
  // ends the wait.
  Result<void> Take(const Context& ctx, size_t n);

  // The longest single wait of Take before it looks at the rate again.
  static constexpr std::chrono::milliseconds kWaitSlice{50};
  // Unused budget kept for later, in seconds of the rate.
  static constexpr double kBurst = 0.02;

 private:
  // Adds what `rate` has earned since the last refill, up to the burst.
  void refill(Clock::time_point now, int64_t rate) DH_REQUIRES(mu_);

  const Clock& clock_;
  mutable Mutex mu_;
  // Written only under mu_ (with the budget it goes with); read anywhere.
  std::atomic<int64_t> rate_{0};
  double tokens_ DH_GUARDED_BY(mu_) = 0;  // may be negative: debt
  Clock::time_point refilled_ DH_GUARDED_BY(mu_){};
};

}  // namespace dh
