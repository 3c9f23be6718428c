#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace dh {

// Clones: a clone makes a file share the blocks of another on the same volume
// (copy on write: writing either one later gives it blocks of its own), so
// "copying" a pack of any size costs a few metadata writes. Volumes that
// cannot share blocks fail with the system's error (EOPNOTSUPP, EXDEV,
// EINVAL); the caller then copies.

// Makes the file open for writing at dstFd a clone of the whole file open for
// reading at srcFd (same volume): its length and every byte become the
// source's. srcPath and dstPath name the files in messages. The answer is
// kept per volume: once a volume refused, later calls for it fail at once
// (ENOTSUP) without asking the kernel again.
Result<void> CloneWholeFile(int srcFd, int dstFd, const std::string& srcPath,
                            const std::string& dstPath);

// Makes bytes [dstOffset, dstOffset + length) of the file open for writing
// at dstFd share the blocks of [srcOffset, srcOffset + length) of the file
// open for reading at srcFd (same volume). Offsets and length must be
// multiples of the volume's block size; fails with the system's error
// otherwise, or where the volume cannot share blocks.
Result<void> CloneRange(int srcFd, int64_t srcOffset, int dstFd, int64_t dstOffset, int64_t length);

// False once CloneWholeFile found that the volume holding path cannot share
// blocks (or path cannot be looked up).
bool VolumeMayClone(const std::string& path);

// Whether the volume holding the directory dir shares blocks between files,
// found by cloning one block between two unnamed files made there (nothing
// is left behind) and kept per volume. False when it cannot tell.
bool VolumeClones(const std::string& dir);

}  // namespace dh
