#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "net/http_server.h"

namespace dh {

// Who may use the control server's API: the pages the launcher opened.
//
// Threat model: anything on this machine can reach the loopback port (other
// users with a plain HTTP client; pages of other sites and of other loopback
// servers in the player's browser), and cookies are not kept apart by port,
// so a server on another loopback port that the same browser visits receives
// ours. So a session is two secrets: an HttpOnly cookie, which pages of other
// origins cannot send with their requests (SameSite=Strict, and not readable
// by script), and a token the page keeps in its own origin's storage and
// sends in a header, which a server that merely received the cookie does not
// have. Both are made together with a one-time code; only the address that
// carries the code (printed, or handed to the window through a file only the
// user can read) leads to them, and the code buys one session.
//
// The first code is made at start. Another launcher started for the same
// installation asks for more (AddCode), one for each page it opens; each
// buys a session of its own, with a cookie of its own name, so pages in one
// browser profile keep theirs side by side. At most kMaxUnspentCodes codes
// wait to be spent (a newer one retires the oldest) and at most kMaxSessions
// sessions are kept (a newer one ends the oldest).
//
// A page that loses its cookie (another loopback server set one of the same
// name) gets it again with its token alone (Renew), sent from the server's
// own origin: the token never leaves the page, and no page of another origin
// can send a request that names ours.
//
// Secrets are 256 bits from the system's cryptographic random source, written
// as lower-case hexadecimal, and compared in constant time.
//
// Thread safety: every method may be called from any thread.
class PageSession {
 public:
  // The header that carries the token on API requests.
  static constexpr std::string_view kTokenHeader = "X-Duskharbor-Session";
  // The query parameter that carries it on the event stream, which cannot
  // send headers, and the one that carries the code.
  static constexpr std::string_view kTokenParam = "session";
  static constexpr std::string_view kCodeParam = "code";
  static constexpr size_t kMaxUnspentCodes = 8;
  static constexpr size_t kMaxSessions = 32;

  // Makes the first code and its session's secrets for a server on this
  // port (the cookies' names carry it, so two launchers on one browser
  // profile keep their own). Fails when the random source fails.
  static Result<std::unique_ptr<PageSession>> Create(uint16_t port);

  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;
  ~PageSession();

  // The first one-time code, for the address that opens the launcher's page.
  const std::string& Code() const { return firstCode_; }

  // Makes another one-time code with a session of its own and returns it.
  // Fails when the random source fails.
  Result<std::string> AddCode();

  // True while code is one of ours and not yet spent (nor retired).
  bool CodePending(std::string_view code) const;

  // The answer to a GET of the page with `code` in its query: the first time
  // a code of ours comes, 303 to "/#session=TOKEN" with its session's
  // cookie; for any other code, and for one already spent, 303 to "/"
  // without a cookie (so no code stays in the address bar).
  ServerResponse Redeem(std::string_view code);

  // True when the request carries one session's token (in the header, or,
  // when tokenInQuery is set, in the query parameter) and that same
  // session's cookie. False for every session whose code is not yet spent.
  bool Admits(const ServerRequest& req, bool tokenInQuery) const;

  // The answer to a page that asks for its cookie again (another server on
  // this machine may have replaced it in the browser) with its token in the
  // header, never in the query: 200 {"ok":true} with that session's cookie
  // set as when its code was spent; 401 "unauthorized" when the token is no
  // session's. The caller has checked that the request comes from a page of
  // ours (its Origin).
  ServerResponse Renew(const ServerRequest& req) const;

  struct Grant;

 private:
  PageSession(uint16_t port, std::string firstCode);

  // The spent grant whose token is `token`, the newest when several match;
  // null when none does.
  const Grant* spentGrantFor(std::string_view token) const DH_REQUIRES(mu_);

  const uint16_t port_;
  const std::string firstCode_;
  mutable Mutex mu_;
  std::vector<std::unique_ptr<Grant>> grants_ DH_GUARDED_BY(mu_);  // oldest first
  uint64_t made_ DH_GUARDED_BY(mu_) = 0;                           // grants made so far
};

// The value of the first query parameter called `name` in a request target
// ("/x?a=1&b=2"), as sent (not percent-decoded); nothing when there is none.
std::optional<std::string> QueryParam(std::string_view target, std::string_view name);

// 256 bits from the system's cryptographic random source, in lower-case
// hexadecimal; fails when the source fails.
Result<std::string> RandomSecret();

// Whether a equals secret, in time that depends only on their lengths.
bool SameSecret(std::string_view a, std::string_view secret);

// Whether s has the form of a secret RandomSecret makes: 64 lower-case
// hexadecimal digits.
bool IsSecretText(std::string_view s);

}  // namespace dh
