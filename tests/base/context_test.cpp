#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dh {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsOnly) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  Context sibling = root.WithCancel();

  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  ASSERT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->Is(ErrorKind::kCanceled));
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(root.WithCancel().Done());  // children of a finished context start finished
}

TEST(Context, DeadlinesAndTheFirstReasonWins) {
  Context past = Context::Background().WithTimeout(-1ms);
  ASSERT_TRUE(past.Done());
  EXPECT_TRUE(past.Err()->Is(ErrorKind::kDeadlineExceeded));
  past.Cancel();  // cancelling after expiry keeps the deadline as the reason
  EXPECT_EQ(past.Err()->Message(), "context deadline exceeded");

  Context soon = Context::Background().WithTimeout(30ms);
  EXPECT_FALSE(soon.Done());
  soon.Cancel();  // cancelled before its deadline: stays "canceled" afterwards
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(soon.Err()->Is(ErrorKind::kCanceled));

  Context outer = Context::Background().WithTimeout(1h);
  Context inner = outer.WithTimeout(2h);  // a child never outlives its parent's deadline
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  EXPECT_FALSE(Context::Background().Deadline().has_value());
}

TEST(Context, CallbacksAndWaiting) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> fired{0};
  auto kept = ctx.OnCancel([&] { ++fired; });
  {
    auto dropped = ctx.OnCancel([&] { fired += 100; });
  }  // removed with its handle

  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));  // woken by the cancellation, not the timeout
  canceller.join();
  EXPECT_EQ(fired.load(), 1);

  int late = 0;
  auto immediate = ctx.OnCancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(Context::Background().WaitFor(5ms));
}

// A child with a deadline, made while another thread cancels the parent: the
// child is whole before the parent can reach it (the thread sanitizer build
// sees any write to it after that), and it ends either way.
TEST(Context, ChildrenMadeWhileTheParentIsCancelled) {
  for (int round = 0; round < 200; ++round) {
    Context parent = Context::Background().WithCancel();
    std::thread canceller([&] { parent.Cancel(); });
    Context child = parent.WithDeadline(Context::Clock::now() + 1h);
    canceller.join();
    EXPECT_TRUE(child.Done());
    ASSERT_TRUE(child.Deadline());
  }
}

}  // namespace
}  // namespace dh
