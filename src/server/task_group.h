#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace dh {

// Background threads that are joined together: each task runs on a thread of
// its own; threads that have ended are joined when the next task starts, and
// all of them by CloseAndJoin.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { CloseAndJoin(); }

  // Starts fn on a new thread; false (and fn not run) once the group is closed.
  bool Spawn(std::function<void()> fn);
  // Refuses further tasks and waits for every running one to return. Must not
  // be called from one of the group's own tasks.
  void CloseAndJoin();

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // a task ended
  bool closed_ = false;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;
};

}  // namespace dh
