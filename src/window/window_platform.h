#pragma once

// What window.cpp asks of its platform variant (window_mac.cpp,
// window_linux.cpp). AppModeBrowserCandidates is declared in window.h.

#include <string>

#include "window/window.h"

namespace dh::window_platform {

// The user's cache directory, or empty text when it cannot be determined.
std::string CacheDir(const WindowEnvironment& env);

// Program name of the default-browser opener, looked up on the search path.
const char* DefaultBrowserOpener();

// Why no window can be shown, or empty text (see NoWindowReason).
std::string NoWindowReason(const WindowEnvironment& env);

// Whether the browser needs --no-sandbox to start for this user.
bool NeedsNoSandbox(const WindowEnvironment& env);

}  // namespace dh::window_platform
