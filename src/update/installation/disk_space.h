#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace dh {

// Free bytes of the file system that holds a directory (FreeDiskSpace in
// platform/files.h, or a replacement in tests).
using FreeSpaceFunction = std::function<Result<int64_t>(const std::string& dir)>;

// Room kept beyond what an update's downloads and unpacking write, for the
// small files written beside them on the way and at the end: the install
// state, the known-digest and release records, resume records, each with its
// temporary copy, and what the file system takes to keep track of them all.
inline constexpr int64_t kDiskSpaceMargin = int64_t{1} << 20;

// "4,096.0 MB": bytes in MiB with one decimal and thousands separators.
std::string FormatMegabytes(int64_t bytes);
// "268,439,552 bytes": exact, with thousands separators.
std::string FormatBytes(int64_t bytes);

// Fails with "not enough disk space in DIR: N MB needed, M MB free" when the
// file system of dir has less room than `needed` bytes and kDiskSpaceMargin;
// N counts the margin. When N and M would read alike, both are given in bytes
// ("268,439,552 bytes needed, 268,435,456 bytes free"). Nothing to write
// (`needed` 0 or below) needs no room. A file system whose free space cannot
// be read is not refused (the writes then say why).
Result<void> CheckDiskSpace(const std::string& dir, int64_t needed,
                            const FreeSpaceFunction& freeSpace);

}  // namespace dh
