#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dh {

// Creates path, cleaned lexically first ("a//y/../z/" is "a/z"), and any
// missing parents with the given permission bits. An existing directory is
// fine; an existing non-directory is an error.
Result<void> MkdirAll(const std::string& path, unsigned mode = 0755);

// Reads a whole file. A missing file gives an error of kind kNotFound.
Result<std::string> ReadFile(const std::string& path);

// Writes data to path + ".tmp" (created with `mode`, or truncated), flushes it
// to stable storage, and renames it over path, so a reader sees either the old
// or the complete new content. Any failure after the temporary file was opened
// removes it; the previous content of path is untouched. The directory itself
// is not flushed and must already exist.
Result<void> atomicWriteFile(const std::string& path, std::string_view data, unsigned mode);

// True when path exists (following symbolic links) and is not a directory.
bool fileExists(const std::string& path);

// Flushes a file descriptor's data to stable storage: F_FULLFSYNC where the
// platform has it (falling back to fsync when the file system refuses it),
// fsync elsewhere; EINTR is retried.
Result<void> syncFileDescriptor(int fd, std::string_view pathForErrors);

// Owns a file descriptor: closed on destruction, move leaves -1.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and reports the close error (the descriptor is released either way).
  Result<void> close(std::string_view pathForErrors);

 private:
  int fd_ = -1;
};

// Writes all of data to fd, retrying short writes and EINTR.
Result<void> WriteAll(int fd, const void* data, size_t len, std::string_view pathForErrors);

}  // namespace dh
