#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace dh {

// Creates path, cleaned lexically first ("a//y/../z/" is "a/z"), and any
// missing parents with the given permission bits. An existing directory is
// fine; an existing non-directory is an error.
Result<void> MkdirAll(const std::string& path, unsigned mode = 0755);

// Reads a whole file. A missing file gives an error of kind kNotFound.
Result<std::string> ReadFile(const std::string& path);

// The bound on the files the launcher keeps for itself (its settings and
// records), far above what any of them holds.
inline constexpr size_t kMaxRecordFileBytes = size_t{1} << 20;

// Reads one of those files (links followed) without ever waiting for a
// writer: anything but a regular file (a FIFO, a device, a directory) fails
// with "read PATH: not a regular file", and one longer than MaxBytes with
// "read PATH: more than N bytes", before it is read. A missing file gives an
// error of kind kNotFound.
Result<std::string> ReadRecordFile(const std::string& path, size_t maxBytes = kMaxRecordFileBytes);

// Writes data to path + ".tmp", flushes it to stable storage, renames it over
// path and flushes the directory, so a reader sees either the old or the
// complete new content, also after a power loss. Whatever stands at the
// temporary name (a stale file, or a link or second name planted there) is
// removed first and the temporary file is created afresh with `mode`, never
// through a link. Any failure after the temporary file was created removes it;
// the previous content of path is then untouched. The directory must exist.
Result<void> atomicWriteFile(const std::string& path, std::string_view data, unsigned mode);

// The same, with the content produced by `write` into the open temporary file
// (for content that is streamed rather than held in memory). An error from
// `write` is returned unchanged.
Result<void> AtomicWriteStream(const std::string& path, unsigned mode,
                               const std::function<Result<void>(int fd)>& write);

// True when path exists (following symbolic links) and is not a directory.
bool fileExists(const std::string& path);

// Flushes a file descriptor's data to stable storage: F_FULLFSYNC where the
// platform has it (falling back to fsync when the file system refuses it),
// fsync elsewhere; EINTR is retried.
Result<void> SyncFileDescriptor(int fd, std::string_view pathForErrors);

// Writes all of data to fd, retrying short writes and EINTR.
Result<void> WriteAll(int fd, const void* data, size_t len, std::string_view pathForErrors);

// Writes all of [p, p + len) to fd at offset `at`, retrying short writes and
// EINTR.
Result<void> PwriteAll(int fd, const char* p, size_t len, int64_t at,
                       std::string_view pathForErrors);

// Reads len bytes of fd from offset `at` into buf, retrying short reads and
// EINTR; the count read is smaller only where the file ends.
Result<size_t> PreadFull(int fd, char* buf, size_t len, int64_t at, std::string_view pathForErrors);

// Removes whatever stands at `name` in the directory dirFd (a file, a link or
// a second name of another file; never a directory) and creates a new regular
// file there for writing, exclusively and without following a link, with the
// given permission bits. dirFd may be AT_FDCWD; pathForErrors names the file
// in messages. A name containing a NUL byte is refused.
Result<UniqueFd> CreateFreshFileAt(int dirFd, const std::string& name, unsigned mode,
                                   std::string_view pathForErrors);
// CreateFreshFileAt for a path.
Result<UniqueFd> CreateFreshFile(const std::string& path, unsigned mode);

// Flushes a directory's entries (renames, creations) to stable storage. File
// systems that cannot flush a directory (EINVAL) count as success.
Result<void> SyncDirectory(const std::string& dir);
Result<void> SyncDirectoryFd(int dirFd, std::string_view pathForErrors);

// Renames from over to (replacing a file there in one step) and flushes the
// directory of `to`, so the rename survives a power loss. On failure nothing
// is removed; the caller decides about `from`.
Result<void> RenameDurably(const std::string& from, const std::string& to);

// Bytes an unprivileged process may still write on the file system that
// holds path (the free blocks it may use times their size).
Result<int64_t> FreeDiskSpace(const std::string& path);

// Fails with "<what> contains a NUL byte: %q" when text holds a NUL, which
// the system would take as the end of a path, argument or variable.
Result<void> RefuseNul(std::string_view text, std::string_view what);

}  // namespace dh
