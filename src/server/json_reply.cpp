#include "server/json_reply.h"

#include "base/json_write.h"

namespace dh {

std::string EncodeJsonFields(const JsonFields& fields) {
  JsonWriter w(false);
  w.BeginObject();
  for (const auto& [key, value] : fields) {
    w.Key(key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            w.Bool(v);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w.Int(v);
          } else {
            w.String(v);
          }
        },
        value);
  }
  w.EndObject();
  return w.str();
}

ServerResponse WriteJSON(int status, std::string_view json) {
  ServerResponse r;
  r.Status = status;
  r.Headers.Set("Content-Type", "application/json; charset=utf-8");
  r.Body.reserve(json.size() + 1);
  r.Body.append(json);
  r.Body += '\n';
  return r;
}

ServerResponse WriteJSON(int status, const JsonFields& fields) {
  return WriteJSON(status, EncodeJsonFields(fields));
}

ServerResponse WriteJSONError(int status, std::string_view message) {
  return WriteJSON(status, JsonFields{{"error", std::string(message)}});
}

}  // namespace dh
