#include "window/window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/process.h"
#include "window/window_platform.h"

namespace dh {
namespace {

constexpr int kWindowWidth = 940;
constexpr int kWindowHeight = 560;

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // The regular-file test is needed because a directory with search permission also passes
  // access(X_OK). stat follows links, so a link to a program counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string tempBase(const WindowEnvironment& env) {
  // A relative TMPDIR would depend on the working directory, so it is passed over for /tmp.
  if (!env.TmpDir.empty() && env.TmpDir.front() == '/') return env.TmpDir;
  return "/tmp";
}

// The folder the profile lives in.
std::string profileBase(const WindowEnvironment& env) {
  std::string base = window_platform::CacheDir(env);
  if (!base.empty()) return base;
  return tempBase(env);
}

// Text for an HTML attribute value in double quotes.
std::string escapeAttribute(std::string_view s) {
  std::string out;
  // One pass over the input, so an ampersand that an escape brings in is not escaped again:
  // "?a=1&b=2" becomes "?a=1&amp;b=2".
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A meta refresh rather than a script: one navigation only, so the one-time
// code is never spent by a request whose answer is then dropped.
std::string startPageHTML(const std::string& url) {
  const std::string to = escapeAttribute(url);
  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n";
  html += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  html += "<meta http-equiv=\"refresh\" content=\"0; url=" + to + "\">\n";
  html += "<title>DUSKHARBOR // FORGE</title></head>\n";
  html += "<body><a href=\"" + to + "\">DUSKHARBOR // FORGE</a></body></html>\n";
  return html;
}

}  // namespace

Result<StartPage> StartPage::Write(const std::string& dir, const std::string& url) {
  // mkstemps replaces the six X characters in this buffer, so the name must be writable and is
  // final only after the call. The 5 passed to it is the length of ".html", which stays as it is.
  std::string name = JoinPath(dir, "start-XXXXXX.html");
  // mkstemps creates the file exclusively, mode 0600, never through a link.
  UniqueFd fd(::mkstemps(name.data(), 5));
  if (!fd.valid()) return Fail(Error::FromErrno("create start page in " + Quote(dir), errno));
  // The object takes over the file before anything is written, so a failed write or close below
  // removes the file when page goes out of scope.
  StartPage page(name);
  const std::string html = startPageHTML(url);
  if (auto w = WriteAll(fd.get(), html.data(), html.size(), name); !w) return Fail(w.error());
  if (auto c = fd.close(name); !c) return Fail(c.error());
  return page;
}

StartPage& StartPage::operator=(StartPage&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    // A moved-from string has an unspecified value; without the clear, the source's destructor
    // could delete the file that now belongs to this object.
    o.path_.clear();
  }
  return *this;
}

StartPage::~StartPage() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string StartPage::FileURL() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Bytes are taken as unsigned because isalnum is undefined for negative values and the shifts
  // index kHex. A space (0x20) becomes "%20" and the byte 0xC3 becomes "%C3".
  for (unsigned char c : path_) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

WindowEnvironment WindowEnvironment::FromProcess() {
  return WindowEnvironment{
      .Home = envOrEmpty("HOME"),
      .TmpDir = envOrEmpty("TMPDIR"),
      .CacheHome = envOrEmpty("XDG_CACHE_HOME"),
      .SearchPath = envOrEmpty("PATH"),
      .Display = envOrEmpty("DISPLAY"),
      .WaylandDisplay = envOrEmpty("WAYLAND_DISPLAY"),
      .RunningAsRoot = ::geteuid() == 0,
      .Environment = CurrentEnvironment(),
  };
}

std::string NoWindowReason(const WindowEnvironment& env) {
  return window_platform::NoWindowReason(env);
}

std::string FindOnSearchPath(std::string_view name, std::string_view searchPath) {
  while (true) {
    size_t colon = searchPath.find(':');
    // Without a further colon, find gives npos and substr takes the whole rest, so the last entry
    // is still tried before the loop ends. An empty search path is one empty entry and gives an
    // empty result.
    std::string_view dir = searchPath.substr(0, colon);
    // An empty or relative entry would run whatever the working directory holds.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = JoinPath(dir, name);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    searchPath.remove_prefix(colon + 1);
  }
}

std::string findAppModeBrowser(const WindowEnvironment& env) {
  for (const std::string& path : AppModeBrowserCandidates(env)) {
    if (fileExists(path)) return path;
  }
  return {};
}

Result<std::string> appWindowProfileDir(const WindowEnvironment& env) {
  const std::string dir = JoinPath(profileBase(env), kWindowProfileName);
  if (auto made = MkdirAll(dir, 0700); !made) return Fail(made.error());

  // The folder may predate us, and below a shared /tmp someone else may have
  // made it (or a link of that name) to read or plant the browser's profile.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno("open window profile " + Quote(dir), errno));
  struct stat st {};
  // Owner and mode are read and changed through the open descriptor, so they concern the folder
  // that was opened even if its name is given to something else meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return Fail(Error::FromErrno("stat window profile " + Quote(dir), errno));
  }
  if (st.st_uid != ::geteuid()) {
    return Fail("window profile " + Quote(dir) + " belongs to another user");
  }
  // The mask takes in the set-ID and sticky bits as well, so a folder with mode 0755 or 01700 is
  // brought to 0700, while one that already fits is left untouched.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return Fail(Error::FromErrno("restrict window profile " + Quote(dir), errno));
  }
  return dir;
}

std::vector<std::string> AppWindowArgs(const std::string& url, const std::string& profileDir,
                                       bool noSandbox) {
  std::vector<std::string> args = {
      "--app=" + url,
      "--window-size=" + std::to_string(kWindowWidth) + "," + std::to_string(kWindowHeight),
      "--disable-extensions",
      "--no-first-run",
      "--no-default-browser-check",
      // The page's address carries its one-time code, and then its session's
      // token in the fragment: a window that keeps no history, cache or
      // cookies on disk leaves neither in the profile.
      "--incognito",
  };
  if (!profileDir.empty()) args.push_back("--user-data-dir=" + profileDir);
  if (noSandbox) args.push_back("--no-sandbox");
  return args;
}

Result<void> openDefaultBrowser(const std::string& url, const WindowEnvironment& env) {
  const char* opener = window_platform::DefaultBrowserOpener();
  std::string program = FindOnSearchPath(opener, env.SearchPath);
  if (program.empty()) {
    return Fail(std::string(opener) + ": executable file not found in the search path");
  }
  if (auto started = StartDetached(program, {url}, "", env.Environment); !started) {
    return Fail(Error::Wrap("start " + std::string(opener), started.error()));
  }
  return Ok();
}

Result<AppWindow> OpenAppWindow(const std::string& url, const WindowEnvironment& env) {
  // Without a profile folder of its own the browser still opens the page.
  auto profile = appWindowProfileDir(env);
  auto page = StartPage::Write(profile ? *profile : tempBase(env), url);
  if (!page) return Fail(Error::Wrap("write start page", page.error()));
  // Taken before the page is moved into a result. The page itself moves only on a successful
  // return, so after a browser fails to start, the same file still serves the default browser.
  const std::string target = page->FileURL();
  if (std::string browser = findAppModeBrowser(env); !browser.empty()) {
    // An empty profile leaves out --user-data-dir, so the browser then runs with its usual
    // profile.
    auto args = AppWindowArgs(target, profile ? *profile : std::string(),
                              window_platform::NeedsNoSandbox(env));
    // A browser that cannot be started is passed over for the default one.
    if (StartDetached(browser, args, "", env.Environment)) {
      return AppWindow{BaseName(browser), std::move(*page)};
    }
  }
  if (auto opened = openDefaultBrowser(target, env); !opened) return Fail(opened.error());
  return AppWindow{std::string(kDefaultBrowserMode), std::move(*page)};
}

Result<AppWindow> OpenAppWindow(const std::string& url) {
  return OpenAppWindow(url, WindowEnvironment::FromProcess());
}

}  // namespace dh
