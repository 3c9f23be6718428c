#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace dh {

Error::Error(std::string message, ErrorKind kind, int sysErrno)
    : message_(std::move(message)), kind_(kind), errno_(sysErrno) {}

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error e(std::string(prefix) + ": " + cause.Message());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::FromErrno(std::string_view what, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther;
  return Error(std::string(what) + ": " + std::strerror(err), kind, err);
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

bool Error::HasErrno(int err) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->errno_ == err) return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendQuotedBody(out, s);
  out += '"';
  return out;
}

}  // namespace dh
