#include "base/text.h"

#include <utf8proc.h>

#include <cstdio>

namespace dh {

size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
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

void AppendUTF8(std::string& out, uint32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

namespace {

utf8proc_category_t categoryOf(uint32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

uint32_t lowerOf(uint32_t cp) {
  return static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

uint32_t foldOf(uint32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp;
  return static_cast<uint32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(lowerOf(cp))));
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Calls f(cp, bytes) for every code point of s and f(kMalformed, byte) for
// every byte that does not start a valid sequence.
constexpr uint32_t kMalformed = 0xFFFFFFFF;
template <class F>
void forEachCodePoint(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      f(kMalformed, s.substr(i, 1));
      ++i;
      continue;
    }
    f(cp, s.substr(i, n));
    i += n;
  }
}

// The escape of one code point or malformed byte, as described for
// AppendQuotedBody.
void appendEscape(std::string& out, uint32_t cp, std::string_view bytes) {
  char buf[16];
  if (cp == kMalformed) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(bytes[0]));
  } else if (char letter = ShortEscapeLetter(cp); letter != 0) {
    std::snprintf(buf, sizeof buf, "\\%c", letter);
  } else if (cp == '\a' || cp == '\v') {
    std::snprintf(buf, sizeof buf, "\\%c", cp == '\a' ? 'a' : 'v');
  } else if (cp < 0x80) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  } else if (cp < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
  }
  out += buf;
}

}  // namespace

bool IsUnicodeSpace(uint32_t cp) {
  if ((cp >= '\t' && cp <= '\r') || cp == ' ' || cp == 0x85) return true;
  if (cp < 0x80) return false;
  switch (categoryOf(cp)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

bool IsPrintable(uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  switch (categoryOf(cp)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
      return false;
    default:
      return true;
  }
}

bool IsControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool IsDefaultIgnorable(uint32_t cp) {
  if (cp > 0x10FFFF) return false;
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->ignorable != 0;
}

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t cp;
    size_t n = DecodeUTF8(s, start, cp);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the previous code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    uint32_t cp;
    size_t n = DecodeUTF8(s, k, cp);
    if (n == 0 || k + n != end || !IsUnicodeSpace(cp)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEachCodePoint(s, [&](uint32_t cp, std::string_view bytes) {
    if (cp == kMalformed) {
      out.append(bytes);
    } else if (cp < 0x80) {
      out += asciiLower(static_cast<char>(cp));
    } else {
      AppendUTF8(out, lowerOf(cp));
    }
  });
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t x = 0;
    uint32_t y = 0;
    size_t n = DecodeUTF8(a, i, x);
    size_t m = DecodeUTF8(b, j, y);
    if (n == 0 || m == 0) {
      if (n != m || a[i] != b[j]) return false;
      ++i;
      ++j;
      continue;
    }
    if (x != y && foldOf(x) != foldOf(y)) return false;
    i += n;
    j += m;
  }
  return i == a.size() && j == b.size();
}

std::string CaseFold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    i += n;
    // No folding is longer than three code points.
    utf8proc_int32_t folded[8];
    int boundclass = 0;
    const utf8proc_ssize_t m = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), folded, 8,
                                                       UTF8PROC_CASEFOLD, &boundclass);
    if (m < 1 || m > 8) {
      AppendUTF8(out, cp);
      continue;
    }
    for (utf8proc_ssize_t k = 0; k < m; ++k) AppendUTF8(out, static_cast<uint32_t>(folded[k]));
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && HasPrefixFoldASCII(a, b);
}

bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (asciiLower(s[i]) != asciiLower(prefix[i])) return false;
  }
  return true;
}

char ShortEscapeLetter(uint32_t cp) {
  switch (cp) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

void AppendQuotedBody(std::string& out, std::string_view s) {
  forEachCodePoint(s, [&](uint32_t cp, std::string_view bytes) {
    if (cp == kMalformed || cp == '"' || cp == '\\' || !IsPrintable(cp)) {
      appendEscape(out, cp, bytes);
    } else {
      out.append(bytes);
    }
  });
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEachCodePoint(s, [&](uint32_t cp, std::string_view bytes) {
    if (cp == kMalformed || IsControl(cp)) {
      appendEscape(out, cp, bytes);
    } else {
      out.append(bytes);
    }
  });
  return out;
}

std::string EscapeUnprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEachCodePoint(s, [&](uint32_t cp, std::string_view bytes) {
    if (cp == kMalformed || !IsPrintable(cp)) {
      appendEscape(out, cp, bytes);
    } else {
      out.append(bytes);
    }
  });
  return out;
}

std::string HexEncode(const unsigned char* data, size_t len) {
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out += kHexDigits[data[i] >> 4];
    out += kHexDigits[data[i] & 0xF];
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = HexDigitValue(in[i + 1]), lo = HexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace dh
