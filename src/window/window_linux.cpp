// Linux: browsers are programs on the search path; xdg-open hands a URL to
// the desktop's default browser. (Debian's `open` is another program.)
#include "window/window.h"

#include "base/paths.h"
#include "window/window_platform.h"

namespace dh {
namespace {

// Program names of app-mode capable browsers, in order of preference: the
// same families as on macOS, under the names their packages install.
constexpr const char* kBrowserPrograms[] = {
    "google-chrome", "google-chrome-stable", "microsoft-edge", "microsoft-edge-stable",
    "brave-browser", "brave-browser-stable", "chromium",       "chromium-browser",
};

}  // namespace

std::vector<std::string> AppModeBrowserCandidates(const WindowEnvironment& env) {
  std::vector<std::string> out;
  for (const char* name : kBrowserPrograms) {
    if (std::string path = FindOnSearchPath(name, env.SearchPath); !path.empty()) {
      out.push_back(path);
    }
  }
  return out;
}

namespace window_platform {

std::string CacheDir(const WindowEnvironment& env) {
  if (!env.CacheHome.empty() && env.CacheHome.front() == '/') return env.CacheHome;
  if (env.Home.empty()) return {};
  return JoinPath(env.Home, ".cache");
}

const char* DefaultBrowserOpener() { return "xdg-open"; }

std::string NoWindowReason(const WindowEnvironment& env) {
  if (env.Display.empty() && env.WaylandDisplay.empty()) {
    return "neither DISPLAY nor WAYLAND_DISPLAY is set";
  }
  return {};
}

// Chromium refuses to run as root with its sandbox on; for any other user
// the sandbox stays.
bool NeedsNoSandbox(const WindowEnvironment& env) { return env.RunningAsRoot; }

}  // namespace window_platform
}  // namespace dh
