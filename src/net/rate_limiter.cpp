#include "net/rate_limiter.h"

#include <algorithm>

namespace dh {

RateLimiter::RateLimiter(const Clock* clock) : clock_(clock != nullptr ? *clock : SteadyClock()) {}

void RateLimiter::SetRate(int64_t bytesPerSecond) {
  const Clock::time_point now = clock_.Now();
  MutexLock lock(mu_);
  if (bytesPerSecond < 0) bytesPerSecond = 0;
  if (rate_ > 0) refill(now);
  if (rate_ == 0) {
    // A budget begins empty: the first piece goes at once, the next waits.
    tokens_ = 0;
  }
  rate_ = bytesPerSecond;
  refilled_ = now;
  tokens_ = std::min(tokens_, static_cast<double>(rate_) * kBurst);
}

int64_t RateLimiter::Rate() const {
  MutexLock lock(mu_);
  return rate_;
}

void RateLimiter::refill(Clock::time_point now) {
  if (now > refilled_) {
    const double seconds = SecondsBetween(refilled_, now);
    tokens_ = std::min(tokens_ + seconds * static_cast<double>(rate_),
                       static_cast<double>(rate_) * kBurst);
    refilled_ = now;
  }
}

std::chrono::nanoseconds RateLimiter::TryTake(size_t n) {
  const Clock::time_point now = clock_.Now();
  MutexLock lock(mu_);
  if (rate_ <= 0) return std::chrono::nanoseconds::zero();
  refill(now);
  if (tokens_ >= 0) {
    tokens_ -= static_cast<double>(n);
    return std::chrono::nanoseconds::zero();
  }
  const double seconds = -tokens_ / static_cast<double>(rate_);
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
