#include "update/fetch/transfer_gate.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace dh {

void TransferGate::Pause() {
  std::vector<Context> stop;
  {
    MutexLock lock(mu_);
    if (!paused_) ++pauses_;
    paused_ = true;
    for (auto& [id, ctx] : watched_) stop.push_back(ctx);
  }
  for (const Context& c : stop) c.Cancel();
}

void TransferGate::Resume() {
  MutexLock lock(mu_);
  paused_ = false;
  changed_.NotifyAll();
}

bool TransferGate::Paused() const {
  MutexLock lock(mu_);
  return paused_;
}

bool TransferGate::WaitOpen(const Context& ctx) {
  // Bounded waits: a cancelled context is seen within a slice without a
  // registration that would have to notify under the lock.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  MutexLock lock(mu_);
  while (paused_) {
    if (ctx.Done()) return false;
    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSlice);
    if (auto left = ctx.Remaining()) wait = std::min(wait, *left);
    (void)changed_.WaitFor(lock, wait);
  }
  return !ctx.Done();
}

TransferGate::Watch::Watch(TransferGate* gate, const dh::Context& parent)
    : gate_(gate), ctx_(parent.WithCancel()) {
  if (gate_ == nullptr) return;
  bool cancel = false;
  {
    MutexLock lock(gate_->mu_);
    pausesAtStart_ = gate_->pauses_;
    id_ = ++gate_->nextId_;
    gate_->watched_.emplace(id_, ctx_);
    cancel = gate_->paused_;
  }
  if (cancel) ctx_.Cancel();
}

TransferGate::Watch::~Watch() {
  if (gate_ == nullptr) return;
  MutexLock lock(gate_->mu_);
  gate_->watched_.erase(id_);
}

bool TransferGate::Watch::Interrupted() const {
  if (gate_ == nullptr) return false;
  MutexLock lock(gate_->mu_);
  return gate_->paused_ || gate_->pauses_ != pausesAtStart_;
}

}  // namespace dh
