#include "update/disk_space.h"

#include <cstdio>

#include "platform/files.h"

namespace dh {

std::string FormatMegabytes(int64_t bytes) {
  char digits[64];
  std::snprintf(digits, sizeof digits, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  std::string text(digits);
  size_t point = text.find('.');
  size_t start = text[0] == '-' ? 1 : 0;
  for (size_t at = point; at > start + 3; at -= 3) text.insert(at - 3, ",");
  return text + " MB";
}

Result<void> CheckDiskSpace(const std::string& dir, int64_t needed,
                            const FreeSpaceFunction& freeSpace) {
  if (needed <= 0) return Ok();
  auto free = freeSpace ? freeSpace(dir) : FreeDiskSpace(dir);
  if (!free || *free >= needed) return Ok();
  return Fail("not enough disk space in " + dir + ": " + FormatMegabytes(needed) + " needed, " +
              FormatMegabytes(*free) + " free");
}

}  // namespace dh
