#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/installation/file_names.h"

namespace dh {

// One windowed launcher per installation. Two would each serve a page and
// keep settings of their own, the later save overwriting the other's, so the
// first takes a lock in the install directory and publishes beside it how
// another launcher reaches it; a second one started for the same directory
// asks that one for a page instead of starting its own server.
inline constexpr std::string_view kWindowLockName = file_name::kWindowLock;
// The record of the launcher holding the lock. It carries a secret, so it is
// readable by the player alone (rw-------), and a reader trusts it only when
// it is a regular file of its own user with exactly that mode.
inline constexpr std::string_view kWindowRecordName = file_name::kWindowRecord;

// How another launcher reaches the running one: its control server's port,
// and the secret with which both prove who they are (kPageCodePath).
struct WindowRecord {
  int64_t PID = 0;     // "pid"
  int64_t Port = 0;    // "port"
  std::string Secret;  // "secret"
};

// The claim of a running windowed launcher on its installation: the lock,
// and the record once published. Released by Release or the destructor.
// Thread safety: Release and Publish may be called from any thread.
class WindowInstance {
 public:
  // Takes the lock in dir (made with its missing parents when needed).
  // Nothing when another launcher holds it; an error when the lock cannot be
  // had for another reason (a directory that cannot be made or written).
  static Result<std::optional<WindowInstance>> Claim(const std::string& dir);

  WindowInstance(WindowInstance&&) noexcept;
  WindowInstance& operator=(WindowInstance&&) noexcept;
  ~WindowInstance();

  // Writes the record (two-space JSON through a temporary file, rw-------).
  // Fails once the record was withdrawn or the lock released.
  Result<void> Publish(const WindowRecord& record);

  // Removes the record and keeps the lock: this launcher is ending, and its
  // port is about to be free for anyone to take. Another launcher started
  // meanwhile finds no record and waits for the lock instead of asking a
  // port that may no longer be ours. Safe to call more than once.
  void Withdraw();

  // Removes the record, then the lock, so that another launcher may take
  // over (the one this launcher restarts into, for one). Safe to call more
  // than once.
  void Release();

  struct State;

 private:
  explicit WindowInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Reads the record in dir. Fails when it is missing, unreadable, not a
// regular file of this user with mode rw-------, or not a valid record.
Result<WindowRecord> ReadWindowRecord(const std::string& dir);

}  // namespace dh
