#include "platform/file_writers.h"

// Newer macOS systems grant a read lease only while nobody has the file open
// for writing, as Linux does; their break is announced through kqueue, never
// by a signal. Without the facility nobody can be ruled out.

#include <fcntl.h>
#include <sys/event.h>
#include <sys/time.h>

#include <cerrno>
#include <utility>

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

// The lease is what keeps writers out; its break, and any write that got
// through all the same, is announced on the kqueue registered with it.
#if defined(F_SETLEASE) && defined(F_GETLEASE) && defined(F_RDLCK) && defined(F_UNLCK) && \
    defined(NOTE_LEASE_DOWNGRADE) && defined(NOTE_LEASE_RELEASE)
std::unique_ptr<WriterWatch> WriterWatch::Start(UniqueFd readOnly) {
  if (!readOnly.valid() || ::fcntl(readOnly.get(), F_SETLEASE, F_RDLCK) != 0) return nullptr;
  UniqueFd events(::kqueue());
  struct kevent change;
  EV_SET(&change, readOnly.get(), EVFILT_VNODE, EV_ADD | EV_CLEAR,
         NOTE_LEASE_DOWNGRADE | NOTE_LEASE_RELEASE | NOTE_WRITE | NOTE_EXTEND, 0, nullptr);
  const struct timespec none = {0, 0};
  if (!events.valid() || ::kevent(events.get(), &change, 1, nullptr, 0, &none) != 0) {
    (void)::fcntl(readOnly.get(), F_SETLEASE, F_UNLCK);
    return nullptr;
  }
  return std::unique_ptr<WriterWatch>(new WriterWatch(std::move(readOnly), std::move(events)));
}

WriterWatch::~WriterWatch() { (void)::fcntl(fd_.get(), F_SETLEASE, F_UNLCK); }

bool WriterWatch::Undisturbed() const {
  struct kevent got;
  const struct timespec none = {0, 0};
  return ::kevent(events_.get(), nullptr, 0, &got, 1, &none) == 0 &&
         ::fcntl(fd_.get(), F_GETLEASE) == F_RDLCK;
}
#else
std::unique_ptr<WriterWatch> WriterWatch::Start(UniqueFd) { return nullptr; }

WriterWatch::~WriterWatch() = default;

bool WriterWatch::Undisturbed() const { return false; }
#endif

}  // namespace dh
