#include "update/digest/hashed_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "support/test_util.h"

namespace dh {
namespace {

using test::PatternedBytes;
using test::Sha256Hex;
using test::TempDir;

constexpr size_t kKiB = 1024;

// Whether direct I/O is on for fd (always false where the flag does not exist).
bool directIOOn(int fd) {
#ifdef O_DIRECT
  return (::fcntl(fd, F_GETFL) & O_DIRECT) != 0;
#else
  (void)fd;
  return false;
#endif
}

TEST(HashedFileWriter, FileAndDigestAreTheStreamWhateverItsCutsFlushesAndKeptPrefix) {
  TempDir dir;
  struct Case {
    const char* name;
    size_t kept;                 // bytes already in the file, handed to HashKept
    size_t appended;             // bytes appended after them
    std::vector<size_t> pieces;  // sizes of the Append calls, repeated
    size_t flushEvery;           // Flush after every this many bytes (0: never)
    HashedWriterOptions options;
  };
  const HashedWriterOptions plain{.Direct = false};
  const HashedWriterOptions tiny{.BufferBytes = 4 * kKiB, .Buffers = 1};
  const Case cases[] = {
      {"empty", 0, 0, {1}, 0, {}},
      {"one small piece", 0, 100, {100}, 0, {}},
      {"single bytes across buffers", 0, 2 * 1024 * kKiB + 5, {1}, 0, tiny},
      {"pieces around a block's size", 0, 5 * 1024 * kKiB + 7, {4 * kKiB - 1, 4 * kKiB + 1}, 0, {}},
      {"pieces larger than a buffer", 0, 9 * 1024 * kKiB, {3 * 1024 * kKiB + 3}, 0, {}},
      {"kept prefix ending inside a block", 10000, 3 * 1024 * kKiB, {64 * kKiB}, 0, {}},
      {"kept prefix ending on a block", 8 * kKiB, 3 * 1024 * kKiB, {64 * kKiB}, 0, {}},
      {"kept prefix only", 5000, 0, {1}, 0, {}},
      {"flushes at ends inside blocks", 0, 3 * 1024 * kKiB + 1, {7 * kKiB}, 100003, {}},
      {"flushes with one small buffer", 777, 300 * kKiB, {5000}, 9999, tiny},
      {"through the page cache", 3, 3 * 1024 * kKiB, {100 * kKiB + 1}, 1024 * kKiB, plain},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / ("f" + std::to_string(n++));
    const std::string data = PatternedBytes(c.kept + c.appended, static_cast<uint32_t>(n));
    test::WriteFileOrDie(path, std::string_view(data).substr(0, c.kept));
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    HashedFileWriter w(fd.get(), path, c.options);
    // The kept prefix in pieces, as a continued download reads it back.
    for (size_t pos = 0; pos < c.kept; pos += 3000) {
      w.HashKept(data.data() + pos, std::min<size_t>(3000, c.kept - pos));
    }
    size_t pos = c.kept, i = 0, sinceFlush = 0;
    while (pos < data.size()) {
      size_t len = std::min(c.pieces[i++ % c.pieces.size()], data.size() - pos);
      ASSERT_TRUE(w.Append(data.data() + pos, len));
      pos += len;
      sinceFlush += len;
      if (c.flushEvery != 0 && sinceFlush >= c.flushEvery) {
        ASSERT_TRUE(w.Flush());
        sinceFlush = 0;
        // Flushed means in the file.
        EXPECT_EQ(test::ReadFileOrEmpty(path).size(), pos);
      }
    }
    EXPECT_EQ(w.End(), static_cast<int64_t>(data.size()));
    auto digest = w.Finish();
    ASSERT_TRUE(digest) << digest.error().Message();
    EXPECT_EQ(*digest, Sha256Hex(data));
    EXPECT_TRUE(test::ReadFileOrEmpty(path) == data);
    // The descriptor is left as it was given: direct I/O off.
    EXPECT_FALSE(directIOOn(fd.get()));
  }
}

TEST(HashedFileWriter, AFailedWriteIsReturnedAndAnAbandonedWriterStops) {
  // A device that is always full, as a disk can be.
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (full.valid()) {
    HashedFileWriter w(full.get(), "/dev/full");
    const std::string data = PatternedBytes(5 * 1024 * kKiB, 1);
    Result<void> appended = Ok();
    for (size_t pos = 0; pos < data.size() && appended; pos += 64 * kKiB) {
      appended = w.Append(data.data() + pos, 64 * kKiB);
    }
    auto digest = w.Finish();
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().Message().rfind("write /dev/full: ", 0), 0u)
        << digest.error().Message();
    EXPECT_TRUE(digest.error().HasErrno(ENOSPC));
    // Appending after the failure keeps failing the same way.
    if (!appended) {
      EXPECT_TRUE(appended.error().HasErrno(ENOSPC));
    }
  }

  // Destroyed without Finish, with buffers full and the threads busy.
  TempDir dir;
  const std::string path = dir / "abandoned";
  test::WriteFileOrDie(path, "");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  {
    HashedFileWriter w(fd.get(), path);
    const std::string data = PatternedBytes(20 * 1024 * kKiB, 2);
    ASSERT_TRUE(w.Append(data.data(), data.size()));
  }
  EXPECT_FALSE(directIOOn(fd.get()));
}

}  // namespace
}  // namespace dh
