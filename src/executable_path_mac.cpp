// macOS: the loader knows the path the executable was started from.
#include <mach-o/dyld.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "file_util.h"
#include "updater.h"

namespace dh {

namespace {
const std::string& startupWorkingDir() {
  static const std::string dir = [] {
    std::vector<char> buf(PATH_MAX);
    return getcwd(buf.data(), buf.size()) ? std::string(buf.data()) : std::string();
  }();
  return dir;
}
[[maybe_unused]] const std::string& kStartupDirInit = startupWorkingDir();
}  // namespace

Result<std::string> resolveCurrentExecutable() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Fail("executable path unavailable");
  std::string path(buf.data());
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
