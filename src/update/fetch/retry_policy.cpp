#include "update/fetch/retry_policy.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/text.h"

namespace dh {

bool RetriesManifestFailure(const Error& e, bool canceled) {
  return RetriesTransferFailure(canceled) && !e.Is(ErrorKind::kUnreachable);
}

bool RetriesStatus(long status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

std::optional<std::chrono::seconds> RetryAfterSeconds(std::string_view header) {
  const std::string text = TrimSpace(header);
  int64_t s = 0;
  if (text.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), s);
  if (ec != std::errc() || ptr != text.data() + text.size() || s < 0) return std::nullopt;
  return std::chrono::seconds(s);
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

bool AwaitRetry(const Context& ctx, const RetrySchedule& schedule, const RetryStep& step,
                const std::string& why, const std::function<void(const std::string&)>& announce) {
  if (announce) announce(DescribeRetry(step, why));
  return !ctx.WaitFor(schedule.Left(step));
}

}  // namespace dh
