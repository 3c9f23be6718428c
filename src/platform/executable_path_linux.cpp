// Linux: the running executable is the target of /proc/self/exe.
#include "platform/executable_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace dh {

Result<std::string> OSExecutablePath() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return Fail(Error::FromErrno("readlink /proc/self/exe", errno));
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace dh
