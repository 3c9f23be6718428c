// The endpoint through which another launcher started for the same
// installation gets a page of this one: a fresh one-time code for it to open
// or print, and whether that code has been spent yet.

#include "base/json_read.h"
#include "platform/activity_log.h"
#include "server/server_impl.h"

namespace dh {

ServerResponse LauncherServer::Impl::handlePageCode(const ServerRequest& req) {
  // Only a launcher that could read the instance file (which only the player
  // can) knows the secret.
  const bool admitted = !opts.InstanceSecret.empty() && req.Headers.Count(kInstanceHeader) == 1 &&
                        SameSecret(req.Headers.Get(kInstanceHeader), opts.InstanceSecret);
  if (!admitted) return WriteJSONError(401, "unauthorized");
  if (req.Method != "POST") return MethodNotAllowed();

  std::string asked;
  if (!req.Body.empty()) {
    auto value = ParseJson(req.Body);
    Result<void> read =
        value
            ? DecodeObject(*value, "page code request", {"code"},
                           [&](size_t, const JsonValue& v) { return ReadString(v, "code", asked); })
            : Result<void>(Fail(value.error()));
    if (!read) return WriteJSONError(400, "invalid JSON payload: " + read.error().Message());
  }
  if (!asked.empty()) {
    return WriteJSON(200, JsonFields{{"code", asked}, {"pending", session->CodePending(asked)}});
  }
  auto code = session->AddCode();
  if (!code) return WriteJSONError(500, code.error().Message());
  {
    // A page is on its way: no idle exit before it can arrive.
    MutexLock lock(mu);
    lastHeartbeat = Clock::now();
  }
  LogActivity("page-code: another launcher opens a page of this one");
  return WriteJSON(200, JsonFields{{"code", *code}, {"pending", true}});
}

}  // namespace dh
