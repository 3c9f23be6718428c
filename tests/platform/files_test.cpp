#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace dh {
namespace {

using test::ListDir;
using test::PathExists;
using test::ReadFileOrEmpty;
using test::TempDir;
using test::WriteFileOrDie;

unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Whatever was planted at the temporary name is replaced, never written
// through: the victim keeps its content and mode, and the new file gets the
// requested mode even when a stale one had others.
TEST(AtomicWriteFile, PlantedTemporaryNamesAreNotWrittenThrough) {
  struct Case {
    std::string label;
    // Plants something at tmp that may refer to victim (in another directory).
    void (*plant)(const std::string& tmp, const std::string& victim);
  };
  const std::vector<Case> cases = {
      {"symbolic link to a file",
       [](const std::string& tmp, const std::string& victim) {
         ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
       }},
      {"hard link to a file",
       [](const std::string& tmp, const std::string& victim) {
         ASSERT_EQ(::link(victim.c_str(), tmp.c_str()), 0);
       }},
      {"dangling link to a new name",
       [](const std::string& tmp, const std::string& victim) {
         ASSERT_EQ(::symlink((victim + "-created").c_str(), tmp.c_str()), 0);
       }},
      {"stale file with other permissions",
       [](const std::string& tmp, const std::string&) { WriteFileOrDie(tmp, "stale", 0777); }},
  };
  const mode_t oldMask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string victim = dir / "elsewhere/victim";
    WriteFileOrDie(victim, "precious", 0600);
    const std::string path = dir / "inst/state.json";
    WriteFileOrDie(path, "old");
    c.plant(path + ".tmp", victim);

    ASSERT_TRUE(atomicWriteFile(path, "new", 0644));
    EXPECT_EQ(ReadFileOrEmpty(path), "new");
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_FALSE(PathExists(path + ".tmp"));
    EXPECT_EQ(ReadFileOrEmpty(victim), "precious");
    EXPECT_EQ(modeOf(victim), 0600u);
    EXPECT_EQ(ListDir(dir / "elsewhere"), std::vector<std::string>{"victim"});
  }
  ::umask(oldMask);
}

TEST(CreateFreshFile, RefusesDirectoriesAndNulBytes) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  WriteFileOrDie(dir / "d/inside", "keep");
  auto onDir = CreateFreshFile(dir / "d", 0644);
  ASSERT_FALSE(onDir);
  EXPECT_EQ(ReadFileOrEmpty(dir / "d/inside"), "keep");

  WriteFileOrDie(dir / "x", "keep");
  auto cut = CreateFreshFile(dir / std::string("x\0/y", 4), 0644);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().Message().find("contains a NUL byte"), std::string::npos);
  EXPECT_EQ(ReadFileOrEmpty(dir / "x"), "keep");
}

// The system would see each of these paths cut at the NUL, naming another
// file that exists.
TEST(Files, PathsWithANulByteNameNothing) {
  TempDir dir;
  WriteFileOrDie(dir / "x", "keep", 0644);
  const std::string cut = dir / std::string("x\0/../y", 7);
  EXPECT_FALSE(fileExists(cut));
  EXPECT_FALSE(ReadFile(cut));
  EXPECT_FALSE(MkdirAll(cut));
  EXPECT_FALSE(atomicWriteFile(cut, "evil", 0755));
  EXPECT_FALSE(RenameDurably(dir / "x", cut));
  EXPECT_EQ(ReadFileOrEmpty(dir / "x"), "keep");
  EXPECT_EQ(modeOf(dir / "x"), 0644u);
  EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"x"});
}

// A record is read without waiting and never at more than its bound: a FIFO
// (no writer), a device or a directory at the name is refused at once.
TEST(ReadRecordFile, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
  WriteFileOrDie(dir / "at-limit", std::string(kMaxRecordFileBytes, ' '));
  WriteFileOrDie(dir / "over-limit", std::string(kMaxRecordFileBytes + 1, ' '));
  ASSERT_EQ(::symlink((dir / "at-limit").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    std::string wantError;  // empty: read whole
  };
  const std::vector<Case> cases = {
      {dir / "fifo", "read " + (dir / "fifo") + ": not a regular file"},
      {dir / "dir", "read " + (dir / "dir") + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {dir / "over-limit", "read " + (dir / "over-limit") + ": more than 1048576 bytes"},
      {dir / "at-limit", ""},
      {dir / "link", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ReadRecordFile(c.path);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->size(), kMaxRecordFileBytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.wantError);
      EXPECT_FALSE(r.error().Is(ErrorKind::kNotFound));
    }
  }
  auto missing = ReadRecordFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  auto small = ReadRecordFile(dir / "over-limit", kMaxRecordFileBytes + 1);
  ASSERT_TRUE(small) << small.error().Message();
}

TEST(RenameDurably, ReplacesTheTargetAndFailsWithoutRemovingTheSource) {
  TempDir dir;
  WriteFileOrDie(dir / "a", "new");
  WriteFileOrDie(dir / "b", "old");
  ASSERT_TRUE(RenameDurably(dir / "a", dir / "b"));
  EXPECT_EQ(ReadFileOrEmpty(dir / "b"), "new");
  EXPECT_FALSE(PathExists(dir / "a"));

  WriteFileOrDie(dir / "c", "keep");
  WriteFileOrDie(dir / "full/inside", "x");
  EXPECT_FALSE(RenameDurably(dir / "c", dir / "full"));
  EXPECT_EQ(ReadFileOrEmpty(dir / "c"), "keep");
}

}  // namespace
}  // namespace dh
