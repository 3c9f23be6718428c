/*
 * Reads the descriptor's status flags and writes them back with only O_DIRECT changed, skipping
 * the second call when nothing would change.
 */
#include "platform/direct_io.h"

#include <fcntl.h>

#include <cerrno>

namespace dh {

Result<void> SetDirectIO(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Fail(Error::FromErrno("direct I/O", errno));
  int wanted = on ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) {
    return Fail(Error::FromErrno("direct I/O", errno));
  }
  return Ok();
}

}  // namespace dh
