#include "base/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/text.h"

namespace dh {

void JsonWriter::newline() {
  if (!pretty_) return;
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (!stack_.back().Empty) out_ += ',';
    stack_.back().Empty = false;
    newline();
  }
}

void JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true});
}

void JsonWriter::EndObject() {
  bool empty = stack_.back().Empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += '}';
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false});
}

void JsonWriter::EndArray() {
  bool empty = stack_.back().Empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += ']';
}

void JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_ += pretty_ ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Double(double v) {
  beforeValue();
  out_ += FormatJsonNumber(v);
}

void JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  beforeValue();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (char letter = ShortEscapeLetter(c); letter != 0) {
        out += '\\';
        out += letter;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string FormatJsonNumber(double v) {
  if (!std::isfinite(v)) return "0";  // JSON has no infinities; never produced by our data
  char buf[64];
  double a = std::fabs(v);
  bool scientific = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (scientific) {
    // Trim a leading zero from a two-digit exponent: 1e-07 -> 1e-7.
    auto e = s.find('e');
    if (e != std::string::npos && s.size() == e + 4 && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  return s;
}

namespace {

std::string formatUTC(std::chrono::system_clock::time_point t, bool fraction) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s = buf;
  if (fraction && nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  s += 'Z';
  return s;
}

}  // namespace

std::string FormatRFC3339WholeSeconds(std::chrono::system_clock::time_point t) {
  return formatUTC(t, false);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  return formatUTC(t, true);
}

}  // namespace dh
