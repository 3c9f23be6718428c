#include "app/window_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_util.h"

namespace dh {
namespace {

using test::PathExists;
using test::ReadFileOrEmpty;
using test::TempDir;
using test::WriteFileOrDie;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(WindowInstance, OneHolderPublishesItsRecordForTheNextAndLetsGo) {
  TempDir tmp;
  const std::string dir = tmp / "not/yet/there";
  auto first = WindowInstance::Claim(dir);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(*first);
  auto second = WindowInstance::Claim(dir);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(*second) << "two holders of one installation";

  const std::string secret(64, 'c');
  ASSERT_TRUE((*first)->Publish({.PID = 4242, .Port = 50123, .Secret = secret}));
  const std::string record = dir + "/.duskharbor-window.json";
  EXPECT_EQ(modeOf(record), 0600u);
  EXPECT_EQ(ReadFileOrEmpty(record),
            "{\n  \"pid\": 4242,\n  \"port\": 50123,\n  \"secret\": \"" + secret + "\"\n}\n");
  auto read = ReadWindowRecord(dir);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->PID, 4242);
  EXPECT_EQ(read->Port, 50123);
  EXPECT_EQ(read->Secret, secret);

  (*first)->Release();
  (*first)->Release();  // a second time changes nothing
  EXPECT_FALSE(PathExists(record));
  EXPECT_FALSE(PathExists(dir + "/.duskharbor-window.lock"));
  EXPECT_FALSE((*first)->Publish({.PID = 1, .Port = 2, .Secret = "s"}));
  auto next = WindowInstance::Claim(dir);
  ASSERT_TRUE(next && *next);
}

// The record names a server to trust with the player's browser: only one the
// player alone could have written counts.
TEST(WindowInstance, ARecordOthersCouldHaveWrittenOrThatSaysNothingIsRefused) {
  const std::string good = "{\"pid\":1,\"port\":50123,\"secret\":\"" + std::string(64, 'c') + "\"}";
  struct Case {
    const char* name;
    std::string content;  // empty: no file at all
    unsigned mode;
    bool link;
    const char* error;  // a part of the error's text
  } cases[] = {
      {"missing", "", 0600, false, "No such file or directory"},
      {"readable by others", good, 0644, false, "readable by this user alone"},
      {"writable by the group", good, 0620, false, "readable by this user alone"},
      {"a link to a good record", good, 0600, true, "Too many levels of symbolic links"},
      {"not JSON", "port=1", 0600, false, "read "},
      {"no secret", "{\"pid\":1,\"port\":50123}", 0600, false, "no port and secret"},
      {"a port out of range", "{\"pid\":1,\"port\":70000,\"secret\":\"s\"}", 0600, false,
       "no port and secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string record = tmp / ".duskharbor-window.json";
    if (!c.content.empty()) {
      const std::string target = c.link ? tmp / "elsewhere.json" : record;
      WriteFileOrDie(target, c.content);
      ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
      if (c.link) {
        ASSERT_EQ(::symlink(target.c_str(), record.c_str()), 0);
      }
    }
    auto read = ReadWindowRecord(tmp.Path());
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().Message().find(c.error), std::string::npos) << read.error().Message();
  }
}

}  // namespace
}  // namespace dh
