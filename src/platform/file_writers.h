#pragma once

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

}  // namespace dh
