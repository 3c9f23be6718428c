#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dh {

// Decodes the UTF-8 sequence at s[i] into cp and returns its length in bytes,
// or 0 when the bytes there are not a valid, shortest-form sequence (stray
// continuation bytes, overlong forms, surrogates, values past U+10FFFF).
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp);

// Trims ASCII and Unicode white space at both ends.
std::string TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);

// Lower-case hexadecimal of raw bytes.
std::string HexEncode(const unsigned char* data, size_t len);

}  // namespace dh
