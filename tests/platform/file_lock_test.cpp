#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace dh::test {
namespace {

TEST(FileLock, SecondHolderFailsAtOnceUntilTheFirstReleases) {
  TempDir dir;
  const std::string path = dir / "x.lock";
  {
    auto first = FileLock::TryAcquire(path);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_TRUE(PathExists(path));
    auto second = FileLock::TryAcquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "lock " + path + " is held");
    EXPECT_TRUE(second.error().HasErrno(EWOULDBLOCK));

    // Moving keeps the one lock.
    FileLock moved = std::move(*first);
    EXPECT_FALSE(FileLock::TryAcquire(path));
  }
  EXPECT_FALSE(PathExists(path));
  auto again = FileLock::TryAcquire(path);
  EXPECT_TRUE(again);
}

// Holders that come and go as fast as they can never overlap: one that
// opened the file just before the last holder removed it does not hold a lock
// on that removed file while the next holder locks the new one.
TEST(FileLock, HoldersThatComeAndGoNeverOverlap) {
  TempDir dir;
  const std::string path = dir / "x.lock";
  std::atomic<bool> held{false};
  std::atomic<int> overlaps{0}, granted{0};
  // The race it looks for is narrow: the contenders keep at it for a while,
  // or until one overlap is seen.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::vector<std::thread> contenders;
  for (int t = 0; t < 8; ++t) {
    contenders.emplace_back([&] {
      while (overlaps == 0 && std::chrono::steady_clock::now() < until) {
        auto lock = FileLock::TryAcquire(path);
        if (!lock) {
          EXPECT_TRUE(lock.error().HasErrno(EWOULDBLOCK)) << lock.error().Message();
          continue;
        }
        if (held.exchange(true)) ++overlaps;
        ++granted;
        held = false;
      }
    });
  }
  for (auto& t : contenders) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(granted, 0);
}

// The race above, played in order: a contender opens the lock file, the
// holder releases it (removing it) and a new holder locks the file now at the
// path; the contender's lock on the file it opened would exclude nobody, so it
// is refused and the next round finds the lock held.
TEST(FileLock, AFileRemovedBetweenOpenAndLockIsNotHeld) {
  TempDir dir;
  const std::string path = dir / "x.lock";
  auto first = FileLock::TryAcquire(path);
  ASSERT_TRUE(first) << first.error().Message();
  UniqueFd opened(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(opened.valid());
  { auto gone = std::move(*first); }
  auto second = FileLock::TryAcquire(path);
  ASSERT_TRUE(second) << second.error().Message();

  auto late = FileLock::LockOpened(std::move(opened), path);
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_FALSE(late->has_value()) << "a lock on a removed file was handed out";
  auto again = FileLock::TryAcquire(path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().HasErrno(EWOULDBLOCK)) << again.error().Message();
}

// A holder killed without releasing leaves its file, unlocked.
TEST(FileLock, KilledHolderInAnotherProcessLeavesTheLockFree) {
  TempDir dir;
  const std::string path = dir / "x.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = FileLock::TryAcquire(path);
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  auto busy = FileLock::TryAcquire(path);
  EXPECT_FALSE(busy);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(PathExists(path));
  auto free = FileLock::TryAcquire(path);
  EXPECT_TRUE(free) << free.error().Message();
}

// Whatever was planted at the lock file's name is replaced by a lock file of
// our own without being followed or opened, or, for a directory, named in the
// message as what to remove.
TEST(FileLock, WhatStandsAtTheLockNameIsReplacedNotFollowed) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::string& lock)> plant;
    std::string wantError = {};  // "@LOCK@" expands; empty: the lock is taken
  } cases[] = {
      {"link to a file",
       [](const TempDir& d, const std::string& lock) {
         ASSERT_EQ(::symlink((d / "victim").c_str(), lock.c_str()), 0);
       }},
      {"dangling link",
       [](const TempDir& d, const std::string& lock) {
         ASSERT_EQ(::symlink((d / "nothing").c_str(), lock.c_str()), 0);
       }},
      {"link to a directory",
       [](const TempDir& d, const std::string& lock) {
         ASSERT_EQ(::symlink(d.Path().c_str(), lock.c_str()), 0);
       }},
      {"named pipe",
       [](const TempDir&, const std::string& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }},
      {"directory",
       [](const TempDir&, const std::string& lock) { ASSERT_EQ(::mkdir(lock.c_str(), 0755), 0); },
       "lock @LOCK@: a directory stands at the lock file's name; remove it (the launcher makes "
       "this file itself)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "x.lock";
    WriteFileOrDie(dir / "victim", "precious", 0600);
    c.plant(dir, path);
    {
      auto lock = FileLock::TryAcquire(path);
      if (c.wantError.empty()) {
        ASSERT_TRUE(lock) << lock.error().Message();
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_FALSE(FileLock::TryAcquire(path));
      } else {
        ASSERT_FALSE(lock);
        std::string want = c.wantError;
        want.replace(want.find("@LOCK@"), 6, path);
        EXPECT_EQ(lock.error().Message(), want);
      }
    }
    EXPECT_EQ(ReadFileOrEmpty(dir / "victim"), "precious");
    const std::vector<std::string> left = c.wantError.empty()
                                              ? std::vector<std::string>{"victim"}
                                              : std::vector<std::string>{"victim", "x.lock"};
    EXPECT_EQ(test::ListDir(dir.Path()), left);
  }
}

}  // namespace
}  // namespace dh::test
