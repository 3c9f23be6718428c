#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/raw_http.h"

namespace dh::test {

// A page's session with the control server, got the way the launcher's page
// gets it: the first GET of the page address spends the one-time code, and
// its 303 reply carries the session cookie and, in its Location, the token.
struct PageSessionClient {
  uint16_t Port = 0;
  std::string Cookie;  // "name=value"
  std::string Token;

  // The header lines the page sends on an API request (each ending in
  // \r\n): the cookie, the token, and, unless withOrigin is false, the
  // server's own origin.
  std::string Headers(bool withOrigin = true) const;
  // The event stream's target, with the token in its query.
  std::string EventsTarget() const;
  // One request on a fresh connection, with Headers() before extraHeaders.
  std::optional<RawResponse> Request(std::string_view method, std::string_view target,
                                     std::string_view extraHeaders = "",
                                     std::string_view body = "") const;
};

// The port of "http://127.0.0.1:PORT..." (0 when there is none).
uint16_t PortOf(std::string_view url);

// Spends the code of a page address ("http://127.0.0.1:PORT/?code=…") and
// returns the session it buys; nothing, with a test failure saying why, when
// the reply is not a 303 with the cookie and the token.
std::optional<PageSessionClient> OpenPageSession(std::string_view pageURL);

}  // namespace dh::test
