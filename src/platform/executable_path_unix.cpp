// The launcher's own executable: the system's answer made absolute, with
// symbolic links resolved.
#include "platform/executable_path.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "base/paths.h"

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
  auto reported = OSExecutablePath();
  if (!reported) return Fail(reported.error());
  std::string path = *reported;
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
