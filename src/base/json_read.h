#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dh {

// A parsed JSON document that keeps object members in document order,
// duplicates included, so that decoders can apply "the later key wins" and
// case-insensitive matching exactly.
struct JsonMember;

struct JsonValue {
  enum class Type { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kArray, kObject };
  Type Type = Type::kNull;
  bool Boolean = false;
  int64_t Integer = 0;              // kInteger
  uint64_t UnsignedValue = 0;       // kUnsigned (above INT64_MAX)
  double Number = 0;                // kFloat
  std::string Text;                 // kString; for numbers, the literal as written
  std::vector<JsonValue> Items;     // kArray
  std::vector<JsonMember> Members;  // kObject, in document order

  bool IsNull() const { return Type == Type::kNull; }
  const char* TypeName() const;
};

// One member of an object. A struct of its own rather than a std::pair, which
// some standard libraries cannot instantiate while JsonValue is incomplete.
struct JsonMember {
  JsonMember() = default;
  JsonMember(std::string k, JsonValue v) : first(std::move(k)), second(std::move(v)) {}
  std::string first;  // the key
  JsonValue second;   // the value
};

// Parses exactly one JSON value, optionally surrounded by JSON white space,
// reading all of text by its length. Anything else after the value, a NUL
// byte anywhere and a leading byte-order mark are errors.
Result<JsonValue> ParseJson(std::string_view text);

// Decodes the members of an object into named fields, in document order.
// Each member key is matched to a field name exactly, else without regard to
// letter case (EqualFold in base/text.h); members that name no field are
// skipped. The handler receives the index of the matched field and the value,
// and returns an error to stop decoding. Every member is type-checked, and
// because members are visited in order and each visit replaces the field's
// value as a whole, the later occurrence of a field wins.
//
// The value must be an object or null (null decodes nothing); any other type
// is an error naming `what`.
Result<void> DecodeObject(const JsonValue& value, std::string_view what,
                          std::span<const std::string_view> fieldNames,
                          const std::function<Result<void>(size_t, const JsonValue&)>& handler);
Result<void> DecodeObject(const JsonValue& value, std::string_view what,
                          std::initializer_list<std::string_view> fieldNames,
                          const std::function<Result<void>(size_t, const JsonValue&)>& handler);

// Typed field readers. A null value empties the field (empty text, 0, false);
// a value of the wrong type is an error naming the field. Integers accept only
// JSON numbers written as integers that fit in a signed 64-bit value; a
// double takes any JSON number.
Result<void> ReadString(const JsonValue& v, std::string_view field, std::string& out);
Result<void> ReadInt64(const JsonValue& v, std::string_view field, int64_t& out);
Result<void> ReadBool(const JsonValue& v, std::string_view field, bool& out);
Result<void> ReadDouble(const JsonValue& v, std::string_view field, double& out);

}  // namespace dh
