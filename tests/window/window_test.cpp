#include "window/window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/test_util.h"

namespace dh::test {
namespace {

// The tests search for this exact text in command lines and start pages. It holds no character
// that HTML would need to escape, so it can be compared with the page's raw text.
constexpr const char* kURL = "http://127.0.0.1:43210/?code=0123456789abcdef";

// A stand-in program that writes its arguments, one a line, to
// "<its path>.args" (whole, by a rename, so a reader never sees half).
std::string recordingScript() {
  return "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" > \"$0.args.part\"\n"
         "/bin/mv \"$0.args.part\" \"$0.args\"\n";
}

// The arguments a recording script was started with; empty after 5 s without.
std::vector<std::string> waitForArgs(const std::string& program) {
  const std::string path = program + ".args";
  // The program runs on its own after the opener returns, so its record is polled for, 500 times
  // 10 ms apart.
  for (int i = 0; i < 500 && !PathExists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> out;
  std::string text = ReadFileOrEmpty(path);
  // Each newline ends one argument, so "a\nb\n" gives "a" and "b": after the second newline start
  // is 4, the size of the text, and the loop stops without adding an empty entry. A blank line in
  // the middle is kept as an empty argument.
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// lstat looks at the path itself and not at a link's target. A missing path gives 0, which matches
// none of the expected modes. The mask keeps the set-id and sticky bits, so a comparison with 0600
// or 0700 also rejects those.
unsigned permissions(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Where a start page sends the browser: its refresh target.
std::string forwardsTo(const std::string& page) {
  const std::string html = ReadFileOrEmpty(page);
  const std::string mark = "http-equiv=\"refresh\" content=\"0; url=";
  size_t at = html.find(mark);
  // A readable marker instead of an empty string lets the failed comparison in startPageOf name
  // the page.
  if (at == std::string::npos) return "<no refresh in " + page + ">";
  at += mark.size();
  return html.substr(at, html.find('"', at) - at);
}

// The start page handed to a program (its file URL, alone or after
// "--app="); checks that it is private and that the address it carries
// appears nowhere else.
std::string startPageOf(const std::vector<std::string>& args) {
  EXPECT_FALSE(args.empty());
  // EXPECT_FALSE records the failure but does not return, and ASSERT cannot be used in a function
  // that returns a value. This line keeps args[0] from being read in an empty list.
  if (args.empty()) return {};
  for (const auto& a : args) EXPECT_EQ(a.find(kURL), std::string::npos) << a;
  std::string first = args[0];
  if (first.starts_with("--app=")) first = first.substr(6);
  EXPECT_EQ(first.rfind("file:///", 0), 0u) << first;
  const std::string path = first.substr(7);
  EXPECT_EQ(permissions(path), 0600u) << path;
  EXPECT_EQ(forwardsTo(path), kURL);
  return path;
}

// An opener environment inside a temporary folder: programs are looked up
// only in bin/ (and further folders a test adds), the cache lives in cache/.
class Opener : public ::testing::Test {
 protected:
  TempDir tmp;
  WindowEnvironment env;

  void SetUp() override {
    env.Home = tmp / "home";
    env.CacheHome = tmp / "cache";
    env.TmpDir = tmp / "tmp";
    env.SearchPath = tmp / "bin";
    // Set explicitly, so the expected switches do not depend on the account that runs the tests.
    env.RunningAsRoot = false;
    env.Environment = {"PATH=/usr/bin:/bin", "HOME=" + env.Home};
    // Only the temporary folder is created. The home and cache folders are merely named, so the
    // opener has to make what it needs, and a test that wants an existing cache folder creates it
    // itself.
    ASSERT_EQ(::mkdir(env.TmpDir.c_str(), 0700), 0);
  }
  // Writes an executable recording script and returns its path, which is also what waitForArgs
  // takes. The folder is relative to tmp and counts for the lookup only if env.SearchPath names
  // it.
  std::string program(const std::string& name, const std::string& dir = "bin") {
    const std::string path = tmp / (dir + "/" + name);
    WriteFileOrDie(path, recordingScript(), 0755);
    return path;
  }
  std::string profile() const { return env.CacheHome + "/duskharbor-launcher-window"; }
};

// A browser needs a display server to show its window: without one named,
// the opener is not even to be tried.
TEST(NoWindowReason, NamesTheMissingDisplayServer) {
  struct Case {
    const char* display;
    const char* wayland;
    bool shown;
  } cases[] = {
      {"", "", false}, {":0", "", true}, {"", "wayland-0", true}, {":1", "wayland-1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("DISPLAY=") + c.display + " WAYLAND_DISPLAY=" + c.wayland);
    WindowEnvironment env;
    env.Display = c.display;
    env.WaylandDisplay = c.wayland;
#if defined(__APPLE__)
    // On macOS no display variable is needed, so all four rows expect an empty reason and the
    // shown column plays no part.
    EXPECT_EQ(NoWindowReason(env), "");
#else
    // Either variable alone is enough; only the row with both empty expects a reason.
    EXPECT_EQ(NoWindowReason(env), c.shown ? "" : "neither DISPLAY nor WAYLAND_DISPLAY is set");
#endif
  }
}

TEST_F(Opener, PreferenceOrderBeatsSearchPathOrder) {
  const std::string chromium = program("chromium", "first");
  const std::string chrome = program("google-chrome", "second");
  const std::string brave = program("brave-browser", "second");
  // Chromium lies in the folder searched first and still comes last: the order of browser names
  // decides before the order of folders.
  env.SearchPath = (tmp / "first") + ":" + (tmp / "second");
  EXPECT_EQ(AppModeBrowserCandidates(env), (std::vector<std::string>{chrome, brave, chromium}));
  EXPECT_EQ(findAppModeBrowser(env), chrome);
}

TEST_F(Opener, OnlyExecutableFilesInAbsoluteFoldersCount) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"a directory of a browser's name",
       [&] { ::mkdir((tmp / "bin/google-chrome").c_str(), 0755); }},
      {"a file that is not executable",
       [&] { WriteFileOrDie(tmp / "bin/microsoft-edge", recordingScript(), 0644); }},
      {"a relative search path entry naming a folder that holds one",
       [&] {
         program("brave-browser", "rel");
         env.SearchPath = "rel:" + env.SearchPath;
       }},
      {"an empty search path entry, which means the working directory",
       [&] {
         // This lands directly in tmp, which is the working directory while the cases run, so an
         // empty entry taken as "here" would find it.
         WriteFileOrDie(tmp / "google-chrome-stable", recordingScript(), 0755);
         env.SearchPath = ":" + env.SearchPath;
       }},
  };
  // Written before the loop because it also creates bin/, which the mkdir in the first case needs.
  const std::string chromium = program("chromium");
  // Relative entries would be looked up from here.
  char oldCwd[4096];
  ASSERT_NE(::getcwd(oldCwd, sizeof oldCwd), nullptr);
  ASSERT_EQ(::chdir(tmp.Path().c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the search path is reset for each case. Files from earlier cases stay in place, so
    // later cases must pass over those as well.
    env.SearchPath = tmp / "bin";
    c.arrange();
    EXPECT_EQ(AppModeBrowserCandidates(env), std::vector<std::string>{chromium});
    EXPECT_EQ(findAppModeBrowser(env), chromium);
  }
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  ASSERT_EQ(::chdir(oldCwd), 0);
}

TEST_F(Opener, StartsTheBrowserInAppModeWithItsOwnProfile) {
  struct Case {
    const char* name;
    bool root;
  } cases[] = {{"as a user: the sandbox stays", false}, {"as root: without the sandbox", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps waitForArgs from returning the record of the case before.
    TempDir run;
    env.SearchPath = run / "bin";
    env.CacheHome = run / "cache";
    env.RunningAsRoot = c.root;
    const std::string browser = run / "bin/chromium";
    WriteFileOrDie(browser, recordingScript(), 0755);

    auto window = OpenAppWindow(kURL, env);
    ASSERT_TRUE(window) << window.error().Message();
    EXPECT_EQ(window->Mode, "chromium");
    const std::string profile = run / "cache/duskharbor-launcher-window";
    const auto args = waitForArgs(browser);
    // The address reaches the browser through a start page in its private
    // profile folder: a command line is open to every user of the machine.
    const std::string page = startPageOf(args);
    EXPECT_EQ(page, window->StartPage.Path());
    EXPECT_EQ(page.rfind(profile + "/start-", 0), 0u) << page;
    std::vector<std::string> expected = {
        "--app=file://" + page,       "--window-size=940,560",
        "--disable-extensions",       "--no-first-run",
        "--no-default-browser-check", "--incognito",
        "--user-data-dir=" + profile,
    };
    // Root gets one switch more, at the end of the list: eight arguments instead of seven. The
    // comparison below depends on the order.
    if (c.root) expected.push_back("--no-sandbox");
    EXPECT_EQ(args, expected);
    EXPECT_EQ(permissions(profile), 0700u);
    // It goes with the window's record.
    { AppWindow gone = std::move(*window); }
    // The window was moved into a local that ended with its block, and its start page file was
    // removed with it. The path in page is a separate string and can still be tested.
    EXPECT_FALSE(PathExists(page));
  }
}

TEST_F(Opener, ProfileFolderLocation) {
  struct Case {
    const char* name;
    std::string home, cacheHome, tmpDir;
    std::string expectedBase;
  } cases[] = {
      {"the cache folder named by the environment", tmp / "h1", tmp / "xdg", tmp / "t",
       tmp / "xdg"},
      {"the cache folder in the home directory", tmp / "h2", "", tmp / "t", tmp / "h2/.cache"},
      {"a relative cache folder is not used", tmp / "h3", "relative/cache", tmp / "t",
       tmp / "h3/.cache"},
      {"no home directory: the temporary folder", "", "", tmp / "t4", tmp / "t4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three are set each time because env is shared by the cases. An empty string stands for a
    // variable that is not set. In the first case both a home and a cache folder are given, and
    // the cache folder wins.
    env.Home = c.home;
    env.CacheHome = c.cacheHome;
    env.TmpDir = c.tmpDir;
    auto dir = appWindowProfileDir(env);
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(*dir, c.expectedBase + "/duskharbor-launcher-window");
    EXPECT_EQ(permissions(*dir), 0700u);
    // Kept between runs.
    WriteFileOrDie(*dir + "/Local State", "{}");
    // A second call has to accept the folder the first one made and leave its contents alone.
    auto again = appWindowProfileDir(env);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(ReadFileOrEmpty(*dir + "/Local State"), "{}");
  }
}

TEST_F(Opener, ExistingProfileFolderIsNarrowedToTheOwner) {
  ASSERT_EQ(::mkdir(env.CacheHome.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(profile().c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask, for example 0777 to 0755 under 022. chmod is not, so the
  // folder really starts open to everyone.
  ASSERT_EQ(::chmod(profile().c_str(), 0777), 0);
  auto dir = appWindowProfileDir(env);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(permissions(profile()), 0700u);
}

// A profile folder the launcher cannot trust is not used, and the browser
// still opens the page (with six arguments instead of seven).
TEST_F(Opener, UntrustedProfileFolderIsLeftOut) {
  struct Case {
    const char* name;
    std::function<bool()> arrange;  // false: cannot be arranged here
  } cases[] = {
      {"a symbolic link to another folder",
       [&] {
         ::mkdir((tmp / "elsewhere").c_str(), 0700);
         // The target is a private folder of the same user, so the link itself is the only ground
         // for refusing it.
         return ::symlink((tmp / "elsewhere").c_str(), profile().c_str()) == 0;
       }},
      {"a file",
       [&] {
         WriteFileOrDie(profile(), "x");
         return true;
       }},
      {"a folder of another user",
       [&] {
         // Giving a folder to another owner needs root. For an ordinary account the case reports
         // false and the loop skips it with a message.
         if (::geteuid() != 0) return false;
         return ::mkdir(profile().c_str(), 0777) == 0 &&
                ::chown(profile().c_str(), 65534, 65534) == 0;
       }},
  };
  const std::string browser = program("chromium");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(env.CacheHome);
    // waitForArgs returns as soon as this file exists, so a record left from the previous case
    // would be taken for the new one.
    std::filesystem::remove(browser + ".args");
    ASSERT_EQ(::mkdir(env.CacheHome.c_str(), 0755), 0);
    if (!c.arrange()) {
      std::printf("not arranged here (needs root): %s\n", c.name);
      continue;
    }
    auto dir = appWindowProfileDir(env);
    EXPECT_FALSE(dir);

    auto window = OpenAppWindow(kURL, env);
    ASSERT_TRUE(window) << window.error().Message();
    EXPECT_EQ(window->Mode, "chromium");
    auto args = waitForArgs(browser);
    // The usual seven without "--user-data-dir". RunningAsRoot is false here, so no sandbox switch
    // is added.
    EXPECT_EQ(args.size(), 6u);
    for (const auto& a : args) EXPECT_EQ(a.find("--user-data-dir"), std::string::npos) << a;
    // The start page then lies in the temporary folder, as private.
    EXPECT_EQ(startPageOf(args).rfind(env.TmpDir + "/start-", 0), 0u);
    EXPECT_EQ(ReadFileOrEmpty(tmp / "elsewhere/Local State"), "");
  }
}

TEST_F(Opener, FallsBackToTheDefaultBrowser) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"no app-mode browser", [] {}},
      {"the browser cannot be started",
       [&] {
         // The file is executable and begins like an ELF binary but is none, so it is found as a
         // candidate and fails only when started. The literal is split because \x would take the E
         // as a further hex digit. The length 12 is one byte for \x7f and eleven for the rest.
         WriteFileOrDie(tmp / "bin/chromium",
                        std::string("\x7f"
                                    "ELF garbage",
                                    12),
                        0755);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This also removes the records of the previous case, which lie beside the programs.
    std::filesystem::remove_all(tmp / "bin");
    const std::string opener = program("xdg-open");
    // Debian's `open` is another program altogether; it is never asked.
    const std::string debianOpen = program("open");
    c.arrange();

    auto window = OpenAppWindow(kURL, env);
    ASSERT_TRUE(window) << window.error().Message();
    EXPECT_EQ(window->Mode, "default-browser");
    auto args = waitForArgs(opener);
    EXPECT_EQ(args.size(), 1u);
    EXPECT_EQ(startPageOf(args), window->StartPage.Path());
    // That something does not start cannot be polled for, so a wrongly started `open` gets 100 ms
    // to leave its record before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(PathExists(debianOpen + ".args"));
  }
}

TEST_F(Opener, FailsWhenNothingCanShowThePage) {
  // The only program present is one the opener must not use, so both the browser search and the
  // fallback come up empty.
  program("open");
  auto mode = OpenAppWindow(kURL, env);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Message(), "xdg-open: executable file not found in the search path");
  // No start page is left behind.
  for (const auto& e : std::filesystem::directory_iterator(profile())) {
    // rfind with position 0 matches only at the start of the name, so npos means the entry is not
    // a start page. Other entries in the profile folder are allowed.
    EXPECT_EQ(e.path().filename().string().rfind("start-", 0), std::string::npos) << e.path();
  }

  WriteFileOrDie(tmp / "bin/xdg-open",
                 std::string("\x7f"
                             "ELF garbage",
                             12),
                 0755);
  // Now xdg-open is found but cannot be executed. The failure to start must come back as this
  // call's error, with the system's reason in it, and not as a window that never appears.
  mode = OpenAppWindow(kURL, env);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Message(), "start xdg-open: Exec format error");
}

}  // namespace
}  // namespace dh::test
