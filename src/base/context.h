#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace dh {

// Cancellation and deadlines for long operations, in the manner of a request
// context: a tree of contexts where cancelling one cancels all of its
// descendants. Copies share the same state; copying is cheap.
//
// Polling (Done/Err) is an atomic load plus, when a deadline is set, one clock
// read. Operations that block (sockets, curl) either wait with a time-out no
// longer than the remaining time and re-check, or register an OnCancel
// callback that wakes them at once.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that is cancelled when this one is, or when Cancel() is called on it.
  Context WithCancel() const;
  // A child that is additionally done once the deadline passes.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Cancels this context and its descendants with a kCanceled error. Idempotent;
  // cancelling a child never affects its parent. Safe from any thread, but not
  // from a signal handler.
  void Cancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // "context canceled" (kCanceled), "context deadline exceeded" (kDeadlineExceeded),
  // or nullopt while not done.
  std::optional<Error> Err() const;

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (never negative), or nullopt without a deadline.
  std::optional<Clock::duration> Remaining() const;

  // Blocks until the context is done or the timeout passes. Returns true when done.
  bool WaitFor(Clock::duration timeout) const;

  // Runs fn once when the context is cancelled explicitly (directly or through an
  // ancestor); runs it at once if that already happened. A passing deadline
  // does not call it: waiters bound their waits by Remaining(). The callback
  // is removed when the returned handle is destroyed; it may run on another
  // thread and must not block.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Error constructors used by everything that honours a context.
Error CanceledError();
Error DeadlineExceededError();

}  // namespace dh
