/*
 * Sorts a failure into one class by a fixed series of tests, where the first match decides. Both
 * public functions go through classify: given an Error, its kind and system error codes count
 * besides its message; given bare text, the words alone do. The order of the tests is part of the
 * result, because one message can hold words of several classes.
 */
#include "update/error_class.h"

#include <cerrno>
#include <cstdlib>

#include "base/text.h"
#include "update/installation/update_lock.h"

namespace dh {
namespace {

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool hasAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (has(text, p)) return true;
  }
  return false;
}

// "4,096.0 MB" or "268,439,552 bytes" at `at` in text, in bytes; -1 when
// neither is there.
int64_t sizeAt(std::string_view text, size_t at) {
  std::string digits;
  for (; at < text.size(); ++at) {
    char c = text[at];
    // Commas are skipped rather than ending the number, so "4,096.0 MB" is read as 4096.0 and
    // gives 4294967296 bytes.
    if ((c >= '0' && c <= '9') || c == '.') {
      digits += c;
    } else if (c != ',') {
      break;
    }
  }
  if (digits.empty()) return -1;
  const double value = std::strtod(digits.c_str(), nullptr);
  std::string_view unit = text.substr(at);
  // The cast truncates, so the added half makes it round to the nearest byte.
  if (unit.starts_with(" MB")) return static_cast<int64_t>(value * 1024.0 * 1024.0 + 0.5);
  if (unit.starts_with(" byte")) return static_cast<int64_t>(value);
  return -1;
}

// The figures of "not enough disk space in DIR: N MB needed, M MB free"
// (in bytes when the two would read alike in megabytes).
void diskFigures(std::string_view text, ErrorClass& c) {
  constexpr std::string_view kNeeded = " needed, ";
  size_t needed = text.rfind(kNeeded);
  if (needed == std::string_view::npos) return;
  // Both searches run backwards, so a ": " inside DIR is passed over: the needed figure starts
  // after the last ": " before " needed, ".
  size_t start = text.rfind(": ", needed);
  if (start == std::string_view::npos) return;
  c.NeededBytes = sizeAt(text, start + 2);
  c.FreeBytes = sizeAt(text, needed + kNeeded.size());
  // One unreadable figure discards the other too, so a caller sees both or neither.
  if (c.NeededBytes < 0 || c.FreeBytes < 0) c.NeededBytes = c.FreeBytes = -1;
}

ErrorClass classify(std::string_view text, const Error* e) {
  ErrorClass c;
  std::string lower = ToLowerASCII(text);
  // Cancellation comes before every other test, so a cancelled operation is "other" whatever its
  // message says.
  if ((e && (e->Is(ErrorKind::kCanceled))) || has(lower, "is not configured")) {
    c.Name = "other";
    return c;
  }
  if (has(lower, "not enough disk space") || (e && (e->HasErrno(ENOSPC) || e->HasErrno(EDQUOT))) ||
      has(lower, "no space left on device")) {
    c.Name = "disk_space";
    // The text goes in with its letter case kept, because sizeAt looks for " MB" in capitals.
    diskFigures(text, c);
    return c;
  }
  if ((e && FolderCannotBeWritten(*e)) ||
      hasAny(lower, {"permission denied", "operation not permitted", "read-only file system"})) {
    c.Name = "permission";
    return c;
  }
  // A signed release whose expiry has passed: the host serves old release
  // information, which is not the installed game's fault.
  if ((e && e->Is(ErrorKind::kStaleRelease)) || has(lower, "manifest expired at")) {
    c.Name = "stale";
    return c;
  }
  // The bare "expired" would also catch "manifest expired at", so the stale test has to stay ahead
  // of this one.
  if (hasAny(lower, {"signature", "rollback refused", "published_at", "expired", "revoked",
                     "not certified", "release key"})) {
    c.Name = "refused";
    return c;
  }
  if (hasAny(lower, {"sha-256 mismatch", "checksum mismatch", "failed its check", "crc",
                     "not found in install directory", "changed while it was being reused"})) {
    c.Name = "damaged";
    return c;
  }
  if ((e && e->Is(ErrorKind::kUnreachable)) ||
      hasAny(lower,
             {"could not resolve", "couldn't resolve", "resolving timed out", "failed to connect",
              "couldn't connect", "connection refused", "connection timed out", "connect timed out",
              "network is unreachable", "no route to host", "timeout was reached",
              "host is unreachable", "timeout awaiting response headers"})) {
    c.Name = "offline";
    return c;
  }
  if (hasAny(lower, {"http ", "manifest", "range ", "content-range", "body of ", "index", "ssl",
                     "tls", "certificate", "empty reply", "recv failure", "no data received",
                     "transfer closed", "connection reset"})) {
    c.Name = "server";
    return c;
  }
  c.Name = "other";
  return c;
}

}  // namespace

ErrorClass ClassifyError(const Error& e) { return classify(e.Message(), &e); }

ErrorClass ClassifyErrorText(std::string_view message) { return classify(message, nullptr); }

}  // namespace dh
