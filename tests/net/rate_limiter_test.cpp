#include "net/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/test_clock.h"

namespace dh {
namespace {

using namespace std::chrono_literals;

// Feeds the limiter pieces for `span` of the test clock, taking a piece
// whenever the limiter allows it and otherwise moving the clock by the wait
// it asks for, and returns the bytes let through.
int64_t bytesLetThrough(RateLimiter& limiter, test::TestClock& clock, std::chrono::nanoseconds span,
                        size_t piece) {
  const auto end = clock.Peek() + span;
  int64_t through = 0;
  while (clock.Peek() < end) {
    auto wait = limiter.TryTake(piece);
    if (wait == std::chrono::nanoseconds::zero()) {
      through += static_cast<int64_t>(piece);
    } else {
      clock.Advance(std::min<std::chrono::nanoseconds>(wait, end - clock.Peek()));
    }
  }
  return through;
}

TEST(RateLimiter, KeepsToTheRateOverAnyStretchWhateverThePieceSize) {
  struct Case {
    int64_t rate;
    size_t piece;
  } cases[] = {
      {256 * 1024, 64 * 1024},        {256 * 1024, 1000}, {10 * 1024 * 1024, 16 * 1024},
      {100 * 1024 * 1024, 64 * 1024}, {1024, 64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " B/s in pieces of " + std::to_string(c.piece));
    test::TestClock clock;
    RateLimiter limiter(&clock);
    limiter.SetRate(c.rate);
    // Over 5 s the bytes stay within one piece and the small burst of the rate.
    const int64_t got = bytesLetThrough(limiter, clock, 5s, c.piece);
    const int64_t want = c.rate * 5;
    const int64_t slack =
        static_cast<int64_t>(c.piece) + static_cast<int64_t>(RateLimiter::kBurst * c.rate) + 1;
    EXPECT_LE(got, want + slack);
    EXPECT_GE(got, want - slack);
  }
}

TEST(RateLimiter, ARateChangeAppliesToTheNextPieceAndZeroLiftsTheLimit) {
  test::TestClock clock;
  RateLimiter limiter(&clock);
  EXPECT_EQ(limiter.TryTake(1 << 30), std::chrono::nanoseconds::zero()) << "no limit by default";
  limiter.SetRate(1000);
  EXPECT_EQ(limiter.TryTake(4000), std::chrono::nanoseconds::zero()) << "the first piece goes";
  // 4000 bytes of debt at 1000 B/s: about 4 s to wait.
  auto wait = limiter.TryTake(1);
  EXPECT_GT(wait, 3900ms);
  EXPECT_LE(wait, 4001ms);
  // A higher rate shortens what is left to wait at once.
  limiter.SetRate(4000);
  wait = limiter.TryTake(1);
  EXPECT_GT(wait, 900ms);
  EXPECT_LE(wait, 1001ms);
  limiter.SetRate(0);
  EXPECT_EQ(limiter.TryTake(1 << 30), std::chrono::nanoseconds::zero());
  EXPECT_EQ(limiter.Rate(), 0);
  // A quiet spell does not bank more than the burst.
  limiter.SetRate(1000);
  clock.Advance(60s);
  EXPECT_EQ(limiter.TryTake(30), std::chrono::nanoseconds::zero());
  wait = limiter.TryTake(1);
  EXPECT_GT(wait, 9ms) << "20 bytes banked, 30 taken: 10 bytes of debt";
  EXPECT_LE(wait, 11ms);
}

TEST(RateLimiter, TakeReturnsTheContextsErrorWhenItEndsTheWait) {
  RateLimiter limiter;
  limiter.SetRate(1);
  Context ctx = Context::Background().WithCancel();
  ASSERT_TRUE(limiter.Take(ctx, 1000));
  ctx.Cancel();
  auto r = limiter.Take(ctx, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
}

}  // namespace
}  // namespace dh
