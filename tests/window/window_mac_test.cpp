// The macOS variant of the opener, built against the shared part on every
// platform: its candidate table, profile folder and command lines. Only the
// rows in the user's Applications folder can be populated here.
#include "window/window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_util.h"

namespace dh::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kURL = "http://127.0.0.1:43210/?code=0123456789abcdef";

class MacOpener : public ::testing::Test {
 protected:
  TempDir tmp;
  // This refers into tmp, so tmp must stay declared before it: members are initialised in
  // declaration order.
  const std::string& root = tmp.Path();
  WindowEnvironment env;

  void SetUp() override {
    env.Home = root + "/home";
    env.TmpDir = root + "/tmp";
    // Programs are looked up in this one folder, so the machine's own `open` cannot be found by
    // accident.
    env.SearchPath = root + "/bin";
    env.RunningAsRoot = true;  // no difference on macOS
    env.Environment = {"PATH=/usr/bin:/bin"};
  }
  // A program that records its arguments, one a line, in "<path>.args".
  static void writeRecorder(const std::string& path) {
    // The list is written under another name and then renamed, so waitForArgs, which waits only
    // for the file to exist, cannot read half of it. "$0" is quoted because the bundle paths
    // contain spaces.
    WriteFileOrDie(path,
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.part\"\n"
                   "/bin/mv \"$0.part\" \"$0.args\"\n",
                   0755);
  }
  // The opened program runs on its own, so its output is polled for: 500 tries of 10 ms, about 5
  // s. On a timeout the stream does not open and the result is empty.
  static std::vector<std::string> waitForArgs(const std::string& path) {
    for (int i = 0; i < 500 && !fs::exists(path + ".args"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(path + ".args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(MacOpener, SystemBundlesComeBeforeTheUsersOwn) {
  const std::vector<std::string> system = {
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
      "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
      "/Applications/Chromium.app/Contents/MacOS/Chromium",
  };
  // The table lists paths whether or not they exist: the four system rows, then the same four with
  // Home in front, in the same order.
  std::vector<std::string> all = system;
  for (const auto& s : system) all.push_back(env.Home + s);
  EXPECT_EQ(AppModeBrowserCandidates(env), all);

  // Without a home the user's rows must vanish. An empty prefix would otherwise list each system
  // path twice.
  env.Home.clear();
  EXPECT_EQ(AppModeBrowserCandidates(env), system);
}

TEST_F(MacOpener, OpensTheFirstBundleThatIsAFileWithSevenArguments) {
  // The system rows are absolute and cannot be moved into the temporary folder, so a browser
  // installed there would be chosen before the one written here.
  if (fs::exists("/Applications")) GTEST_SKIP() << "this machine has an /Applications folder";
  // A directory where an executable should be is passed over.
  fs::create_directories(env.Home + "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser");
  // Chromium stands after Brave in the table, so the search meets the directory first and has to
  // go on past it.
  const std::string chromium = env.Home + "/Applications/Chromium.app/Contents/MacOS/Chromium";
  writeRecorder(chromium);
  EXPECT_EQ(findAppModeBrowser(env), chromium);

  auto window = OpenAppWindow(kURL, env);
  ASSERT_TRUE(window) << window.error().Message();
  EXPECT_EQ(window->Mode, "Chromium");
  const std::string profile = env.Home + "/Library/Caches/duskharbor-launcher-window";
  const std::string page = window->StartPage.Path();
  EXPECT_EQ(page.rfind(profile + "/start-", 0), 0u) << page;
  EXPECT_NE(ReadFileOrEmpty(page).find(kURL), std::string::npos);
  // The whole list is compared, so an added, dropped or reordered switch fails. Although
  // RunningAsRoot is true, no "--no-sandbox" is expected here.
  EXPECT_EQ(waitForArgs(chromium), (std::vector<std::string>{
                                       "--app=file://" + page,
                                       "--window-size=940,560",
                                       "--disable-extensions",
                                       "--no-first-run",
                                       "--no-default-browser-check",
                                       "--incognito",
                                       "--user-data-dir=" + profile,
                                   }));
  EXPECT_EQ(fs::status(profile).permissions(), fs::perms(0700));
}

TEST_F(MacOpener, WithoutABrowserOpenGetsTheURL) {
  if (fs::exists("/Applications")) GTEST_SKIP() << "this machine has an /Applications folder";
  // No bundle exists in this test, which leaves `open` as the fallback. It gets the start page's
  // file URL as its single argument, not the address itself.
  const std::string open = root + "/bin/open";
  writeRecorder(open);
  auto window = OpenAppWindow(kURL, env);
  ASSERT_TRUE(window) << window.error().Message();
  EXPECT_EQ(window->Mode, "default-browser");
  const std::string page = window->StartPage.Path();
  EXPECT_NE(ReadFileOrEmpty(page).find(kURL), std::string::npos);
  EXPECT_EQ(waitForArgs(open), std::vector<std::string>{"file://" + page});
}

TEST_F(MacOpener, WithoutAHomeTheProfileGoesBelowTheTemporaryFolder) {
  env.Home.clear();
  auto dir = appWindowProfileDir(env);
  // SetUp only names the temporary folder and does not create it, so this also covers a missing
  // parent folder.
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, root + "/tmp/duskharbor-launcher-window");
}

}  // namespace
}  // namespace dh::test
