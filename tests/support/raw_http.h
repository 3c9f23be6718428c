#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dh::test {

// One response as read off the wire.
struct RawResponse {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // de-chunked
  bool Chunked = false;

  // The first value of a header (case-insensitive name), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A plain HTTP/1.1 client on one loopback connection, so tests send exactly
// the bytes they mean (malformed ones included), keep connections alive,
// stall, or leave mid-request. Every read gives up after its time-out.
class RawHttp {
 public:
  using Duration = std::chrono::milliseconds;

  // Connects to 127.0.0.1:port. receiveBuffer > 0 shrinks the socket's
  // receive buffer first, so a client that stops reading stalls the server
  // sooner.
  explicit RawHttp(uint16_t port, int receiveBuffer = 0);
  ~RawHttp();
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  bool Connected() const { return fd_ >= 0; }
  uint16_t Port() const { return port_; }

  bool Send(std::string_view bytes);
  // Sends "METHOD target HTTP/1.1" with "Host: 127.0.0.1:<port>" (unless
  // headers carry a Host line, or hostLine is false), the extra header lines
  // (each ending in \r\n) and the body with its Content-Length.
  bool SendRequest(std::string_view method, std::string_view target, std::string_view headers = "",
                   std::string_view body = "", bool hostLine = true);
  // Reads one complete response within the time-out (all of it, however
  // the peer spreads it out); HEAD responses have no body.
  std::optional<RawResponse> ReadResponse(bool forHead = false, Duration timeout = Duration(5000));
  // SendRequest then ReadResponse.
  std::optional<RawResponse> Request(std::string_view method, std::string_view target,
                                     std::string_view headers = "", std::string_view body = "");

  // Reads only the status and headers of a streamed response.
  std::optional<RawResponse> ReadHead(Duration timeout = Duration(5000));
  // The next block of a chunked event stream, up to its blank line
  // ("event: status\ndata: {...}" or ": keepalive"); nothing on time-out,
  // end of stream or a closed connection.
  std::optional<std::string> NextEvent(Duration timeout = Duration(5000));
  // True once the chunked body has ended (final chunk) or the peer closed.
  bool StreamEnded() const { return streamEnded_; }

  // True when the peer closes the connection within the time-out (and sends
  // nothing more).
  bool WaitClosed(Duration timeout = Duration(5000));
  void Close();

 private:
  bool fill(Duration timeout);
  bool readChunkData(Duration timeout);

  uint16_t port_;
  int fd_ = -1;
  std::string in_;      // bytes received, not yet consumed
  std::string events_;  // de-chunked stream text, not yet consumed
  bool streamEnded_ = false;
};

// One GET (or other method) on a fresh connection.
std::optional<RawResponse> RawRequest(uint16_t port, std::string_view method,
                                      std::string_view target, std::string_view headers = "",
                                      std::string_view body = "");

}  // namespace dh::test
