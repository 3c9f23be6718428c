#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dh {

// RFC 3986 reference resolution of reference against base, both trimmed of
// white space. Escapes stay as written, and a path taken whole from one input
// (the base's, for a reference without a path; that of a reference with a
// scheme) keeps its dot segments; only the scheme is folded to lower case.
// With a blank base the reference is returned as written. Errors: "empty URL
// reference" for a blank reference, "invalid URL ..." for one that does not
// parse, and "parse base URL: ..." when the base is needed but is no URL with
// a scheme. URLs in messages are redacted (url_redaction.h).
Result<std::string> ResolveURLReference(std::string_view base, std::string_view reference);

}  // namespace dh
