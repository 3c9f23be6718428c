#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "net/socket_io.h"

namespace dh {

// Watches the sockets of requests being handled and cancels a request's
// context as soon as its peer closes the connection, without waiting for the
// handler to read anything. One thread watches every socket.
class PeerWatcher {
 public:
  PeerWatcher();
  // Stops and joins the watching thread.
  ~PeerWatcher();
  PeerWatcher(const PeerWatcher&) = delete;
  PeerWatcher& operator=(const PeerWatcher&) = delete;

  // Starts the watching thread; the errno value when it cannot be started.
  int Start();

  // Stops watching when destroyed; the socket must stay open until then.
  class Watch {
   public:
    Watch(PeerWatcher* w, uint64_t id) : w_(w), id_(id) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { w_->remove(id_); }

   private:
    PeerWatcher* w_;
    uint64_t id_;
  };

  // Cancels ctx once the peer of fd closes the connection (or it fails).
  std::unique_ptr<Watch> Add(int fd, Context ctx);

 private:
  struct Entry {
    int Fd;
    Context Ctx;
    bool DataPending;  // the peer sent more (a pipelined request): watch hang-ups only
  };

  void wakeUp();
  void remove(uint64_t id);
  void loop();

  Mutex mu_;
  CondVar cv_;
  bool stop_ DH_GUARDED_BY(mu_) = false;
  bool polling_ DH_GUARDED_BY(mu_) = false;  // the watcher is inside poll
  bool woken_ DH_GUARDED_BY(mu_) = false;    // a wake-up byte is on its way
  uint64_t nextId_ DH_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Entry> entries_ DH_GUARDED_BY(mu_);
  // Wakes the watcher from poll; without one it polls in short rounds.
  std::optional<WakePipe> wake_;
  std::thread thread_;
};

}  // namespace dh
