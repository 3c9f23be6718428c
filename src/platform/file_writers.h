#pragma once

#include <memory>

#include "base/unique_fd.h"

namespace dh {

// Whether any process, this one included, holds a file open for writing or
// mapped shared and writable. Only such a holder can change the file's bytes
// without moving its times (a write into a page of a shared mapping that is
// already dirty moves nothing until the page is written out, and on some file
// systems never), so a file with no writer keeps its content until its
// identity changes.
enum class FileWriters {
  kNone,     // nobody at the moment of the call
  kSome,     // at least one
  kUnknown,  // the system cannot tell (not the file's owner, a file system
             // without the facility, a platform without it)
};

// Asks about the file open as fd, which must be open for reading only. Has no
// lasting effect on the file or on other processes.
FileWriters FileWritersOf(int readOnlyFd);

// Watches one file, through a descriptor open for reading, for anyone opening
// it for writing or truncating it from the moment the watch is set: as long
// as Undisturbed() holds, nobody has been able to change its bytes since. A
// watch can only be set while nobody holds the file open for writing (or
// mapped shared and writable), and only by the file's owner.
//
// On Linux the watch is a read lease: an open for writing waits until the
// watch ends (at most the system's lease-break time), so a watch is kept only
// for a few moments. Where the system offers nothing of the kind, no watch is
// ever set.
class WriterWatch {
 public:
  // Sets a watch on the file open as readOnly; empty when it cannot be set
  // (a writer holds the file, not its owner, no such facility).
  static std::unique_ptr<WriterWatch> Start(UniqueFd readOnly);
  // Ends the watch: a writer waiting for it goes ahead.
  ~WriterWatch();
  WriterWatch(const WriterWatch&) = delete;
  WriterWatch& operator=(const WriterWatch&) = delete;

  // True while nobody has opened the file for writing or truncated it since
  // Start (a writer waiting to get in counts as one).
  bool Undisturbed() const;
  // The watched descriptor, open for reading.
  int Fd() const { return fd_.get(); }

 private:
  WriterWatch(UniqueFd fd, UniqueFd events) : fd_(std::move(fd)), events_(std::move(events)) {}

  UniqueFd fd_;
  UniqueFd events_;  // where the system reports to a queue of its own
};

}  // namespace dh
