#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dh {

// Standard base64 (RFC 4648 section 4) with "=" padding, no line breaks.
std::string EncodeBase64(std::string_view data);

// Decodes standard base64 with its padding. Spaces, tabs and line breaks
// anywhere are skipped (tools wrap their output); anything else outside the
// alphabet, a missing or misplaced "=", or stray bits after the last byte is
// an error, so every accepted text has exactly one decoding.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace dh
