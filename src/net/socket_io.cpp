#include "net/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dh {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on each socket instead
#endif

// Milliseconds to pass to poll for a wait until the deadline (-1: forever).
int pollTimeout(const std::optional<SteadyTime>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60000));
}

void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

Wait WaitReadable(int fd, const std::optional<SteadyTime>& deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int timeout = pollTimeout(deadline);
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return Wait::kReady;
    if (n == 0) {
      if (deadline && Clock::now() >= *deadline) return Wait::kTimeout;
      continue;
    }
    if (errno != EINTR) return Wait::kError;
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), kSendFlags);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

std::optional<size_t> SendAvailable(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, kSendFlags | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return std::nullopt;
  }
  return sent;
}

Received ReceiveSome(int fd, void* data, size_t size, const std::optional<SteadyTime>& deadline) {
  for (;;) {
    Wait w = WaitReadable(fd, deadline);
    if (w == Wait::kTimeout) return {.TimedOut = true};
    if (w == Wait::kError) return {.Err = errno};
    ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) return {.Bytes = static_cast<size_t>(n)};
    if (n == 0) return {.End = true};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return {.Err = errno};
  }
}

void FinishSending(int fd, SteadyTime until) {
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (WaitReadable(fd, until) == Wait::kReady) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
}

void DiscardReceived(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

Result<TcpListener> ListenTCP(std::string_view address, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const std::string host(address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return Fail("not a numeric address");
  }
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM, 0));
  if (!fd.valid()) return Fail(Error::FromErrno("socket", errno));
  setCloseOnExec(fd.get());
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Fail(Error::FromErrno("bind", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return Fail(Error::FromErrno("listen", errno));
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLen);
  TcpListener l;
  l.Port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  l.Address = (ss.ss_family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(l.Port);
  l.Fd = std::move(fd);
  return l;
}

Result<UniqueFd> AcceptConnection(int listenFd) {
#ifdef __linux__
  UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
#else
  UniqueFd fd(::accept(listenFd, nullptr, nullptr));
  if (fd.valid()) setCloseOnExec(fd.get());
#endif
  if (!fd.valid()) return Fail(Error::FromErrno("accept", errno));
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
  ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return fd;
}

Result<WakePipe> WakePipe::Open() {
  int fds[2];
  if (::pipe(fds) != 0) return Fail(Error::FromErrno("pipe", errno));
  WakePipe p;
  p.read_.reset(fds[0]);
  p.write_.reset(fds[1]);
  for (int fd : fds) {
    setCloseOnExec(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return p;
}

void WakePipe::Signal() const {
  char b = 1;
  (void)!::write(write_.get(), &b, 1);
}

void WakePipe::Drain() const {
  char buf[64];
  while (::read(read_.get(), buf, sizeof buf) > 0) {
  }
}

}  // namespace dh
