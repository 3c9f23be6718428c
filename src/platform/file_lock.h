#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/files.h"

namespace dh {

// An exclusive advisory lock on a lock file, held for the lifetime of the
// object. Other processes, and other FileLock objects of this process, that
// try the same path fail at once instead of waiting.
//
// The lock file is created rw-r--r-- (never through a link at its name: a
// link, pipe or other non-file found there is removed and a file made in its
// place; a directory there is an error that says to remove it) and
// removed again when the lock is released; a process that ends without
// releasing it (killed) leaves the file behind, unlocked, and the next holder
// uses it. A holder always locks the file that is at the path at that moment,
// so a removal racing with a new attempt cannot give two holders.
class FileLock {
 public:
  // Takes the lock on path. When another holder has it the error is
  // "lock <path> is held" with errno EWOULDBLOCK attached, so callers can tell
  // a busy lock from a file-system failure (whose text is the system's).
  static Result<FileLock> TryAcquire(const std::string& path);
  // TryAcquire's last step, for a descriptor of the regular file it opened at
  // path: locks it, then makes sure the file is still the one at path. Empty
  // when it no longer is (the previous holder removed it after the open; a
  // lock on it would exclude nobody), and TryAcquire opens again. Errors as
  // TryAcquire's.
  static Result<std::optional<FileLock>> LockOpened(UniqueFd opened, const std::string& path);

  FileLock(FileLock&& o) noexcept = default;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Removes the lock file and releases the lock.
  ~FileLock();

  const std::string& Path() const { return path_; }

 private:
  FileLock() = default;
  void release();

  std::string path_;
  UniqueFd fd_;
};

}  // namespace dh
