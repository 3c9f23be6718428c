// The endpoint through which another launcher started for the same
// installation gets a page of this one: a fresh one-time code for it to open
// or print, and whether that code has been spent yet. Both sides prove that
// they know the installation's secret without sending it.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "base/json_read.h"
#include "base/text.h"
#include "platform/activity_log.h"
#include "server/server_impl.h"

namespace dh {
namespace {

// Nonces remembered, so that a request seen once cannot be sent again.
constexpr size_t kRememberedNonces = 256;

std::string hmacHex(std::string_view key, const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &len) == nullptr) {
    return {};
  }
  return HexEncode(mac, len);
}

}  // namespace

// The texts MACed start with what they are, so that a proof made for one
// side can never stand for the other.
std::string PageCodeRequestProof(std::string_view secret, std::string_view nonce,
                                 std::string_view code) {
  return hmacHex(secret,
                 "duskharbor page-code request\n" + std::string(nonce) + "\n" + std::string(code));
}

std::string PageCodeReplyProof(std::string_view secret, std::string_view nonce,
                               std::string_view code, bool pending) {
  return hmacHex(secret, "duskharbor page-code reply\n" + std::string(nonce) + "\n" +
                             std::string(code) + "\n" + (pending ? "pending" : "spent"));
}

ServerResponse LauncherServer::Impl::handlePageCode(const ServerRequest& req) {
  if (opts.InstanceSecret.empty()) return WriteJSONError(401, "unauthorized");
  if (req.Method != "POST") return MethodNotAllowed();
  // Once the server ends, its record is gone: nobody is to be sent here.
  if (closing.load()) return WriteJSONError(503, "shutting down");

  std::string nonce, proof, asked;
  auto value = ParseJson(req.Body);
  Result<void> read = value ? DecodeObject(*value, "page code request", {"nonce", "proof", "code"},
                                           [&](size_t i, const JsonValue& v) {
                                             switch (i) {
                                               case 0:
                                                 return ReadString(v, "nonce", nonce);
                                               case 1:
                                                 return ReadString(v, "proof", proof);
                                               default:
                                                 return ReadString(v, "code", asked);
                                             }
                                           })
                            : Result<void>(Fail(value.error()));
  if (!read) return WriteJSONError(400, "invalid JSON payload: " + read.error().Message());
  // Only a launcher that could read the installation's record (which only
  // the player can) knows the secret the proof is made with.
  if (!IsSecretText(nonce) ||
      !SameSecret(proof, PageCodeRequestProof(opts.InstanceSecret, nonce, asked))) {
    return WriteJSONError(401, "unauthorized");
  }
  {
    MutexLock lock(mu);
    if (std::find(pageCodeNonces.begin(), pageCodeNonces.end(), nonce) != pageCodeNonces.end()) {
      return WriteJSONError(401, "unauthorized");
    }
    pageCodeNonces.push_back(nonce);
    if (pageCodeNonces.size() > kRememberedNonces) pageCodeNonces.pop_front();
  }

  auto answer = [&](const std::string& code, bool pending) {
    return WriteJSON(
        200, JsonFields{{"code", code},
                        {"pending", pending},
                        {"proof", PageCodeReplyProof(opts.InstanceSecret, nonce, code, pending)}});
  };
  if (!asked.empty()) return answer(asked, session->CodePending(asked));
  auto code = session->AddCode();
  if (!code) return WriteJSONError(500, code.error().Message());
  {
    // A page is on its way: no idle exit before it can arrive.
    MutexLock lock(mu);
    lastHeartbeat = Clock::now();
  }
  LogActivity("page-code: another launcher opens a page of this one");
  return answer(*code, true);
}

}  // namespace dh
