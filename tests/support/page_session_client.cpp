/*
 * Opens a session from a page address and then builds requests that carry it. OpenPageSession
 * takes the port and path out of the address, makes one GET and keeps the token and cookie from
 * the reply; Headers, EventsTarget and Request then work from those stored values alone.
 */
#include "support/page_session_client.h"

#include <gtest/gtest.h>

namespace dh::test {

std::string PageSessionClient::Headers(bool withOrigin) const {
  std::string h = "Cookie: " + Cookie + "\r\nX-Duskharbor-Session: " + Token + "\r\n";
  if (withOrigin) h += "Origin: http://127.0.0.1:" + std::to_string(Port) + "\r\n";
  return h;
}

std::string PageSessionClient::EventsTarget() const { return "/api/events?session=" + Token; }

std::optional<RawResponse> PageSessionClient::Request(std::string_view method,
                                                      std::string_view target,
                                                      std::string_view extraHeaders,
                                                      std::string_view body) const {
  return RawRequest(Port, method, target, Headers() + std::string(extraHeaders), body);
}

uint16_t PortOf(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return 0;
  url.remove_prefix(kPrefix.size());
  unsigned port = 0;
  // Stops at the first character that is no digit: "8080/?code=x" gives 8080. Testing the limit at
  // each digit keeps a long number from overflowing; 65536 gives 0.
  for (char c : url) {
    if (c < '0' || c > '9') break;
    port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > 65535) return 0;
  }
  return static_cast<uint16_t>(port);
}

std::optional<PageSessionClient> OpenPageSession(std::string_view pageURL) {
  PageSessionClient s;
  s.Port = PortOf(pageURL);
  const size_t slash = pageURL.find('/', 7);
  if (s.Port == 0 || slash == std::string_view::npos) {
    ADD_FAILURE() << "not a page address: " << pageURL;
    return std::nullopt;
  }
  auto r = RawRequest(s.Port, "GET", pageURL.substr(slash));
  if (!r || r->Status != 303) {
    ADD_FAILURE() << "spending the code of " << pageURL << ": "
                  << (r ? std::to_string(r->Status) + " " + r->Body : "no reply");
    return std::nullopt;
  }
  const std::string location = r->Header("Location");
  const std::string setCookie = r->Header("Set-Cookie");
  constexpr std::string_view kFragment = "/#session=";
  if (!location.starts_with(kFragment) || setCookie.find('=') == std::string::npos) {
    ADD_FAILURE() << "no session in the reply: Location " << location << ", Set-Cookie "
                  << setCookie;
    return std::nullopt;
  }
  // A Location of "/#session=abc" gives the token "abc".
  s.Token = location.substr(kFragment.size());
  // Drops the cookie's attributes: "a=b; Path=/" becomes "a=b". Without a ';' the whole text is
  // kept.
  s.Cookie = setCookie.substr(0, setCookie.find(';'));
  return s;
}

}  // namespace dh::test
