#include "net/loopback_request.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstring>

namespace dh {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxReply = 1 << 20;

// Owns the descriptor, which is -1 when socket() failed; the destructor then skips close. Copying
// is deleted because two owners would close the same number twice.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits until fd is ready for `events` or the deadline passes; the errno of
// the failure otherwise (ETIMEDOUT when time ran out).
int waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    // The cast to milliseconds rounds down, so one is added: with 1.9 ms left, poll waits 2 ms
    // rather than waking early. A timeout or EINTR goes round again and measures what is left.
    int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    // Error and hang-up events count as ready too; the caller's next socket call finds out the
    // cause.
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

}  // namespace

Result<LoopbackReply> SendLoopbackRequest(const LoopbackRequest& req) {
  const std::string where = "127.0.0.1:" + std::to_string(req.Port);
  auto fail = [&](int err) { return Fail(Error::FromErrno(where, err)); };
  const auto deadline = Clock::now() + req.Timeout;

  Socket sock;
  if (sock.get() < 0) return fail(errno);
  int flags = ::fcntl(sock.get(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(req.Port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    if (int err = waitFor(sock.get(), POLLOUT, deadline); err != 0) return fail(err);
    // Writable only means that the attempt has ended. SO_ERROR tells how, for example ECONNREFUSED
    // when nothing listens on the port.
    int soError = 0;
    socklen_t len = sizeof soError;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0) return fail(soError);
  }

  std::string out = req.Method + " " + req.Target + " HTTP/1.1\r\nHost: " + where + "\r\n";
  for (const auto& [name, value] : req.Headers) out += name + ": " + value + "\r\n";
  if (!req.Body.empty()) out += "Content-Length: " + std::to_string(req.Body.size()) + "\r\n";
  // Asking the server to close lets the read loop take end of stream as the end of the reply.
  out += "Connection: close\r\n\r\n" + req.Body;
  size_t sent = 0;
  while (sent < out.size()) {
    int sendFlags = 0;
#ifdef MSG_NOSIGNAL
    // Sending to a peer that has closed then fails with EPIPE instead of raising SIGPIPE, which by
    // default ends the process.
    sendFlags = MSG_NOSIGNAL;
#endif
    ssize_t n = ::send(sock.get(), out.data() + sent, out.size() - sent, sendFlags);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (int err = waitFor(sock.get(), POLLOUT, deadline); err != 0) return fail(err);
    } else if (n < 0 && errno != EINTR) {
      return fail(errno);
    }
  }

  std::string in;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
      // The extra 64 KiB leaves room for the status line, headers and chunk framing around a body
      // of the full size.
      if (in.size() > kMaxReply + 64 * 1024) return Fail(where + ": reply too large");
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (int err = waitFor(sock.get(), POLLIN, deadline); err != 0) return fail(err);
    } else if (errno != EINTR) {
      return fail(errno);
    }
  }

  http::response_parser<http::string_body> parser;
  // Without eager, put stops once the header is parsed instead of going on into the body.
  parser.eager(true);
  parser.body_limit(kMaxReply);
  beast::error_code ec;
  size_t used = 0;
  while (!ec && !parser.is_done() && used < in.size()) {
    size_t n = parser.put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
    // Nothing consumed and no error means the parser wants more bytes than there are; trying again
    // would loop forever.
    if (n == 0 && !ec) break;
    used += n;
  }
  // A body with neither Content-Length nor chunked coding ends where the connection does, so the
  // parser must be told. A body shorter than its Content-Length becomes an error here.
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) {
    return Fail(where + ": not an HTTP reply" + (ec ? ": " + ec.message() : std::string()));
  }
  // An error status such as 404 is still a successful result; judging it is left to the caller.
  return LoopbackReply{static_cast<int>(parser.get().result_int()), parser.get().body()};
}

}  // namespace dh
