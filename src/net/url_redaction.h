#pragma once

#include <string>
#include <string_view>

namespace dh {

// A URL as our messages, logs and records name it: its userinfo, which
// carries credentials ("user:password@" in "https://user:password@host/x",
// or a token given as the user name), becomes "***@"; everything else, the
// query included, is kept byte for byte. Every text that names a URL outside
// the settings file goes through here.
//
// The authority is found as the HTTP client finds it, so a malformed URL is
// covered too: after "scheme://" or a leading "//", or from the start when
// the text has no "//" before its first '/', '?' or '#' (the client takes
// "user:pw@host/x" for an http URL), up to the first '/', '?' or '#'. The
// userinfo ends at the last '@' of the authority. A text without one comes
// back unchanged.
std::string RedactURL(std::string_view url);

}  // namespace dh
