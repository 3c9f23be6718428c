#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dh {

// What the app window opener looks at and hands on. FromProcess() reads the
// process's own environment; tests point the fields at temporary folders.
struct WindowEnvironment {
  std::string Home;                      // HOME; empty when unset
  std::string TmpDir;                    // TMPDIR; empty when unset
  std::string CacheHome;                 // XDG_CACHE_HOME; read on Linux only
  std::string SearchPath;                // PATH, where programs started by name are looked up
  std::string Display;                   // DISPLAY (X11); read on Linux only
  std::string WaylandDisplay;            // WAYLAND_DISPLAY; read on Linux only
  bool RunningAsRoot = false;            // the effective user is root
  std::vector<std::string> Environment;  // "NAME=value" entries for the started programs

  static WindowEnvironment FromProcess();
};

// The mode reported when the page went to the default browser.
inline constexpr std::string_view kDefaultBrowserMode = "default-browser";

// Name of the window profile folder inside the cache (or temporary) directory.
inline constexpr std::string_view kWindowProfileName = "duskharbor-launcher-window";

// A small HTML file, readable by its owner alone, that forwards the browser
// to an address. The page's address carries a one-time secret, and a
// program's command line can be read by every user of the machine (ps), so
// the browser is handed this file instead of the address. The file is
// removed when the object goes; moving leaves the source empty.
class StartPage {
 public:
  // Writes a fresh "start-XXXXXX.html" (mode 0600, a name no one else
  // chose) in dir, forwarding to url. Fails when it cannot be created.
  static Result<StartPage> Write(const std::string& dir, const std::string& url);

  StartPage() = default;
  StartPage(StartPage&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  StartPage& operator=(StartPage&& o) noexcept;
  StartPage(const StartPage&) = delete;
  StartPage& operator=(const StartPage&) = delete;
  ~StartPage();

  // The file's path; empty for an empty object.
  const std::string& Path() const { return path_; }
  // "file://" and the path, percent-encoded where a URL needs it.
  std::string FileURL() const;

 private:
  explicit StartPage(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A window opened on the page: how, and the start page it was handed, which
// must stay until the browser has read it (the caller keeps this for as long
// as the page is served).
struct AppWindow {
  std::string Mode;  // the browser executable's file name, or "default-browser"
  dh::StartPage StartPage;
};

// Why no window can be shown here, or empty text when one may be tried. On
// Linux a browser window needs a display server, named by DISPLAY (X11) or
// WAYLAND_DISPLAY; without either a browser started for the page dies at
// once. On macOS a window can always be tried.
std::string NoWindowReason(const WindowEnvironment& env);

// Shows url in an application-mode window (no tabs, no address bar) of the
// first Chromium-family browser found, with a private profile in which it
// records nothing (see AppWindowArgs); when there is
// none, or it cannot be started, hands it to the default browser instead.
// Either way the program is given a start page (see StartPage), written into
// the profile folder, or into $TMPDIR (absolute only) or /tmp when that
// folder cannot be had; url itself appears on no command line. Programs
// start detached, with env.Environment, and are never waited for; nothing
// here learns whether a window actually appeared.
//
// Returns the mode: the browser executable's file name ("Google Chrome",
// "chromium") or "default-browser", with the start page. Fails when the
// start page cannot be written ("write start page: <cause>"), or when the
// default browser's opener cannot be started either; the error then says why.
Result<AppWindow> OpenAppWindow(const std::string& url, const WindowEnvironment& env);
Result<AppWindow> OpenAppWindow(const std::string& url);

// The browser executables tried, most preferred first. On macOS the
// system-wide application bundles, then those in the user's Applications
// folder (only with a home directory). On Linux the app-mode capable
// browsers' usual program names, each looked up on env.SearchPath (only
// executable files count; empty and relative entries are skipped).
std::vector<std::string> AppModeBrowserCandidates(const WindowEnvironment& env);

// The first candidate that exists and is not a directory, or empty text.
std::string findAppModeBrowser(const WindowEnvironment& env);

// The window profile folder: the user's cache directory (macOS:
// ~/Library/Caches; Linux: $XDG_CACHE_HOME when absolute, else ~/.cache)
// joined with kWindowProfileName, or below $TMPDIR (absolute only) or /tmp
// without a home directory. Created with missing parents, mode 0700, and kept
// between runs. An existing folder must be a real directory (not a symbolic
// link) owned by the effective user; wider permissions are narrowed to 0700.
// Fails, leaving other files alone, when any of that cannot be had.
Result<std::string> appWindowProfileDir(const WindowEnvironment& env);

// The browser's arguments: --app=url, the window size 940x560,
// --disable-extensions, --no-first-run, --no-default-browser-check,
// --incognito (the window records no history and keeps nothing of the page
// on disk), then --user-data-dir=profileDir unless profileDir is empty, then --no-sandbox
// when noSandbox is set (a Chromium build refuses to run as root without it).
std::vector<std::string> AppWindowArgs(const std::string& url, const std::string& profileDir,
                                       bool noSandbox);

// Hands url (a web address or a file URL) to the default browser through the platform's opener
// (macOS: `open`; Linux: `xdg-open`), looked up on env.SearchPath and started detached. Fails when
// it is not found or cannot be started.
Result<void> openDefaultBrowser(const std::string& url, const WindowEnvironment& env);

// The first executable regular file named `name` in the folders of
// SearchPath (colon-separated; empty and relative entries skipped), or empty
// text.
std::string FindOnSearchPath(std::string_view name, std::string_view searchPath);

}  // namespace dh
