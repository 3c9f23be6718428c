/*
 * Keeps header fields in an ordered list searched linearly, and builds refusal replies as raw
 * bytes. PlainErrorReply collects headers and body in a ServerResponse, then puts StatusLine's
 * output, worded by StatusReason, in front. It writes the framing itself, last.
 */
#include "net/http_message.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>

#include "base/text.h"

namespace dh {

namespace http = boost::beast::http;

std::string HeaderFields::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool HeaderFields::Has(std::string_view name) const { return Count(name) > 0; }

size_t HeaderFields::Count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) {
    return EqualFoldASCII(f.first, name);
  }));
}

void HeaderFields::Set(std::string name, std::string value) {
  // Remove must run before name is moved from; the replacement lands at the end of the order.
  Remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderFields::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderFields::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

std::string_view StatusReason(int status) {
  if (status == 431) return "Request Header Fields Too Large";
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  // Beast answers codes it does not know with this marker text, which must not reach the status
  // line.
  if (reason.empty() || reason == "<unknown-status>") return "Unknown";
  return {reason.data(), reason.size()};
}

std::string StatusLine(unsigned version, int status) {
  return (version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) + " " +
         std::string(StatusReason(status)) + "\r\n";
}

std::string PlainErrorReply(int status, const ErrorReplyFunction& custom) {
  ServerResponse res;
  if (custom) {
    res = custom(status);
  } else {
    res.Headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.Body = std::to_string(status) + " " + std::string(StatusReason(status)) + "\n";
  }
  // The status argument decides the line; a Status set by custom is ignored.
  std::string out = StatusLine(11, status);
  for (const auto& [name, value] : res.Headers.Fields()) {
    // Dropped because the framing appended below would otherwise appear twice, possibly with
    // conflicting values.
    if (EqualFoldASCII(name, "Content-Length") || EqualFoldASCII(name, "Connection") ||
        EqualFoldASCII(name, "Transfer-Encoding")) {
      continue;
    }
    out += name + ": " + value + "\r\n";
  }
  // The length counts body bytes: "404 Not Found\n" gives 14.
  return out + "Connection: close\r\nContent-Length: " + std::to_string(res.Body.size()) +
         "\r\n\r\n" + res.Body;
}

}  // namespace dh
