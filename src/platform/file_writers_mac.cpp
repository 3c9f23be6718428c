#include "platform/file_writers.h"

// Newer macOS systems grant a read lease only while nobody has the file open
// for writing, as Linux does; their break is announced through kqueue, never
// by a signal. Without the facility nobody can be ruled out.

#include <fcntl.h>

#include <cerrno>

namespace dh {

FileWriters FileWritersOf(int readOnlyFd) {
#if defined(F_SETLEASE) && defined(F_RDLCK) && defined(F_UNLCK)
  if (::fcntl(readOnlyFd, F_SETLEASE, F_RDLCK) != 0) {
    return errno == EAGAIN ? FileWriters::kSome : FileWriters::kUnknown;
  }
  (void)::fcntl(readOnlyFd, F_SETLEASE, F_UNLCK);
  return FileWriters::kNone;
#else
  (void)readOnlyFd;
  return FileWriters::kUnknown;
#endif
}

}  // namespace dh
