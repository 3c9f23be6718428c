#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace dh {

// What a transfer retries, how often and after what pause, and how a retry is
// announced: the one policy of the downloads and of the manifest fetch. The
// defaults are the launcher's; tests pass shorter pauses.
struct RetryPolicy {
  // One retry per entry, in order, each after its pause.
  std::vector<std::chrono::milliseconds> Pauses{std::chrono::milliseconds(1000),
                                                std::chrono::milliseconds(2000),
                                                std::chrono::milliseconds(4000)};
  // A server's Retry-After that is longer than the pause is waited instead,
  // up to this; a shorter one never shortens the pause.
  std::chrono::milliseconds MaxRetryAfter{60000};
};

// Whether an answer with this HTTP status is a passing server failure worth
// another try: 408, 429 and every 5xx. Failed transfers (a drop, a stall, a
// server too slow to count as sending) are retried as well; any other status
// is final.
bool RetriesStatus(long status);

// Whether a request that failed before its answer was whole (no answer at
// all, a drop, a stall, a server too slow to count as sending) is worth
// another try: always, unless it was called off.
inline bool RetriesTransferFailure(bool canceled) { return !canceled; }

// The same for the manifest's request, except that a host that could not be
// reached at all (its name did not resolve, the connection was refused) is
// final at once: the check is the launcher's first word, and a player without
// a network is told so now, the installed game still playable, rather than
// after the pauses. A download, which the player started, waits them out.
bool RetriesManifestFailure(const Error& e, bool canceled);

// A Retry-After header's delay, when it gives one in seconds (an HTTP date
// is not taken).
std::optional<std::chrono::seconds> RetryAfterSeconds(std::string_view header);

// One retry a schedule granted.
struct RetryStep {
  size_t Number = 0;  // 1 for the first retry
  size_t Of = 0;      // the retries the policy allows in all
  std::chrono::milliseconds Pause{0};
  Clock::time_point At{};  // when it may go: the failure's time plus Pause

  bool operator==(const RetryStep&) const = default;
};

// The announcement of a retry, as the headless lines, the page and the log
// show it: "retry 2 of 3 in 4.0 s after: <why>".
std::string DescribeRetry(const RetryStep& step, const std::string& why);

// The retries of one transfer: each failure handed to Next earns the next
// pause of the policy until they are used up. Times are read from clock,
// which must outlive the schedule.
class RetrySchedule {
 public:
  RetrySchedule(const RetryPolicy& policy, const Clock& clock);

  // The retry that a failure happening now earns, or nullopt when every retry
  // is used up. retryAfter: the server's Retry-After in seconds, when it
  // sent one (any size; capped by the policy).
  std::optional<RetryStep> Next(std::optional<std::chrono::seconds> retryAfter = std::nullopt);
  // What is left of step's pause now; zero once its time has come.
  Clock::duration Left(const RetryStep& step) const;
  size_t Used() const { return used_; }

 private:
  const RetryPolicy& policy_;
  const Clock& clock_;
  size_t used_ = 0;
};

// Announces step ("retry 1 of 3 in 1.0 s after: <why>", DescribeRetry) and
// waits what is left of its pause under ctx. False when ctx ended the wait
// (at once on cancellation).
bool AwaitRetry(const Context& ctx, const RetrySchedule& schedule, const RetryStep& step,
                const std::string& why, const std::function<void(const std::string&)>& announce);

}  // namespace dh
