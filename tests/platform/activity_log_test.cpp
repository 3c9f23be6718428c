#include "platform/activity_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace dh {
namespace {

using test::PathExists;
using test::ReadFileOrEmpty;
using test::TempDir;
using test::WriteFileOrDie;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(ActivityLog, FolderFollowsThePlatformsRules) {
  struct Case {
    const char* home;
    const char* stateHome;
    const char* folder;
  } cases[] = {
#if defined(__APPLE__)
    {"/Users/ada", "", "/Users/ada/Library/Logs/Duskharbor Forge"},
    {"/Users/ada", "/elsewhere", "/Users/ada/Library/Logs/Duskharbor Forge"},
    {"", "/elsewhere", ""},
#else
    {"/home/ada", "", "/home/ada/.local/state/duskharbor"},
    {"/home/ada", "/var/state/ada", "/var/state/ada/duskharbor"},
    {"/home/ada", "relative/state", "/home/ada/.local/state/duskharbor"},
    {"", "/var/state/ada", "/var/state/ada/duskharbor"},
    {"", "", ""},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.home) + " | " + c.stateHome);
    EXPECT_EQ(DefaultLogFolder(c.home, c.stateHome), c.folder);
  }
}

TEST(ActivityLog, OneLinePerEntryWithTimeAndProcessOnlyTheOwnerMayRead) {
  TempDir tmp;
  const std::string folder = tmp / "state/duskharbor";
  ActivityLogOptions o;
  o.Now = [] {
    // 2026-01-02T03:04:05.678Z
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1767323045678));
  };
  o.MaxEntryBytes = 32;
  auto log = ActivityLog::Open(folder, o);
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_EQ((*log)->Path(), folder + "/launcher.log");
  (*log)->Write("check: ok");
  (*log)->Write("update failed: a\nb\x1b[31m");
  (*log)->Write(std::string(40, 'x'));
  // Invisible characters that would make an entry read otherwise than it is
  // (a right-to-left override, a zero-width space, a no-break space), while
  // printable letters of any script stay.
  (*log)->Write(
      "refused: a\u202Eb\u200Bc\u00A0\xff"
      "d Türkçe");

  const std::string pid = "[" + std::to_string(::getpid()) + "] ";
  const std::string stamp = "2026-01-02T03:04:05.678Z ";
  EXPECT_EQ(ReadFileOrEmpty((*log)->Path()),
            stamp + pid + "check: ok\n" + stamp + pid + "update failed: a\\nb\\x1b[31m\n" + stamp +
                pid + std::string(32, 'x') + "\n" + stamp + pid +
                "refused: a\\u202eb\\u200bc\\u00a0\\xffd Türkçe\n");
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf((*log)->Path()), 0600u);
}

TEST(ActivityLog, RotatesIntoOneOlderFileAndKeepsTheNewestEntries) {
  TempDir tmp;
  ActivityLogOptions o;
  o.MaxBytes = 400;
  auto log = ActivityLog::Open(tmp.Path(), o);
  ASSERT_TRUE(log) << log.error().Message();
  for (int i = 0; i < 100; ++i) (*log)->Write("entry " + std::to_string(i));

  const std::string current = ReadFileOrEmpty(tmp / "launcher.log");
  const std::string older = ReadFileOrEmpty(tmp / "launcher.log.1");
  EXPECT_LE(current.size(), 400u);
  EXPECT_LE(older.size(), 400u);
  EXPECT_GT(older.size(), 300u);
  EXPECT_NE(current.find("] entry 99\n"), std::string::npos) << current;
  // Entries follow on from the older file to the current one.
  auto olderLines = linesOf(older);
  auto currentLines = linesOf(current);
  ASSERT_FALSE(olderLines.empty());
  ASSERT_FALSE(currentLines.empty());
  auto number = [](const std::string& line) { return std::stoi(line.substr(line.rfind(' ') + 1)); };
  EXPECT_EQ(number(olderLines.back()) + 1, number(currentLines.front()));
  EXPECT_EQ(test::ListDir(tmp.Path()),
            (std::vector<std::string>{"launcher.log", "launcher.log.1"}));
}

// Two writers on one folder (a restarted launcher beside the old one, a second
// launcher): every entry stays whole, and the files stay bounded.
TEST(ActivityLog, TwoWritersOnOneFileKeepEveryEntryWholeAndTheFilesBounded) {
  TempDir tmp;
  ActivityLogOptions o;
  o.MaxBytes = 4096;
  auto first = ActivityLog::Open(tmp.Path(), o);
  auto second = ActivityLog::Open(tmp.Path(), o);
  ASSERT_TRUE(first && second);
  auto writeMany = [](ActivityLog& log, char tag) {
    for (int i = 0; i < 2000; ++i) log.Write(std::string(1, tag) + std::string(40, '-') + "end");
  };
  std::thread a(writeMany, std::ref(**first), 'a');
  std::thread b(writeMany, std::ref(**second), 'b');
  a.join();
  b.join();
  const std::regex whole(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[\d+\] [ab]-{40}end$)");
  for (const char* name : {"launcher.log", "launcher.log.1"}) {
    SCOPED_TRACE(name);
    const std::string text = ReadFileOrEmpty(tmp / name);
    EXPECT_LE(text.size(), 4096u + 100u);
    EXPECT_FALSE(text.empty());
    for (const auto& line : linesOf(text)) ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(test::ListDir(tmp.Path()),
            (std::vector<std::string>{"launcher.log", "launcher.log.1"}));
}

TEST(ActivityLog, ALinkAtTheLogsNameIsNotFollowed) {
  TempDir tmp;
  WriteFileOrDie(tmp / "elsewhere", "precious\n");
  ASSERT_EQ(::mkdir((tmp / "logs").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "logs/launcher.log").c_str()), 0);
  auto log = ActivityLog::Open(tmp / "logs");
  EXPECT_FALSE(log);
  EXPECT_EQ(ReadFileOrEmpty(tmp / "elsewhere"), "precious\n");
}

TEST(ActivityLog, TheProcessLogIsOptional) {
  EXPECT_EQ(ProcessLogPath(), "");
  LogActivity("nowhere to go");  // without a log: nothing happens
  TempDir tmp;
  auto log = ActivityLog::Open(tmp.Path());
  ASSERT_TRUE(log);
  InstallProcessLog(std::move(*log));
  LogActivity("started");
  EXPECT_EQ(ProcessLogPath(), tmp / "launcher.log");
  EXPECT_NE(ReadFileOrEmpty(tmp / "launcher.log").find("] started\n"), std::string::npos);
  InstallProcessLog(nullptr);
  EXPECT_EQ(ProcessLogPath(), "");
}

}  // namespace
}  // namespace dh
