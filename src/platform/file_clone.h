#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace dh {

// Sharing and copying file contents inside the kernel. A clone makes a file
// share the blocks of another on the same volume (copy on write: writing
// either one later gives it blocks of its own), so "copying" a pack of any
// size costs a few metadata writes. Volumes that cannot share blocks fail
// with the system's error (EOPNOTSUPP, EXDEV, EINVAL); the caller then copies.

// Makes the file open for writing at dstFd a clone of the whole file open for
// reading at srcFd (same volume): its length and every byte become the
// source's. srcPath and dstPath name the files in messages. The answer is
// kept per volume: once a volume refused, later calls for it fail at once
// (ENOTSUP) without asking the kernel again.
Result<void> CloneWholeFile(int srcFd, int dstFd, const std::string& srcPath,
                            const std::string& dstPath);

// Makes [dstOffset, dstOffset + length) of dstFd share the blocks of
// [srcOffset, srcOffset + length) of srcFd. Offsets and the length must be
// multiples of the volume's block size (CloneAlignment), except a length that
// reaches the source's end. Fails with ENOTSUP where the platform has no
// range clones.
Result<void> CloneFileRange(int srcFd, int64_t srcOffset, int dstFd, int64_t dstOffset,
                            int64_t length, const std::string& dstPath);

// The alignment range clones need on the volume of fd (its block size).
int64_t CloneAlignment(int fd);

// Copies length bytes from srcFd at srcOffset to dstFd at dstOffset inside
// the kernel where it can (no copy through this process's memory), else
// through a buffer. Fails with the read or write error.
Result<void> CopyFileRange(int srcFd, int64_t srcOffset, int dstFd, int64_t dstOffset,
                           int64_t length, const std::string& dstPath);

// False once CloneWholeFile found that the volume holding path cannot share
// blocks (or path cannot be looked up).
bool VolumeMayClone(const std::string& path);

}  // namespace dh
