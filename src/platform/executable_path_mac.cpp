// macOS: the loader knows the path the executable was started from.
#include "platform/executable_path.h"

#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

namespace dh {

Result<std::string> OSExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Fail("executable path unavailable");
  return std::string(buf.data());
}

}  // namespace dh
