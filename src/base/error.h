#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace dh {

// What kind of failure an error chain carries, so callers can test for a cause
// (for example cancellation) without matching message texts.
enum class ErrorKind {
  kOther,
  kCanceled,          // the operation's context was cancelled
  kDeadlineExceeded,  // the operation's context passed its deadline
  kNotFound,          // a file or directory does not exist (ENOENT)
  kStaleRelease,      // the release host serves a signed manifest past its expiry
  kUnreachable,       // no connection to a host: its name did not resolve, or it refused
};

// An error value: a message and an optional wrapped cause. The message of a
// wrapping error already contains the cause's full text ("prefix: cause").
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther, int sysErrno = 0);

  // "prefix: <cause message>", with the cause attached.
  static Error Wrap(std::string_view prefix, Error cause);
  // "what: <strerror(err)>"; ENOENT maps to ErrorKind::kNotFound.
  static Error FromErrno(std::string_view what, int err);

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  int SysErrno() const { return errno_; }
  // The directly wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has the given kind.
  bool Is(ErrorKind kind) const;
  // True when this error or any cause carries the given errno value.
  bool HasErrno(int err) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Value-or-error. Result<void> carries only success or an Error.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result(const tl::expected<T, Error>& other) : tl::expected<T, Error>(other) {}
  Result(tl::expected<T, Error>&& other) : tl::expected<T, Error>(std::move(other)) {}
};

// The outcome of an operation that always has something to report, even when
// it failed: a value (partial where the operation failed part-way) and the
// failure, if any. Callers check `error` before trusting `value` as complete.
template <class T>
struct [[nodiscard]] Outcome {
  T value{};
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline Result<void> Ok() { return {}; }

// Writes s in double quotes with backslash escapes for quotes, backslashes,
// non-printable characters and malformed UTF-8 (the %q form of our messages;
// see AppendQuotedBody in base/text.h).
std::string Quote(std::string_view s);

}  // namespace dh
