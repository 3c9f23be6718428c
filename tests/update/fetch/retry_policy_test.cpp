/*
 * Checks how long a download waits between attempts and which HTTP statuses earn another attempt.
 * A schedule is built from a policy and a clock; each failure calls Next, which uses up one of the
 * policy's pauses and returns a step, or nothing once they are spent. Left then tells how much of
 * that step's wait remains on the same clock. The clock is a test one moved by hand, so no test
 * really sleeps.
 */
#include "update/fetch/retry_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "support/test_clock.h"

namespace dh {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The pauses a schedule grants for a run of failures, each with the server's
// Retry-After of that failure (nullopt: none); 0 ms marks "no retry left".
std::vector<milliseconds> pausesFor(const RetryPolicy& policy,
                                    const std::vector<std::optional<seconds>>& retryAfters) {
  test::TestClock clock;
  RetrySchedule schedule(policy, clock);
  std::vector<milliseconds> out;
  for (const auto& asked : retryAfters) {
    auto step = schedule.Next(asked);
    out.push_back(step ? step->Pause : 0ms);
  }
  return out;
}

// The expected pause is the longer of the policy's own and the server's Retry-After, the latter
// cut to the cap first. So 3 s beats the second pause of 2 s, and the third is still 4 s: a long
// wait does not shift the later ones. The largest count of seconds is there because turning it
// into milliseconds before capping would overflow.
TEST(RetrySchedule, PausesFollowThePolicyAndTheServersLongerRetryAfter) {
  const RetryPolicy policy;  // the launcher's: 1, 2 and 4 s, Retry-After up to 60 s
  const std::optional<seconds> none;
  struct Case {
    const char* name;
    std::vector<std::optional<seconds>> retryAfters;
    std::vector<milliseconds> want;
  } cases[] = {
      {"each retry its own pause, then none", {none, none, none, none}, {1s, 2s, 4s, 0ms}},
      {"a longer Retry-After is waited instead", {none, 3s, none}, {1s, 3s, 4s}},
      {"a shorter Retry-After never shortens the pause", {0s, 1s, 2s}, {1s, 2s, 4s}},
      {"Retry-After is capped", {61s, 600s, seconds(9223372036854775807)}, {60s, 60s, 60s}},
      {"exactly the cap", {60s}, {60s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pausesFor(policy, c.retryAfters), c.want);
  }

  // Another policy's pauses and cap, and one without retries.
  EXPECT_EQ(pausesFor({.Pauses = {5ms, 7ms}, .MaxRetryAfter = 2500ms}, {none, 9s, none}),
            (std::vector<milliseconds>{5ms, 2500ms, 0ms}));
  EXPECT_EQ(pausesFor({.Pauses = {}}, {none}), std::vector<milliseconds>{0ms});
}

TEST(RetrySchedule, StepsAreNumberedAndTheirWaitRunsFromTheFailure) {
  test::TestClock clock;
  const RetryPolicy policy;
  RetrySchedule schedule(policy, clock);
  // Time passes before the first failure to show that the wait is counted from Next, not from when
  // the schedule was built.
  clock.Advance(10s);
  const auto first = schedule.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Number, 1u);
  EXPECT_EQ(first->Of, 3u);
  EXPECT_EQ(first->At, clock.Peek() + 1s);
  EXPECT_EQ(schedule.Left(*first), 1s);
  // Time spent after the failure (keeping what arrived) counts against it.
  clock.Advance(400ms);
  EXPECT_EQ(schedule.Left(*first), 600ms);
  clock.Advance(5s);
  // 5.4 s have gone by on a 1 s wait, and the rest stops at zero instead of turning negative.
  EXPECT_EQ(schedule.Left(*first), Clock::duration::zero());

  const auto second = schedule.Next(seconds(30));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Number, 2u);
  EXPECT_EQ(schedule.Left(*second), 30s);
  EXPECT_EQ(schedule.Used(), 2u);
  EXPECT_EQ(DescribeRetry(*second, "HTTP 503 Service Unavailable for http://h/p"),
            "retry 2 of 3 in 30.0 s after: HTTP 503 Service Unavailable for http://h/p");
  // The text is built from Pause, with tenths of a second kept, so a step without a set At can be
  // described too.
  EXPECT_EQ(DescribeRetry({.Number = 1, .Of = 3, .Pause = 1500ms}, "x"),
            "retry 1 of 3 in 1.5 s after: x");
}

// The rows sit on the edges: 499 and 600 enclose the 5xx range, and 428 and 430 enclose 429. Among
// the 4xx rows just 408 and 429 are retried.
TEST(RetriesStatus, PassingServerFailuresOnly) {
  struct Case {
    long status;
    bool retried;
  } cases[] = {
      {408, true},  {429, true},  {500, true},  {502, true},  {503, true},
      {504, true},  {599, true},  {200, false}, {206, false}, {304, false},
      {400, false}, {401, false}, {403, false}, {404, false}, {410, false},
      {416, false}, {428, false}, {430, false}, {499, false}, {600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(RetriesStatus(c.status), c.retried);
  }
}

}  // namespace
}  // namespace dh
