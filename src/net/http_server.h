#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http_message.h"

namespace dh {

struct HttpServerOptions {
  // The reply to a request the server refuses itself, before any handler
  // sees it (400 malformed, 413 body too large, 431 head too large, and the
  // like): given the status, its headers and body (the server adds the
  // framing and closes the connection). Empty: a short plain-text body.
  // Called on the connection's thread.
  ErrorReplyFunction ErrorReply{};
  // A request's head must be complete this long after the server started
  // waiting for it: from the accept for a connection's first request, from
  // the first byte of each later one. Idle kept-alive connections have no limit.
  std::chrono::milliseconds ReadHeaderTimeout{10000};
  // A request's body must be complete this long after its head was (after the
  // interim 100 reply, when one was asked for); else 408 and the connection
  // is closed.
  std::chrono::milliseconds ReadBodyTimeout{30000};
  // Larger heads, and larger trailers of a chunked body, are answered 431.
  size_t MaxHeaderBytes = 64 * 1024;
  size_t MaxBodyBytes = 1 << 20;  // larger bodies are answered 413
  // Connections open at once, well under the 256 descriptors a macOS process
  // gets by default. A connection beyond it closes the one that has been idle
  // longest (waiting for a request, or for its first), else the one that has
  // been waiting on its peer longest (reading a request, or sending to a peer
  // that does not read), taking those whose peer the handler never knew
  // (ServerResponse::PeerKnown) before any it did; when every one is being
  // handled, the new one is answered 503 and closed.
  size_t MaxConnections = 128;
  // Descriptors left to the rest of the process: the cap is lowered, when
  // Listen runs, to the process's descriptor limit less these. When accepting
  // still finds no descriptor free, one connection is closed as above to
  // make room.
  size_t ReservedDescriptors = 32;
  std::string ServerName;  // the "Server" header; empty: none
  // Starts the thread of one connection; empty: std::thread. When it throws
  // std::system_error (as std::thread does when the system has no thread to
  // give), that connection is answered 503 and closed. Tests make it fail.
  std::function<std::thread(std::function<void()>)> StartThread{};
};

// An HTTP/1.1 server on one TCP listener, with one thread per connection, so a
// slow or stalled peer never holds up another. Keep-alive and pipelined
// requests are served in order; malformed requests get 400 and the connection
// is closed; a head that is not complete within the read-header limit ends
// the connection without a reply, a body not complete within the read-body
// limit gets 408. There are no other time limits: a streamed response may
// stay open indefinitely. Whatever goes wrong while a connection is served
// (an exception included) ends that connection alone.
//
// Thread safety: Listen and Serve are called once, in that order, from one
// thread; Shutdown and the accessors from any thread.
class HttpServer {
 public:
  explicit HttpServer(ServerHandler handler, HttpServerOptions options = {});
  // Shuts down without grace if Shutdown has not completed, aborting every
  // connection, and joins every thread (waiting for handlers to return).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on a numeric IPv4 or IPv6 address; port 0 lets the
  // system choose. Fails with "listen <address>:<port>: <cause>" (also when
  // the thread that watches for departing peers cannot be started).
  Result<void> Listen(std::string_view address, uint16_t port);
  // The bound port, 0 before Listen.
  uint16_t Port() const;
  // "<address>:<port>" of the listener ("[...]" around IPv6 addresses).
  std::string Address() const;

  // Starts accepting in a background thread. onServeError, when given, is
  // called once if accepting fails for any reason other than Shutdown (from
  // that thread, or from this call when the thread cannot be started); the
  // server then stops accepting.
  void Serve(std::function<void(const Error&)> onServeError = {});

  // Stops accepting, closes idle connections and those whose request is
  // still arriving, lets requests in progress (streams included) finish, and
  // closes their connections when they do.
  // Returns once none is left, or with ctx's error when ctx ends first; the
  // connections still open are then aborted (their request contexts are
  // cancelled and their sockets shut). A second call waits again.
  Result<void> Shutdown(const Context& ctx);

  // Connections currently open.
  size_t ConnectionCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace dh
