/*
 * Drives one loopback HTTP connection with blocking sockets, and polls before each recv() so that
 * a silent peer cannot hang a test. Received bytes gather in in_ through fill(); the parsers take
 * what they have used off its front and leave the rest for the next call. Chunk data moves on from
 * in_ to events_, which ReadResponse() turns into a body and NextEvent() cuts into blocks. For a
 * stream, call ReadHead() before NextEvent(), because it resets the chunk state the two share.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace dh::test {
std::string RawResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool RawResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFoldASCII(k, name)) return true;
  }
  return false;
}

RawHttp::RawHttp(uint16_t port, int receiveBuffer) : port_(port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Set before connect(), because TCP settles its window scaling in the handshake.
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  // Stored only after a successful connect, so that Connected() is false on any earlier return.
  fd_ = fd;
}

RawHttp::~RawHttp() { Close(); }

void RawHttp::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close() harmless, such as the destructor's after an explicit one; the old
  // number may belong to another descriptor by then.
  fd_ = -1;
}

bool RawHttp::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error, where SIGPIPE would end the
    // whole test process. send() may also take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawHttp::SendRequest(std::string_view method, std::string_view target,
                          std::string_view headers, std::string_view body, bool hostLine) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (size_t pos = 0; pos < headers.size();) {
    size_t end = headers.find("\r\n", pos);
    if (end == std::string_view::npos) end = headers.size();
    // Compares at most five characters and stops at the line's end, so a shorter line is not
    // matched together with the text after it.
    if (EqualFoldASCII(headers.substr(pos, std::min<size_t>(5, end - pos)), "host:"))
      hasHost = true;
    pos = end + 2;
  }
  if (hostLine && !hasHost) req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // Copied as given: a last line without its \r\n would run into the Content-Length line or the
  // blank line that follows.
  req += headers;
  // A POST with an empty body still declares Content-Length: 0; other methods leave the line out
  // when there is no body.
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  return Send(req);
}

// Waits for input and appends one recv() of up to 64 KiB to in_. Time-out, close and error all
// give false, so callers cannot tell them apart by the result.
bool RawHttp::fill(Duration timeout) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (n <= 0) return false;
  char buf[65536];
  ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
  if (got <= 0) return false;
  in_.append(buf, static_cast<size_t>(got));
  return true;
}

std::optional<RawResponse> RawHttp::ReadHead(Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
  // Keeps the \r\n of the last header line, so that the loop below finds an end for each line; the
  // erase then drops the blank line as well.
  std::string head = in_.substr(0, end + 2);
  in_.erase(0, end + 4);
  RawResponse r;
  if (head.size() < 12) return std::nullopt;
  // In "HTTP/1.1 200 OK" the code stands at offset 9, which is why a head needs at least 12
  // characters.
  r.Status = std::atoi(head.substr(9, 3).c_str());
  size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    size_t lineEnd = head.find("\r\n", pos);
    std::string line = head.substr(pos, lineEnd - pos);
    pos = lineEnd + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.Headers.emplace_back(line.substr(0, colon), value);
  }
  r.Chunked = EqualFoldASCII(r.Header("Transfer-Encoding"), "chunked");
  // Leftover chunk text of an earlier response must not be read as part of this one.
  streamEnded_ = false;
  events_.clear();
  return r;
}

// Moves one chunk's data from in_ to events_; false on time-out or close.
bool RawHttp::readChunkData(Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
  };
  size_t lineEnd;
  while ((lineEnd = in_.find("\r\n")) == std::string::npos) {
    if (left().count() <= 0 || !fill(left())) return false;
  }
  // The size is hexadecimal: for "1a" it is 26 and lineEnd is 2, so the loop below waits for 2 + 2
  // + 26 + 2 = 32 bytes, the last two being the \r\n after the data. stoul stops at a ';', which
  // skips a chunk extension.
  size_t size = std::stoul(in_.substr(0, lineEnd), nullptr, 16);
  while (in_.size() < lineEnd + 2 + size + 2) {
    if (left().count() <= 0 || !fill(left())) return false;
  }
  if (size == 0) {
    in_.erase(0, lineEnd + 4);
    // The final chunk also returns false; streamEnded_ is what tells it from a time-out or a lost
    // connection.
    streamEnded_ = true;
    return false;
  }
  events_ += in_.substr(lineEnd + 2, size);
  in_.erase(0, lineEnd + 2 + size + 2);
  return true;
}

std::optional<RawResponse> RawHttp::ReadResponse(bool forHead, Duration timeout) {
  // One deadline for the whole response: a stream that keeps sending (an
  // event stream with its keep-alive comments) ends the wait too.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(Duration(0), std::chrono::duration_cast<Duration>(
                                     deadline - std::chrono::steady_clock::now()));
  };
  auto r = ReadHead(timeout);
  if (!r) return std::nullopt;
  // These responses carry no body even when their headers give a length, so waiting for one would
  // use up the time-out.
  if (forHead || r->Status == 204 || r->Status == 304) return r;
  if (r->Chunked) {
    while (left().count() > 0 && readChunkData(left())) {
    }
    // The loop also stops on time-out and on close; without the final chunk the body is incomplete
    // and is not returned.
    if (!streamEnded_) return std::nullopt;
    r->Body = std::move(events_);
    events_.clear();
    return r;
  }
  std::string cl = r->Header("Content-Length");
  // With neither chunking nor a length, the body is whatever arrives until fill() fails or the
  // time is up.
  if (cl.empty()) {
    while (left().count() > 0 && fill(left())) {
    }
    r->Body = std::move(in_);
    in_.clear();
    return r;
  }
  size_t want = std::stoul(cl);
  while (in_.size() < want) {
    if (left().count() <= 0 || !fill(left())) return std::nullopt;
  }
  r->Body = in_.substr(0, want);
  // Bytes beyond the declared length stay in in_ as the start of the next response on this
  // connection.
  in_.erase(0, want);
  return r;
}

std::optional<RawResponse> RawHttp::Request(std::string_view method, std::string_view target,
                                            std::string_view headers, std::string_view body) {
  if (!SendRequest(method, target, headers, body)) return std::nullopt;
  return ReadResponse(method == "HEAD");
}

std::optional<std::string> RawHttp::NextEvent(Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t end = events_.find("\n\n");
    if (end != std::string::npos) {
      std::string block = events_.substr(0, end);
      events_.erase(0, end + 2);
      return block;
    }
    auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    // Checked only after the search above, so blocks already received are still handed out once
    // the stream has ended. A block split over several chunks grows in events_ until its blank
    // line arrives.
    if (left.count() <= 0 || streamEnded_ || !readChunkData(left)) return std::nullopt;
  }
}

bool RawHttp::WaitClosed(Duration timeout) {
  if (fd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A reset counts as closed too. Data that arrives first is read and thrown away, without
    // reaching in_, and the wait goes on until the same deadline.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

std::optional<RawResponse> RawRequest(uint16_t port, std::string_view method,
                                      std::string_view target, std::string_view headers,
                                      std::string_view body) {
  RawHttp c(port);
  if (!c.Connected()) return std::nullopt;
  return c.Request(method, target, headers, body);
}

}  // namespace dh::test
