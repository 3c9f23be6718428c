// The settings endpoint: reads the configuration, or replaces it whole.

#include "base/json_read.h"
#include "base/json_write.h"
#include "platform/activity_log.h"
#include "server/server_impl.h"
#include "update/installation/config.h"
#include "update/updater.h"

namespace dh {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of the first JSON value in a body: what follows it is not read.
// An incomplete value is returned whole, so that parsing reports it.
std::string_view firstJsonValue(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && isSpace(body[i])) ++i;
  if (i == body.size()) return body;
  const size_t start = i;
  const char open = body[i];
  if (open == '{' || open == '[' || open == '"') {
    int depth = 0;
    bool inString = false;
    for (; i < body.size(); ++i) {
      char c = body[i];
      if (inString) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          inString = false;
          if (depth == 0) return body.substr(start, i + 1 - start);
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return body.substr(start, i + 1 - start);
      }
    }
    return body;
  }
  // A literal or a number ends at the first character that cannot continue it.
  while (i < body.size() && !isSpace(body[i]) && body[i] != ',' && body[i] != ']' &&
         body[i] != '}' && body[i] != '{' && body[i] != '[' && body[i] != '"') {
    ++i;
  }
  return body.substr(start, i - start);
}

ServerResponse configReply(const Config& c) {
  JsonWriter w(false);
  WriteConfigJson(w, c);
  return WriteJSON(200, w.str());
}

}  // namespace

ServerResponse LauncherServer::Impl::handleConfig(const ServerRequest& req) {
  if (req.Method == "GET") return configReply(updater.Config());
  if (req.Method != "POST") return MethodNotAllowed();

  auto value = ParseJson(firstJsonValue(req.Body));
  Result<Config> decoded = value ? DecodeConfig(*value) : Result<Config>(Fail(value.error()));
  if (!decoded) return WriteJSONError(400, "invalid JSON payload: " + decoded.error().Message());
  Config before = updater.Config();
  // Values that would only fail later or that no player means (a line break
  // in the host that reaches the game's environment, a system folder as the
  // install directory, a manifest URL that is no web address) are refused
  // here, before anything changes.
  if (auto valid = ValidateConfig(normalizeConfig(*decoded, before.InstallDir)); !valid) {
    return WriteJSONError(400, valid.error().Message());
  }
  if (auto saved = updater.SetConfig(*decoded); !saved) {
    return WriteJSONError(500, "save config: " + saved.error().Message());
  }
  // New settings make the last failure stale; a new language alone does not
  // (the page switching its language must not hide what went wrong).
  Config after = updater.Config();
  before.Locale = after.Locale;
  if (before != after) {
    MutexLock lock(mu);
    lastError.clear();
    lastErrorOp.clear();
  }
  LogActivity("settings: saved");
  broadcastStatus();
  return configReply(updater.Config());
}

}  // namespace dh
