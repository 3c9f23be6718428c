#include "base/error.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/text.h"

namespace dh {

Error::Error(std::string message, ErrorKind kind, int sysErrno)
    : message_(std::move(message)), kind_(kind), errno_(sysErrno) {}

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error e(std::string(prefix) + ": " + cause.message());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::FromErrno(std::string_view what, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther;
  return Error(std::string(what) + ": " + std::strerror(err), kind, err);
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

bool Error::HasErrno(int err) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ == err) return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Valid UTF-8 is kept as it is; stray bytes are shown, not passed on.
      uint32_t cp;
      if (size_t n = DecodeUTF8(s, i, cp); n > 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace dh
