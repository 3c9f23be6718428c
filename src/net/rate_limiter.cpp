#include "net/rate_limiter.h"

#include <algorithm>

namespace dh {

RateLimiter::RateLimiter(const Clock* clock) : clock_(clock != nullptr ? *clock : SteadyClock()) {}

void RateLimiter::SetRate(int64_t bytesPerSecond) {
  const Clock::time_point now = clock_.Now();
  MutexLock lock(mu_);
  if (bytesPerSecond < 0) bytesPerSecond = 0;
  const int64_t before = rate_.load(std::memory_order_relaxed);
  if (before > 0) refill(now, before);
  if (before == 0) {
    // A budget begins empty: the first piece goes at once, the next waits.
    tokens_ = 0;
  }
  rate_.store(bytesPerSecond, std::memory_order_relaxed);
  refilled_ = now;
  tokens_ = std::min(tokens_, static_cast<double>(bytesPerSecond) * kBurst);
}

int64_t RateLimiter::Rate() const {
  MutexLock lock(mu_);
  return rate_.load(std::memory_order_relaxed);
}

void RateLimiter::refill(Clock::time_point now, int64_t rate) {
  if (now > refilled_) {
    const double seconds = SecondsBetween(refilled_, now);
    tokens_ =
        std::min(tokens_ + seconds * static_cast<double>(rate), static_cast<double>(rate) * kBurst);
    refilled_ = now;
  }
}

std::chrono::nanoseconds RateLimiter::TryTake(size_t n) {
  // With no limit nothing is charged, so neither the clock nor the lock is
  // needed.
  if (Unlimited()) return std::chrono::nanoseconds::zero();
  const Clock::time_point now = clock_.Now();
  MutexLock lock(mu_);
  // The limit may have been lifted since the look above.
  const int64_t rate = rate_.load(std::memory_order_relaxed);
  if (rate <= 0) return std::chrono::nanoseconds::zero();
  refill(now, rate);
  if (tokens_ >= 0) {
    tokens_ -= static_cast<double>(n);
    return std::chrono::nanoseconds::zero();
  }
  const double seconds = -tokens_ / static_cast<double>(rate);
  // At least a nanosecond: zero means "taken".
  return std::max(std::chrono::nanoseconds(1),
                  std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9) + 1));
}

Result<void> RateLimiter::Take(const Context& ctx, size_t n) {
  for (;;) {
    const std::chrono::nanoseconds wait = TryTake(n);
    if (wait == std::chrono::nanoseconds::zero()) return Ok();
    if (ctx.WaitFor(std::min<std::chrono::nanoseconds>(wait, kWaitSlice))) {
      return Fail(ctx.Err().value_or(CanceledError()));
    }
  }
}

}  // namespace dh
