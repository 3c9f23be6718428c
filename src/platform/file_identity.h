#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace dh {

// What tells one file apart from another, and one state of a file from a
// later one, without reading its content: the device and inode it lives on,
// its length and the time of its last modification (nanoseconds since the
// epoch, as precise as the file system keeps it).
//
// Two equal identities name the same file with the same length and no write
// recorded in between. A write that lands within the file system's timestamp
// granularity of the previous one and keeps the length is not told apart, so
// this is a guard against replacement and against later writers, not a
// substitute for reading the content.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of an open descriptor. Fails with the fstat error.
Result<FileIdentity> fileIdentity(int fd, const std::string& pathForErrors);

// The identity of the file a path names, following symbolic links. Fails with
// the stat error (kNotFound for a missing file).
Result<FileIdentity> fileIdentityAt(const std::string& path);

}  // namespace dh
