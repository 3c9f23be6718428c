#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "base/json_read.h"
#include "base/json_write.h"

namespace dh {

// One member of a flat JSON record R: its key, the data member that holds it
// (text or 64-bit integer), and whether it is left out on writing when empty
// (an empty text or 0).
template <class R>
struct JsonField {
  std::string_view Key;
  std::variant<std::string R::*, int64_t R::*> Member;
  bool OmitEmpty = false;
};

// A record's field table, in the order of its JSON object. The same table
// writes and reads the record, so a key is spelled in one place only.
template <class R, size_t N>
using JsonFields = std::array<JsonField<R>, N>;

// Writes r as one JSON object: the fields in table order, empty ones marked
// OmitEmpty left out.
template <class R, size_t N>
void WriteJsonRecord(JsonWriter& w, const R& r, const JsonFields<R, N>& fields) {
  w.BeginObject();
  for (const JsonField<R>& f : fields) {
    std::visit(
        [&](auto member) {
          const auto& value = r.*member;
          bool empty;
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
            empty = value.empty();
          } else {
            empty = value == 0;
          }
          if (!(f.OmitEmpty && empty)) w.Field(f.Key, value);
        },
        f.Member);
  }
  w.EndObject();
}

// Reads a record from a JSON object (or null, which gives an empty record)
// by the rules of DecodeObject: unknown keys ignored, missing ones left empty,
// a null member empties its field, the later occurrence of a key wins, and a
// value of the wrong type is an error. `what` names the record in the error
// for a value that is not an object.
template <class R, size_t N>
Result<R> ReadJsonRecord(const JsonValue& v, std::string_view what,
                         const JsonFields<R, N>& fields) {
  std::array<std::string_view, N> keys;
  for (size_t i = 0; i < N; ++i) keys[i] = fields[i].Key;
  R r{};
  auto decoded = DecodeObject(v, what, keys, [&](size_t i, const JsonValue& val) -> Result<void> {
    return std::visit(
        [&](auto member) -> Result<void> {
          auto& target = r.*member;
          if constexpr (std::is_same_v<std::decay_t<decltype(target)>, std::string>) {
            return ReadString(val, fields[i].Key, target);
          } else {
            return ReadInt64(val, fields[i].Key, target);
          }
        },
        fields[i].Member);
  });
  if (!decoded) return Fail(decoded.error());
  return r;
}

}  // namespace dh
