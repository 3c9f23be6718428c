// Linux: the running executable is the target of /proc/self/exe.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "file_util.h"
#include "updater.h"

namespace dh {

namespace {
// The working directory when the process started, for a relative path.
const std::string& startupWorkingDir() {
  static const std::string dir = [] {
    std::vector<char> buf(PATH_MAX);
    return getcwd(buf.data(), buf.size()) ? std::string(buf.data()) : std::string();
  }();
  return dir;
}
// Taken while static objects are initialised, before main can change directory.
[[maybe_unused]] const std::string& kStartupDirInit = startupWorkingDir();
}  // namespace

Result<std::string> resolveCurrentExecutable() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return Fail(Error::FromErrno("readlink /proc/self/exe", errno));
  std::string path(buf.data(), static_cast<size_t>(n));
  if (path.empty()) return Fail("executable path is empty");
  if (path.front() != '/') {
    if (path.rfind("./", 0) == 0) path = path.substr(2);
    path = JoinPath(startupWorkingDir(), path);
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out(resolved);
  std::free(resolved);
  if (out.empty()) return path;
  return out;
}

}  // namespace dh
