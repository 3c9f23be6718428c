#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace dh {

// Header fields in the order they were added. Names compare without regard
// to ASCII letter case.
class HeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or empty when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // How many fields carry this name.
  size_t Count(std::string_view name) const;
  // Replaces every field of this name with one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// One request as the server received it.
struct ServerRequest {
  std::string Method;     // as received, letter case kept ("GET", "get" and "Get" differ)
  std::string Target;     // the request target as received
  std::string Path;       // the target up to the first '?' or '#', not decoded
  unsigned Version = 11;  // 11 for HTTP/1.1, 10 for HTTP/1.0
  HeaderFields Headers;
  std::string Body;
  // Cancelled when the peer closes the connection while the request is being
  // handled, or when the server aborts it (a shutdown past its deadline).
  dh::Context Context = dh::Context::Background();
  // The server's own port, as the peer connected to it.
  uint16_t LocalPort = 0;
};

// The body writer of a streamed response. Each Write goes to the connection
// at once (there is no buffering to flush); it blocks while the peer does not
// read, until the connection fails or is aborted.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Sends data as the next part of the body; the status and headers go out
  // before the first part. False once the connection has failed, the peer
  // has gone or the connection was aborted: nothing more will be delivered.
  virtual bool Write(std::string_view data) = 0;
  // A callable that aborts the connection, so that a Write blocked on a peer
  // that does not read returns at once. Safe to call from any thread, at any
  // time, also after the stream has ended (it then does nothing).
  virtual std::function<void()> Aborter() = 0;
};

// One response. A handler fills status, headers and body; the server adds
// the framing headers (Content-Length or Transfer-Encoding, Connection).
struct ServerResponse {
  int Status = 200;
  HeaderFields Headers;
  std::string Body;  // not sent for HEAD requests, whose Content-Length still gives its size
  // When set, the body is streamed instead of `Body`: the callback runs on the
  // connection's thread and the response ends when it returns. Without a
  // Content-Length header the parts are sent chunked (HTTP/1.1) or the
  // connection ends with the body (HTTP/1.0). Not called for HEAD requests.
  std::function<void(ResponseStream&)> Stream;
  // Runs on the connection's thread once the whole response has been handed
  // to the kernel (or writing it failed), before the next request is read.
  std::function<void()> AfterSend;
  // The handler knows the peer (for the control server: a page with its
  // session). When connections must be closed to make room, the connection
  // this came on goes only after every one not so marked.
  bool PeerKnown = false;
};

// Turns a request into a response. Runs on the connection's thread; several
// run at once for different connections.
using ServerHandler = std::function<ServerResponse(const ServerRequest&)>;

// The reason phrase of a status code ("Not Found"), "Unknown" when none.
std::string_view StatusReason(int status);

// The status line ("HTTP/1.1 404 Not Found\r\n") for HTTP/1.0 (10) or 1.1 (11).
std::string StatusLine(unsigned version, int status);

// The reply to a request the server refuses itself, as bytes that close the
// connection, framing included: custom's headers and body when it is set,
// else a short plain-text body ("404 Not Found\n").
using ErrorReplyFunction = std::function<ServerResponse(int status)>;
std::string PlainErrorReply(int status, const ErrorReplyFunction& custom = {});

}  // namespace dh
