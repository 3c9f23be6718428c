#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dh {

// A small streaming JSON writer. Keys come out in the order they are written;
// "<", ">" and "&" inside strings are written as \u003c, \u003e and \u0026
// (as are U+2028 and U+2029), invalid UTF-8 becomes U+FFFD, and numbers use
// the shortest text that reads back to the same value.
//
// Pretty output indents by two spaces, one member per line; compact output
// has no white space at all. Finish() appends the single final line feed.
class JsonWriter {
 public:
  explicit JsonWriter(bool pretty) : pretty_(pretty) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Inserts an already encoded value verbatim (compact form only).
  void Raw(std::string_view json);

  // Member shorthands.
  void Field(std::string_view key, std::string_view v) { Key(key), String(v); }
  void Field(std::string_view key, const char* v) { Key(key), String(v); }
  void Field(std::string_view key, const std::string& v) { Key(key), String(v); }
  void Field(std::string_view key, int64_t v) { Key(key), Int(v); }
  void Field(std::string_view key, int v) { Key(key), Int(v); }
  void Field(std::string_view key, double v) { Key(key), Double(v); }
  void Field(std::string_view key, bool v) { Key(key), Bool(v); }

  // The document so far plus one line feed.
  std::string Finish() const { return out_ + "\n"; }
  const std::string& str() const { return out_; }

 private:
  void beforeValue();
  void newline();

  bool pretty_;
  std::string out_;
  struct Level {
    bool Object;
    bool Empty = true;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Appends s as a quoted JSON string with the escaping described above.
void AppendJsonString(std::string& out, std::string_view s);
// Shortest round-trip decimal form of a double, as JSON number text.
std::string FormatJsonNumber(double v);

// RFC 3339 in UTC with suffix Z. WholeSeconds drops the fraction;
// Fraction writes up to nine digits with trailing zeros removed (none if zero).
std::string FormatRFC3339WholeSeconds(std::chrono::system_clock::time_point t);
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace dh
