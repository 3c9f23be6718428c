#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace dh {

// What tells one file apart from another, and one state of a file from a
// later one, without reading its content: the device and inode it lives on,
// its length, and the times of its last modification and of its last status
// change (nanoseconds since the epoch, as precise as the file system keeps
// them).
//
// Every change of a file's bytes made through the file system moves its
// status-change time to the current time, and no process can set that time
// back (setting the modification time back moves it too). A write that lands
// within the file system's timestamp granularity of the previous change and
// keeps the length is not told apart, and neither are writes through a
// shared mapping whose page is already dirty; known_digest.h says how the
// launcher rules those out before it trusts an identity.
struct FileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNs = 0;
  int64_t ChangedNs = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The same file with the same length and modification time: no write recorded
// in between, though its status may have changed (a rename, a new mode).
bool SameContentState(const FileIdentity& a, const FileIdentity& b);

// The identity of an open descriptor. Fails with the fstat error.
Result<FileIdentity> FileIdentityOf(int fd, const std::string& pathForErrors);

// The identity of the file a path names, following symbolic links. Fails with
// the stat error (kNotFound for a missing file).
Result<FileIdentity> FileIdentityAt(const std::string& path);

}  // namespace dh
