#include "platform/direct_io.h"

// F_NOCACHE keeps the data out of the unified buffer cache; aligned writes
// then go to the device directly, and unaligned ones still work.

#include <fcntl.h>

#include <cerrno>

namespace dh {

Result<void> SetDirectIO(int fd, bool on) {
  if (::fcntl(fd, F_NOCACHE, on ? 1 : 0) != 0) return Fail(Error::FromErrno("direct I/O", errno));
  return Ok();
}

}  // namespace dh
