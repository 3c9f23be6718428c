#include "base/context.h"

#include <atomic>
#include <list>
#include <vector>

#include "base/mutex.h"

namespace dh {

struct Context::State {
  std::shared_ptr<State> parent;
  // Set before the state is shared (before a parent can reach it to cancel
  // it) and never written after, so reading it needs no lock.
  std::optional<Clock::time_point> deadline;

  // 0 = running; otherwise why it ended (the first reason wins).
  enum : int { kRunning = 0, kCanceled = 1, kDeadline = 2 };
  std::atomic<int> done{kRunning};
  Mutex mu;
  CondVar cv;
  std::list<std::function<void()>> callbacks DH_GUARDED_BY(mu);
  std::vector<std::weak_ptr<State>> children DH_GUARDED_BY(mu);

  void cancel(int reason) DH_EXCLUDES(mu) {
    std::list<std::function<void()>> toRun;
    std::vector<std::weak_ptr<State>> kids;
    {
      MutexLock lock(mu);
      if (done.load(std::memory_order_relaxed) != kRunning) return;
      // A deadline that had already passed stays the reason.
      if (deadline && Clock::now() >= *deadline) reason = kDeadline;
      done.store(reason, std::memory_order_release);
      toRun.swap(callbacks);
      kids.swap(children);
    }
    cv.NotifyAll();
    for (auto& fn : toRun) fn();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel(reason);
    }
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<State> state;
  std::list<std::function<void()>>::iterator it;
};

Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration& Context::Registration::operator=(Registration&&) noexcept = default;
Context::Registration::~Registration() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    MutexLock lock(s->mu);
    if (s->done.load(std::memory_order_relaxed) == 0) s->callbacks.erase(impl_->it);
  }
}

Context Context::Background() { return Context(std::make_shared<State>()); }

namespace {

// A child of parent that also ends at deadline (when it is earlier than the
// parent's), registered with the parent once its deadline is in place.
std::shared_ptr<Context::State> newChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = parent->deadline;
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  bool parentDone;
  {
    MutexLock lock(parent->mu);
    parentDone = parent->done.load(std::memory_order_relaxed) != 0;
    if (!parentDone) {
      // Drop links to children that are gone so long-lived parents stay small.
      auto& kids = parent->children;
      std::erase_if(kids, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      kids.push_back(child);
    }
  }
  if (parentDone) child->done.store(parent->done.load(std::memory_order_acquire));
  return child;
}

}  // namespace

Context Context::WithCancel() const { return Context(newChild(state_, std::nullopt)); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  return Context(newChild(state_, deadline));
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const { state_->cancel(State::kCanceled); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  switch (state_->done.load(std::memory_order_acquire)) {
    case State::kCanceled:
      return CanceledError();
    case State::kDeadline:
      return DeadlineExceededError();
    default:
      break;
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return DeadlineExceededError();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  return left;
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  MutexLock lock(state_->mu);
  while (state_->done.load(std::memory_order_relaxed) == 0) {
    if (!state_->cv.WaitUntil(lock, until)) break;
  }
  lock.Unlock();
  return Done();
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    MutexLock lock(state_->mu);
    if (state_->done.load(std::memory_order_relaxed) == 0) {
      reg.impl_ = std::make_unique<Registration::Impl>();
      reg.impl_->state = state_;
      reg.impl_->it = state_->callbacks.insert(state_->callbacks.end(), std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }
Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

}  // namespace dh
