#pragma once

#include <cstdint>
#include <map>

#include "base/context.h"
#include "base/mutex.h"

namespace dh {

// Lets a player hold the downloads of an operation and let them go on. While
// the gate is closed (paused) a download stops its request at once (keeping
// the bytes it has, as after a drop) and waits at the gate; once it opens
// again the download continues after those bytes. One gate serves one
// operation at a time. Safe from any thread.
class TransferGate {
 public:
  TransferGate() = default;
  TransferGate(const TransferGate&) = delete;
  TransferGate& operator=(const TransferGate&) = delete;

  // Closes the gate and calls off every request watched through it.
  void Pause() DH_EXCLUDES(mu_);
  // Opens the gate; waiters go on.
  void Resume() DH_EXCLUDES(mu_);
  bool Paused() const DH_EXCLUDES(mu_);

  // Waits while the gate is closed. False when ctx ended the wait (the gate
  // may still be closed); true at once when it is open.
  bool WaitOpen(const Context& ctx) DH_EXCLUDES(mu_);

  // A child of parent that the next Pause cancels (at once when the gate is
  // closed already), for the time the Watch object lives.
  class Watch {
   public:
    Watch(TransferGate* gate, const Context& parent);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    const dh::Context& Context() const { return ctx_; }
    // The gate closed while this watch was held.
    bool Interrupted() const;

   private:
    TransferGate* gate_;
    dh::Context ctx_;
    uint64_t id_ = 0;
    uint64_t pausesAtStart_ = 0;
  };

 private:
  mutable Mutex mu_;
  CondVar changed_;
  bool paused_ DH_GUARDED_BY(mu_) = false;
  uint64_t pauses_ DH_GUARDED_BY(mu_) = 0;  // Pause calls that closed the gate
  uint64_t nextId_ DH_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Context> watched_ DH_GUARDED_BY(mu_);
};

}  // namespace dh
