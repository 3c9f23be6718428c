#include "platform/file_writers.h"

// Linux grants a read lease only while no process has the file open for
// writing (a shared writable mapping keeps it open so), and only to the file's
// owner.

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <utility>

namespace dh {

FileWriters FileWritersOf(int readOnlyFd) {
  // Should another process open the file for writing while the lease is
  // held, its break is signalled to this one; SIGURG is ignored unless a
  // program asks for it, where the default SIGIO would end the process.
  if (::fcntl(readOnlyFd, F_SETSIG, SIGURG) != 0) return FileWriters::kUnknown;
  if (::fcntl(readOnlyFd, F_SETLEASE, F_RDLCK) != 0) {
    return errno == EAGAIN ? FileWriters::kSome : FileWriters::kUnknown;
  }
  (void)::fcntl(readOnlyFd, F_SETLEASE, F_UNLCK);
  return FileWriters::kNone;
}

// A writer's open marks the lease for release and waits for it; the lease
// then reads as the type it is to become.
std::unique_ptr<WriterWatch> WriterWatch::Start(UniqueFd readOnly) {
  if (!readOnly.valid() || ::fcntl(readOnly.get(), F_SETSIG, SIGURG) != 0 ||
      ::fcntl(readOnly.get(), F_SETLEASE, F_RDLCK) != 0) {
    return nullptr;
  }
  return std::unique_ptr<WriterWatch>(new WriterWatch(std::move(readOnly), UniqueFd()));
}

WriterWatch::~WriterWatch() { (void)::fcntl(fd_.get(), F_SETLEASE, F_UNLCK); }

bool WriterWatch::Undisturbed() const { return ::fcntl(fd_.get(), F_GETLEASE) == F_RDLCK; }

}  // namespace dh
