#include "server/page_session.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/text.h"
#include "server/json_reply.h"

namespace dh {
namespace {

constexpr size_t kSecretBytes = 32;

Result<std::string> randomHex() {
  unsigned char bytes[kSecretBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return Fail(std::string("random source: ") + reason);
  }
  std::string hex = HexEncode(bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return hex;
}

// Whether a equals the secret, in time that depends only on their lengths
// (which are public: every secret has the same length).
bool sameSecret(std::string_view a, std::string_view secret) {
  return a.size() == secret.size() && CRYPTO_memcmp(a.data(), secret.data(), a.size()) == 0;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The page's token as sent in its header, blanks around it dropped.
std::string headerToken(const ServerRequest& req) {
  return std::string(trimSpaces(req.Headers.Get(PageSession::kTokenHeader)));
}

ServerResponse seeOther(std::string location) {
  ServerResponse res;
  res.Status = 303;
  res.Headers.Set("Location", std::move(location));
  return res;
}

}  // namespace

std::optional<std::string> QueryParam(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

struct PageSession::Grant {
  std::string cookieName;
  std::string code;
  std::string cookie;
  std::string token;
  bool spent = false;
};

namespace {

std::string setCookieValue(const PageSession::Grant& g) {
  return g.cookieName + "=" + g.cookie + "; HttpOnly; SameSite=Strict; Path=/";
}

Result<std::unique_ptr<PageSession::Grant>> makeGrant(uint16_t port, uint64_t index) {
  auto code = randomHex();
  if (!code) return Fail(Error::Wrap("make session", code.error()));
  auto cookie = randomHex();
  if (!cookie) return Fail(Error::Wrap("make session", cookie.error()));
  auto token = randomHex();
  if (!token) return Fail(Error::Wrap("make session", token.error()));
  auto g = std::make_unique<PageSession::Grant>();
  g->cookieName = "duskharbor_session_" + std::to_string(port);
  if (index > 0) g->cookieName += "_" + std::to_string(index);
  g->code = std::move(*code);
  g->cookie = std::move(*cookie);
  g->token = std::move(*token);
  return g;
}

}  // namespace

Result<std::string> RandomSecret() { return randomHex(); }

bool SameSecret(std::string_view a, std::string_view secret) { return sameSecret(a, secret); }

bool IsSecretText(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<std::unique_ptr<PageSession>> PageSession::Create(uint16_t port) {
  auto first = makeGrant(port, 0);
  if (!first) return Fail(first.error());
  std::unique_ptr<PageSession> s(new PageSession(port, (*first)->code));
  MutexLock lock(s->mu_);
  s->grants_.push_back(std::move(*first));
  s->made_ = 1;
  return s;
}

PageSession::PageSession(uint16_t port, std::string firstCode)
    : port_(port), firstCode_(std::move(firstCode)) {}

PageSession::~PageSession() = default;

Result<std::string> PageSession::AddCode() {
  uint64_t index;
  {
    MutexLock lock(mu_);
    index = made_++;
  }
  auto grant = makeGrant(port_, index);
  if (!grant) return Fail(grant.error());
  std::string code = (*grant)->code;
  MutexLock lock(mu_);
  auto oldest = [&](bool spent) DH_REQUIRES(mu_) {
    return std::find_if(grants_.begin(), grants_.end(),
                        [spent](const auto& g) { return g->spent == spent; });
  };
  size_t unspent =
      std::count_if(grants_.begin(), grants_.end(), [](const auto& g) { return !g->spent; });
  if (unspent >= kMaxUnspentCodes) grants_.erase(oldest(false));
  if (grants_.size() >= kMaxSessions) grants_.erase(grants_.begin());
  grants_.push_back(std::move(*grant));
  return code;
}

bool PageSession::CodePending(std::string_view code) const {
  MutexLock lock(mu_);
  for (const auto& g : grants_) {
    if (sameSecret(code, g->code)) return !g->spent;
  }
  return false;
}

ServerResponse PageSession::Redeem(std::string_view code) {
  MutexLock lock(mu_);
  for (const auto& g : grants_) {
    // The comparison comes first, so a wrong code never touches a flag.
    if (!sameSecret(code, g->code)) continue;
    if (g->spent) break;
    g->spent = true;
    ServerResponse res = seeOther("/#" + std::string(kTokenParam) + "=" + g->token);
    res.Headers.Set("Set-Cookie", setCookieValue(*g));
    return res;
  }
  return seeOther("/");
}

const PageSession::Grant* PageSession::spentGrantFor(std::string_view token) const {
  const Grant* grant = nullptr;
  for (const auto& g : grants_) {
    if (g->spent && sameSecret(token, g->token)) grant = g.get();
  }
  return grant;
}

ServerResponse PageSession::Renew(const ServerRequest& req) const {
  if (req.Headers.Count(kTokenHeader) == 1) {
    const std::string sent = headerToken(req);
    MutexLock lock(mu_);
    if (const Grant* grant = spentGrantFor(sent); grant != nullptr) {
      ServerResponse res = WriteJSON(200, JsonFields{{"ok", true}});
      res.Headers.Set("Set-Cookie", setCookieValue(*grant));
      return res;
    }
  }
  return WriteJSONError(401, "unauthorized");
}

bool PageSession::Admits(const ServerRequest& req, bool tokenInQuery) const {
  std::string sent;
  if (req.Headers.Count(kTokenHeader) == 1) {
    sent = headerToken(req);
  } else if (tokenInQuery && req.Headers.Count(kTokenHeader) == 0) {
    sent = QueryParam(req.Target, kTokenParam).value_or("");
  }
  const std::string_view token = sent;
  if (token.empty()) return false;
  MutexLock lock(mu_);
  const Grant* grant = spentGrantFor(token);
  if (grant == nullptr) return false;
  // Any cookie of the session's name may be the right one: a stale one of an
  // earlier launcher on the same port, or one planted by another site, sits
  // beside it.
  for (const auto& [name, value] : req.Headers.Fields()) {
    if (!EqualFoldASCII(name, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = trimSpaces(rest.substr(0, semi));
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == grant->cookieName &&
          sameSecret(trimSpaces(pair.substr(eq + 1)), grant->cookie)) {
        return true;
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return false;
}

}  // namespace dh
