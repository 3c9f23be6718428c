/*
 * Compares the free space of a directory's file system with what a write needs and words the
 * refusal, with sizes in megabytes or exact bytes grouped by one shared helper.
 */
#include "update/installation/disk_space.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "base/saturating.h"
#include "platform/files.h"

namespace dh {
namespace {

// Digits grouped in threes from the right, before any decimal point.
std::string groupThousands(std::string_view text) {
  const size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  const size_t point = std::min(text.find('.'), text.size());
  std::string out(text.substr(0, start));
  for (size_t at = start; at < point; ++at) {
    // point - at counts the digits left before the point, this one included: in "4096.0" it is 3
    // at the 0, giving "4,096.0". The first digit never gets a comma, so "123" stays whole.
    if (at > start && (point - at) % 3 == 0) out += ',';
    out += text[at];
  }
  out += text.substr(point);
  return out;
}

}  // namespace

std::string FormatMegabytes(int64_t bytes) {
  char digits[64];
  std::snprintf(digits, sizeof digits, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return groupThousands(digits) + " MB";
}

std::string FormatBytes(int64_t bytes) {
  return groupThousands(std::to_string(bytes)) + (bytes == 1 ? " byte" : " bytes");
}

Result<void> CheckDiskSpace(const std::string& dir, int64_t needed,
                            const FreeSpaceFunction& freeSpace) {
  if (needed <= 0) return Ok();
  // Saturates because a wrapped, negative sum would pass the comparison below.
  needed = SaturatingAdd(needed, kDiskSpaceMargin);
  auto free = freeSpace ? freeSpace(dir) : FreeDiskSpace(dir);
  // A failed reading returns here too, so free holds a value from here on.
  if (!free || *free >= needed) return Ok();
  std::string neededText = FormatMegabytes(needed), freeText = FormatMegabytes(*free);
  // Two sizes that round alike would read as enough room.
  if (neededText == freeText) {
    neededText = FormatBytes(needed);
    freeText = FormatBytes(*free);
  }
  return Fail("not enough disk space in " + dir + ": " + neededText + " needed, " + freeText +
              " free");
}

}  // namespace dh
