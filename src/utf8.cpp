/*
 * Decodes one UTF-8 sequence: the lead byte gives the length, each continuation byte adds six
 * bits, and the finished value is checked against the range for that length. The index must lie
 * inside the text, since s[i] is read before any check.
 */
#include "utf8.h"

namespace dh {

size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // Drops the length marker: for lead byte 0xE2, n is 3, 0x7F >> 3 is 0x0F, and 2 remains.
  cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace dh
