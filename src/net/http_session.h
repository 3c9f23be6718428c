#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "net/http_server.h"
#include "net/peer_watcher.h"

// One connection of the HTTP server: its socket, and the session that reads
// its requests, runs the handler and writes the responses.
namespace dh {

// Where a connection stands, for the connection cap: who is it waiting for?
enum class Phase {
  kIdle,      // waiting for a request to begin
  kReading,   // reading a request: waiting on the peer
  kHandling,  // the handler runs: waiting on us
  kSending,   // sending to the peer, which may not be reading
};

// A connected socket owned by one session thread. Other threads may only
// abort it, which wakes every blocked read, poll and write on it.
class Connection {
 public:
  Connection(uint64_t id, UniqueFd fd) : id_(id), fd_(fd.get()), owned_(std::move(fd)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  uint64_t ID() const { return id_; }
  // The socket, for the session thread until it calls Close.
  int Fd() const { return fd_; }

  // Shuts the socket both ways, unless it is closed already. Any thread.
  void Abort();
  bool WasAborted();
  // Closes the socket; Abort does nothing after it.
  void Close();

 private:
  const uint64_t id_;
  const int fd_;
  Mutex mu_;
  UniqueFd owned_ DH_GUARDED_BY(mu_);  // invalid once closed
  bool aborted_ DH_GUARDED_BY(mu_) = false;
};

// What a session needs of the server that accepted its connection.
class SessionHost {
 public:
  // Moves the connection to the next phase; false when it is to end instead
  // (the server is shutting down, or closed the connection to make room).
  virtual bool Enter(Connection& c, Phase phase) = 0;
  // True once the server shuts down: no response keeps its connection open.
  virtual bool ShuttingDown() = 0;
  // The handler knew the peer of c (ServerResponse::PeerKnown).
  virtual void MarkKnown(Connection& c) = 0;

 protected:
  ~SessionHost() = default;
};

struct SessionSetup {
  const HttpServerOptions& Options;
  const ServerHandler& Handler;
  PeerWatcher& Watcher;
  const Context& Requests;  // the parent of every request's context
  uint16_t LocalPort;       // the server's own port
  SessionHost& Host;
};

// Serves the requests of c until the connection ends, then lets the peer
// read the last reply (unless the connection was aborted) and closes the
// socket. Whatever goes wrong (an exception included) ends this connection
// alone; nothing escapes.
void ServeSession(const std::shared_ptr<Connection>& c, const SessionSetup& setup);

}  // namespace dh
