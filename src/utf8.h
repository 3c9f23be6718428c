#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dh {

// Decodes the UTF-8 sequence at s[i] into cp and returns its length in bytes,
// or 0 when the bytes there are not a valid, shortest-form sequence (stray
// continuation bytes, overlong forms, surrogates, values past U+10FFFF).
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp);

}  // namespace dh
