#include "server/task_group.h"

namespace dh {

bool TaskGroup::Spawn(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    done.swap(finished_);
    uint64_t id = nextId_++;
    // Started under the lock, so the task's own clean-up finds its thread.
    running_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       fn();
                       std::lock_guard<std::mutex> lock(mu_);
                       auto it = running_.find(id);
                       finished_.push_back(std::move(it->second));
                       running_.erase(it);
                       cv_.notify_all();
                     }));
  }
  for (auto& t : done) t.join();
  return true;
}

void TaskGroup::CloseAndJoin() {
  for (;;) {
    std::vector<std::thread> toJoin;
    {
      std::unique_lock<std::mutex> lock(mu_);
      closed_ = true;
      cv_.wait(lock, [&] { return !finished_.empty() || running_.empty(); });
      toJoin.swap(finished_);
      if (toJoin.empty()) return;
    }
    for (auto& t : toJoin) t.join();
  }
}

}  // namespace dh
