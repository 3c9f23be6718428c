#include "base/json_read.h"

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace dh {
namespace {

// Builds a JsonValue tree from nlohmann's SAX events. Unlike nlohmann's own
// DOM it keeps duplicate keys and their order.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonValue root;
  std::string error;

  bool null() override { return put(JsonValue{}); }
  bool boolean(bool v) override {
    JsonValue j;
    j.Type = JsonValue::Type::kBool;
    j.Boolean = v;
    return put(std::move(j));
  }
  bool number_integer(number_integer_t v) override {
    JsonValue j;
    j.Type = JsonValue::Type::kInteger;
    j.Integer = v;
    return put(std::move(j));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonValue j;
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      j.Type = JsonValue::Type::kInteger;
      j.Integer = static_cast<int64_t>(v);
    } else {
      j.Type = JsonValue::Type::kUnsigned;
      j.UnsignedValue = v;
    }
    return put(std::move(j));
  }
  bool number_float(number_float_t v, const string_t& raw) override {
    JsonValue j;
    j.Type = JsonValue::Type::kFloat;
    j.Number = v;
    j.Text = raw;
    return put(std::move(j));
  }
  bool string(string_t& v) override {
    JsonValue j;
    j.Type = JsonValue::Type::kString;
    j.Text = std::move(v);
    return put(std::move(j));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    JsonValue j;
    j.Type = JsonValue::Type::kObject;
    return push(std::move(j));
  }
  bool key(string_t& k) override {
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override {
    JsonValue j;
    j.Type = JsonValue::Type::kArray;
    return push(std::move(j));
  }
  bool end_array() override { return pop(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep the plain part.
    if (auto pos = error.find("] "); pos != std::string::npos && error.front() == '[') {
      error = error.substr(pos + 2);
    }
    return false;
  }

 private:
  std::vector<JsonValue*> stack_;
  std::string pendingKey_;
  bool haveRoot_ = false;

  JsonValue* place(JsonValue&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      haveRoot_ = true;
      return &root;
    }
    JsonValue* top = stack_.back();
    if (top->Type == JsonValue::Type::kArray) {
      top->Items.push_back(std::move(v));
      return &top->Items.back();
    }
    top->Members.emplace_back(std::move(pendingKey_), std::move(v));
    pendingKey_.clear();
    return &top->Members.back().second;
  }
  bool put(JsonValue&& v) {
    place(std::move(v));
    return true;
  }
  // Containers are filled in place; pointers into parents stay valid because a
  // parent's vector is not appended to while a child is open.
  // Deeper documents are refused: they would only serve to exhaust the stack
  // when the tree is destroyed.
  static constexpr size_t kMaxDepth = 10000;
  bool push(JsonValue&& v) {
    if (stack_.size() >= kMaxDepth) {
      error = "exceeded max depth";
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool pop() {
    stack_.pop_back();
    return true;
  }
};

Error typeError(const JsonValue& v, std::string_view field, std::string_view want) {
  return Error("cannot decode " + std::string(v.TypeName()) + " into " + std::string(want) +
               " field " + Quote(field));
}

}  // namespace

const char* JsonValue::TypeName() const {
  switch (Type) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kInteger:
    case Type::kUnsigned:
    case Type::kFloat:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "value";
}

namespace {

// "parse error at line L, column C: what", positions counted from 1 as the
// parser's own messages count them.
Error syntaxError(std::string_view text, size_t offset, std::string_view what) {
  size_t line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return Error("parse error at line " + std::to_string(line) + ", column " +
               std::to_string(offset - lineStart + 1) + ": " + std::string(what));
}

}  // namespace

Result<JsonValue> ParseJson(std::string_view text) {
  // The parser takes a NUL byte for the end of the input and skips a leading
  // byte-order mark; neither belongs in a JSON text, so both are refused here
  // and the whole text is read by its length.
  if (text.starts_with("\xEF\xBB\xBF"))
    return Fail(syntaxError(text, 0, "unexpected byte-order mark"));
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Fail(syntaxError(text, nul, "unexpected NUL byte"));
  }
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok) {
    return Fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  }
  return std::move(builder.root);
}

Result<void> DecodeObject(const JsonValue& value, std::string_view what,
                          std::span<const std::string_view> fieldNames,
                          const std::function<Result<void>(size_t, const JsonValue&)>& handler) {
  if (value.IsNull()) return Ok();
  if (value.Type != JsonValue::Type::kObject) {
    return Fail("cannot decode " + std::string(value.TypeName()) + " into " + std::string(what));
  }
  for (const auto& [key, member] : value.Members) {
    size_t match = fieldNames.size();
    size_t i = 0;
    for (auto name : fieldNames) {
      if (name == key) {
        match = i;
        break;
      }
      ++i;
    }
    if (match == fieldNames.size()) {
      i = 0;
      for (auto name : fieldNames) {
        if (EqualFold(name, key)) {
          match = i;
          break;
        }
        ++i;
      }
    }
    if (match == fieldNames.size()) continue;
    auto r = handler(match, member);
    if (!r) return r;
  }
  return Ok();
}

Result<void> DecodeObject(const JsonValue& value, std::string_view what,
                          std::initializer_list<std::string_view> fieldNames,
                          const std::function<Result<void>(size_t, const JsonValue&)>& handler) {
  return DecodeObject(value, what, std::span(fieldNames.begin(), fieldNames.size()), handler);
}

Result<void> ReadString(const JsonValue& v, std::string_view field, std::string& out) {
  if (v.IsNull()) {
    out.clear();
    return Ok();
  }
  if (v.Type != JsonValue::Type::kString) return Fail(typeError(v, field, "string"));
  out = v.Text;
  return Ok();
}

Result<void> ReadInt64(const JsonValue& v, std::string_view field, int64_t& out) {
  if (v.IsNull()) {
    out = 0;
    return Ok();
  }
  if (v.Type == JsonValue::Type::kInteger) {
    out = v.Integer;
    return Ok();
  }
  if (v.Type == JsonValue::Type::kUnsigned || v.Type == JsonValue::Type::kFloat) {
    std::string literal =
        v.Type == JsonValue::Type::kFloat ? v.Text : std::to_string(v.UnsignedValue);
    return Fail("cannot decode number " + literal + " into integer field " + Quote(field));
  }
  return Fail(typeError(v, field, "integer"));
}

Result<void> ReadBool(const JsonValue& v, std::string_view field, bool& out) {
  if (v.IsNull()) {
    out = false;
    return Ok();
  }
  if (v.Type != JsonValue::Type::kBool) return Fail(typeError(v, field, "boolean"));
  out = v.Boolean;
  return Ok();
}

Result<void> ReadDouble(const JsonValue& v, std::string_view field, double& out) {
  switch (v.Type) {
    case JsonValue::Type::kNull:
      out = 0;
      return Ok();
    case JsonValue::Type::kInteger:
      out = static_cast<double>(v.Integer);
      return Ok();
    case JsonValue::Type::kUnsigned:
      out = static_cast<double>(v.UnsignedValue);
      return Ok();
    case JsonValue::Type::kFloat:
      out = v.Number;
      return Ok();
    default:
      return Fail(typeError(v, field, "number"));
  }
}

}  // namespace dh
