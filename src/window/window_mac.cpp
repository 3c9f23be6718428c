// macOS: browsers are application bundles in /Applications or
// ~/Applications; `open` hands a URL to the default browser.
#include "window/window.h"

#include "base/paths.h"
#include "window/window_platform.h"

namespace dh {
namespace {

// The executables inside the bundles, in order of preference.
constexpr const char* kBundleExecutables[] = {
    "Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
    "Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
    "Applications/Chromium.app/Contents/MacOS/Chromium",
};

}  // namespace

std::vector<std::string> AppModeBrowserCandidates(const WindowEnvironment& env) {
  std::vector<std::string> out;
  // Every system-wide installation comes before any in the user's folder.
  for (const char* exe : kBundleExecutables) out.push_back(JoinPath("/", exe));
  if (!env.Home.empty()) {
    for (const char* exe : kBundleExecutables) out.push_back(JoinPath(env.Home, exe));
  }
  return out;
}

namespace window_platform {

std::string CacheDir(const WindowEnvironment& env) {
  if (env.Home.empty()) return {};
  return JoinPath(env.Home, "Library/Caches");
}

const char* DefaultBrowserOpener() { return "open"; }

// The window server is there for every user session.
std::string NoWindowReason(const WindowEnvironment&) { return {}; }

bool NeedsNoSandbox(const WindowEnvironment&) { return false; }

}  // namespace window_platform
}  // namespace dh
