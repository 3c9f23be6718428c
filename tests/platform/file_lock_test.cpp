#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/test_util.h"

namespace dh {
namespace {

using test::PathExists;
using test::ReadFileOrEmpty;
using test::TempDir;
using test::WriteFileOrDie;

TEST(FileLock, SecondHolderFailsAtOnceUntilTheFirstReleases) {
  TempDir dir;
  const std::string path = dir / "x.lock";
  {
    auto first = FileLock::TryAcquire(path);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(PathExists(path));
    auto second = FileLock::TryAcquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "lock " + path + " is held");
    EXPECT_TRUE(second.error().HasErrno(EWOULDBLOCK));

    // Moving keeps the one lock.
    FileLock moved = std::move(*first);
    EXPECT_FALSE(FileLock::TryAcquire(path));
  }
  EXPECT_FALSE(PathExists(path));
  auto again = FileLock::TryAcquire(path);
  EXPECT_TRUE(again);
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
  EXPECT_TRUE(free) << free.error().message();
}

TEST(FileLock, LinkPlantedAtTheLockNameIsNotFollowed) {
  TempDir dir;
  WriteFileOrDie(dir / "victim", "precious", 0600);
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "x.lock").c_str()), 0);
  auto lock = FileLock::TryAcquire(dir / "x.lock");
  EXPECT_FALSE(lock);
  EXPECT_EQ(ReadFileOrEmpty(dir / "victim"), "precious");
}

}  // namespace
}  // namespace dh
