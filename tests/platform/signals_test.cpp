/*
 * Sends real signals to the test process and checks how SignalGuard handles them: what it reports,
 * what it swallows and what it leaves behind when it ends. Most tests install a guard with a
 * Recorder's callback, raise or send a signal, and poll the Recorder until the report arrives or a
 * second passes. Dispositions belong to the whole process, so each test that changes one itself
 * saves the old action and puts it back as its last step. Silence has no event to wait for, so it
 * is checked after a short sleep.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace dh {
namespace {

using namespace std::chrono_literals;

// The signals the guard has reported, in order.
class Recorder {
 public:
  // The lambda keeps a bare pointer to this Recorder, so each test declares the Recorder before
  // the guard and it is destroyed after it.
  std::function<void(int)> callback() {
    return [this](int sig) {
      MutexLock lock(mu_);
      seen_.push_back(sig);
    };
  }
  std::vector<int> seen() {
    MutexLock lock(mu_);
    return seen_;
  }
  // Waits until at least n signals were reported, or a second passed.
  std::vector<int> waitFor(size_t n) {
    // 200 rounds of 5 ms make up the second. Each round copies the list under the lock and sleeps
    // without it, so a report can get in.
    for (int i = 0; i < 200 && seen().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return seen();
  }

 private:
  Mutex mu_;
  std::vector<int> seen_ DH_GUARDED_BY(mu_);
};

TEST(SignalGuard, FirstSignalIsReportedAndLaterOnesSwallowed) {
  struct Case {
    const char* name;
    std::vector<int> sent;
  } cases[] = {
      {"interrupt first", {SIGINT, SIGTERM, SIGINT}},
      {"terminate first", {SIGTERM, SIGTERM, SIGINT}},
      {"hang-up first", {SIGHUP, SIGINT, SIGHUP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    {
      auto guard = SignalGuard::Install(rec.callback());
      ASSERT_TRUE(guard) << guard.error().Message();
      ::kill(::getpid(), c.sent[0]);
      // The first report must be in before the rest are sent: signals pending together may merge
      // or arrive in another order.
      EXPECT_EQ(rec.waitFor(1), std::vector<int>{c.sent[0]});
      // Neither these end the process nor reach the callback.
      for (size_t i = 1; i < c.sent.size(); ++i) ::kill(::getpid(), c.sent[i]);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(rec.seen(), std::vector<int>{c.sent[0]});
  }
}

// Atomic because a signal handler changes it, where locking a mutex as Recorder does is not
// allowed.
std::atomic<int> gPreviousHandlerCalls{0};
void previousHandler(int) { gPreviousHandlerCalls.fetch_add(1); }

TEST(SignalGuard, EndingRestoresTheDispositionsItFound) {
  struct sigaction mine {};
  mine.sa_handler = &previousHandler;
  sigemptyset(&mine.sa_mask);
  struct sigaction savedInt {
  }, savedTerm{};
  ASSERT_EQ(::sigaction(SIGINT, &mine, &savedInt), 0);
  // SIGTERM starts out ignored while SIGINT has a handler, so both kinds of disposition must come
  // back.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &savedTerm), 0);

  Recorder rec;
  {
    auto guard = SignalGuard::Install(rec.callback());
    ASSERT_TRUE(guard) << guard.error().Message();
    struct sigaction during {};
    ::sigaction(SIGINT, nullptr, &during);
    EXPECT_NE(during.sa_handler, &previousHandler);
  }
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, &previousHandler);
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::raise(SIGINT);
  ::raise(SIGTERM);
  // raise returns after the handler has run, so no wait is needed. SIGINT adds one and the ignored
  // SIGTERM adds nothing, which gives 1.
  EXPECT_EQ(gPreviousHandlerCalls.load(), 1);
  EXPECT_TRUE(rec.seen().empty());

  ::sigaction(SIGINT, &savedInt, nullptr);
  ::sigaction(SIGTERM, &savedTerm, nullptr);
}

// Started under nohup, a hang-up must not end the program: the guard leaves
// an ignored SIGHUP ignored, and still reports the other signals.
TEST(SignalGuard, AnIgnoredHangUpStaysIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved), 0);
  Recorder rec;
  {
    auto guard = SignalGuard::Install(rec.callback());
    ASSERT_TRUE(guard) << guard.error().Message();
    struct sigaction during {};
    ::sigaction(SIGHUP, nullptr, &during);
    EXPECT_EQ(during.sa_handler, SIG_IGN);
    ::kill(::getpid(), SIGHUP);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(rec.seen().empty());
    ::kill(::getpid(), SIGTERM);
    // A report for SIGTERM shows that the guard was working while the hang-up went unreported.
    EXPECT_EQ(rec.waitFor(1), std::vector<int>{SIGTERM});
  }
  struct sigaction after {};
  ::sigaction(SIGHUP, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::sigaction(SIGHUP, &saved, nullptr);
}

TEST(SignalGuardDeathTest, DefaultDispositionIsBackAfterTheGuard) {
  // This style runs the test binary anew for the child instead of continuing from a bare fork,
  // which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With the default action back, raise kills the child at once. Otherwise it sleeps and exits
  // with 0, which does not match KilledBySignal.
  EXPECT_EXIT(
      {
        {
          auto guard = SignalGuard::Install([](int) {});
        }
        ::raise(SIGTERM);
        std::this_thread::sleep_for(1s);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(SignalGuard, OneAtATimeAndANewOneStartsClean) {
  Recorder first;
  {
    auto guard = SignalGuard::Install(first.callback());
    ASSERT_TRUE(guard) << guard.error().Message();
    auto second = SignalGuard::Install([](int) {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "signal handlers are already installed");
    ::kill(::getpid(), SIGTERM);
    EXPECT_EQ(first.waitFor(1), std::vector<int>{SIGTERM});
    ::kill(::getpid(), SIGINT);  // swallowed, and not left over for the next guard
    std::this_thread::sleep_for(20ms);
  }
  Recorder next;
  auto guard = SignalGuard::Install(next.callback());
  ASSERT_TRUE(guard) << guard.error().Message();
  // Gives a SIGINT left over from the first guard time to show up before the list is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(next.seen().empty());
  ::kill(::getpid(), SIGINT);
  EXPECT_EQ(next.waitFor(1), std::vector<int>{SIGINT});
}

TEST(SignalGuard, ASignalBeforeTheEndIsHandledBeforeTheDestructorReturns) {
  std::atomic<bool> finished{false};
  {
    auto guard = SignalGuard::Install([&](int) {
      // The callback outlasts raise by far, so the flag is set after the block only if the
      // destructor waited for it.
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    ASSERT_TRUE(guard) << guard.error().Message();
    ::raise(SIGINT);  // the handler has run when raise returns
  }
  EXPECT_TRUE(finished.load());
}

TEST(SignalGuard, MovedGuardKeepsWatching) {
  Recorder rec;
  auto installed = SignalGuard::Install(rec.callback());
  ASSERT_TRUE(installed) << installed.error().Message();
  // The moved-from guard stays in scope until the test ends, and its presence must not stop the
  // reports.
  SignalGuard moved = std::move(*installed);
  ::kill(::getpid(), SIGINT);
  EXPECT_EQ(rec.waitFor(1), std::vector<int>{SIGINT});
}

TEST(SignalGuard, CancelOnSignalCancelsTheContext) {
  Context ctx = Context::Background().WithCancel();
  auto guard = SignalGuard::CancelOnSignal(ctx);
  ASSERT_TRUE(guard) << guard.error().Message();
  EXPECT_FALSE(ctx.Done());
  ::kill(::getpid(), SIGTERM);
  // Cancellation comes some time after kill, so Err is read only after this wait.
  EXPECT_TRUE(ctx.WaitFor(1s));
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::kCanceled));
}

}  // namespace
}  // namespace dh
