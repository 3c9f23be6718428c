#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

// Blocking socket and pipe operations of the HTTP server core, each bounded
// by an optional deadline on the steady clock. No signal is raised by a write
// to a peer that has gone (the write fails instead).
namespace dh {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class Wait { kReady, kTimeout, kError };

// Waits until fd is readable (or hung up), or the deadline passes; without a
// deadline it waits for as long as it takes. kError leaves errno set.
Wait WaitReadable(int fd, const std::optional<SteadyTime>& deadline);

// Sends all of data, blocking while the socket is full; false when sending
// failed (the peer has gone, the connection was shut).
bool SendAll(int fd, std::string_view data);

// Sends what the socket takes at once without blocking: the number of bytes
// sent (less than data.size() when the socket is full), nothing when sending
// failed.
std::optional<size_t> SendAvailable(int fd, std::string_view data);

// What one receive gave.
struct Received {
  size_t Bytes = 0;       // received; 0 with any of the others
  bool End = false;       // the peer closed its side
  bool TimedOut = false;  // the deadline passed first
  int Err = 0;            // the errno value of a failure
};

// Waits as WaitReadable does, then receives at most size bytes.
Received ReceiveSome(int fd, void* data, size_t size, const std::optional<SteadyTime>& deadline);

// Ends our side of a connection, then reads and drops what the peer still
// sends until it closes its side or `until` passes, so that the peer reads
// our last bytes instead of a reset caused by unread data.
void FinishSending(int fd, SteadyTime until);

// Reads and drops what the peer has sent so far, without waiting.
void DiscardReceived(int fd);

// A listening TCP socket (close-on-exec).
struct TcpListener {
  UniqueFd Fd;
  uint16_t Port = 0;    // the bound port (the system's choice for port 0)
  std::string Address;  // "<address>:<port>", "[...]" around IPv6 addresses
};

// Opens a listener on a numeric IPv4 or IPv6 address. Fails with "not a
// numeric address" or "<call>: <cause>" (socket, bind, listen).
Result<TcpListener> ListenTCP(std::string_view address, uint16_t port);

// Accepts one connection: close-on-exec, without Nagle's delay, raising no
// signal on writes to a departed peer. Fails with "accept: <cause>" (the
// errno value in the error).
Result<UniqueFd> AcceptConnection(int listenFd);

// A non-blocking, close-on-exec pipe that wakes a thread blocked in poll:
// Signal makes ReadFd() readable until Drain.
class WakePipe {
 public:
  // Fails with "pipe: <cause>".
  static Result<WakePipe> Open();

  int ReadFd() const { return read_.get(); }
  void Signal() const;
  void Drain() const;

 private:
  UniqueFd read_;
  UniqueFd write_;
};

}  // namespace dh
