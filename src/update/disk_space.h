#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace dh {

// Free bytes of the file system that holds a directory (FreeDiskSpace in
// platform/files.h, or a replacement in tests).
using FreeSpaceFunction = std::function<Result<int64_t>(const std::string& dir)>;

// "4,096.0 MB": bytes in MiB with one decimal and thousands separators.
std::string FormatMegabytes(int64_t bytes);

// Fails with "not enough disk space in DIR: N MB needed, M MB free" when the
// file system of dir has less room than `needed` bytes. A file system whose
// free space cannot be read is not refused (the writes then say why).
Result<void> CheckDiskSpace(const std::string& dir, int64_t needed,
                            const FreeSpaceFunction& freeSpace);

}  // namespace dh
