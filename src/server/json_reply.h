#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "net/http_server.h"

namespace dh {

// A small ad-hoc reply object; its keys come out in ascending order.
using JsonFields = std::map<std::string, std::variant<bool, int64_t, std::string>>;

// Encodes fields as one compact JSON object (no final line feed).
std::string EncodeJsonFields(const JsonFields& fields);

// A JSON reply: "Content-Type: application/json; charset=utf-8", the status,
// and the compact JSON text followed by one line feed. `json` is already
// encoded (compact, without the line feed).
ServerResponse WriteJSON(int status, std::string_view json);
ServerResponse WriteJSON(int status, const JsonFields& fields);
// WriteJSON with the single key "error" holding the message.
ServerResponse WriteJSONError(int status, std::string_view message);

}  // namespace dh
