#include "update/retry_policy.h"

#include <algorithm>
#include <cstdio>

namespace dh {

bool RetriesStatus(long status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

std::string DescribeRetry(const RetryStep& step, const std::string& why) {
  char text[96];
  std::snprintf(text, sizeof text, "retry %zu of %zu in %.1f s after: ", step.Number, step.Of,
                static_cast<double>(step.Pause.count()) / 1000.0);
  return text + why;
}

RetrySchedule::RetrySchedule(const RetryPolicy& policy, const Clock& clock)
    : policy_(policy), clock_(clock) {}

std::optional<RetryStep> RetrySchedule::Next(std::optional<std::chrono::seconds> retryAfter) {
  if (used_ >= policy_.Pauses.size()) return std::nullopt;
  std::chrono::milliseconds pause = policy_.Pauses[used_];
  if (retryAfter) {
    // Compared in seconds first: a server's figure may be far beyond what
    // milliseconds can count.
    const auto cap = policy_.MaxRetryAfter;
    const auto asked = retryAfter->count() > cap.count() / 1000
                           ? cap
                           : std::chrono::duration_cast<std::chrono::milliseconds>(*retryAfter);
    pause = std::max(pause, std::min(asked, cap));
  }
  ++used_;
  return RetryStep{
      .Number = used_, .Of = policy_.Pauses.size(), .Pause = pause, .At = clock_.Now() + pause};
}

Clock::duration RetrySchedule::Left(const RetryStep& step) const {
  return std::max<Clock::duration>(step.At - clock_.Now(), Clock::duration::zero());
}

}  // namespace dh
