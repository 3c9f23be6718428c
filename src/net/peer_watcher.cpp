#include "net/peer_watcher.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace dh {
namespace {

// Upper bound of one wait of the watcher when it has no wake-up pipe; new
// requests are then watched from the next round on.
constexpr int kWatchRoundMs = 50;

}  // namespace

PeerWatcher::PeerWatcher() {
  if (auto pipe = WakePipe::Open()) wake_ = std::move(*pipe);
}

PeerWatcher::~PeerWatcher() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  wakeUp();
  if (thread_.joinable()) thread_.join();
}

int PeerWatcher::Start() {
  if (thread_.joinable()) return 0;
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  return 0;
}

std::unique_ptr<PeerWatcher::Watch> PeerWatcher::Add(int fd, Context ctx) {
  uint64_t id;
  bool wake = false;
  {
    MutexLock lock(mu_);
    id = nextId_++;
    entries_.emplace(id, Entry{fd, std::move(ctx), false});
    // A watcher inside poll learns of the new socket through the pipe; one
    // byte wakes it for every registration made until it looks again.
    if (polling_ && !woken_) wake = woken_ = true;
  }
  cv_.NotifyAll();
  if (wake) wakeUp();
  return std::make_unique<Watch>(this, id);
}

void PeerWatcher::wakeUp() {
  if (wake_) wake_->Signal();
}

// Removal needs no wake-up: a socket left in the current poll set is ignored
// when it reports, and dropped from the next one.
void PeerWatcher::remove(uint64_t id) {
  MutexLock lock(mu_);
  entries_.erase(id);
}

void PeerWatcher::loop() {
  MutexLock lock(mu_);
  std::vector<pollfd> pfds;
  std::vector<uint64_t> ids;
  while (!stop_) {
    if (entries_.empty()) {
      cv_.Wait(lock);
      continue;
    }
    pfds.clear();
    ids.clear();
    for (const auto& [id, e] : entries_) {
      short events = e.DataPending ? 0 : POLLIN;
#ifdef POLLRDHUP
      events |= POLLRDHUP;
#endif
      pfds.push_back(pollfd{e.Fd, events, 0});
      ids.push_back(id);
    }
    const size_t watched = pfds.size();
    if (wake_) pfds.push_back(pollfd{wake_->ReadFd(), POLLIN, 0});
    polling_ = true;
    lock.Unlock();
    int n = ::poll(pfds.data(), pfds.size(), wake_ ? -1 : kWatchRoundMs);
    lock.Lock();
    polling_ = false;
    if (wake_ && pfds.back().revents != 0) {
      wake_->Drain();
      woken_ = false;
    }
    pfds.resize(watched);
    if (n <= 0) continue;
    std::vector<Context> gone;
    for (size_t i = 0; i < pfds.size(); ++i) {
      short ev = pfds[i].revents;
      if (ev == 0 || (ev & POLLNVAL)) continue;
      // Only an entry still registered is trusted: its socket has stayed
      // open since the poll began, so the events are its own.
      auto it = entries_.find(ids[i]);
      if (it == entries_.end()) continue;
      bool closed = false;
#ifdef POLLRDHUP
      if (ev & POLLRDHUP) closed = true;
#endif
      if (ev & (POLLHUP | POLLERR)) closed = true;
      if (!closed && (ev & POLLIN)) {
        char c;
        ssize_t r = ::recv(it->second.Fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r == 0) {
          closed = true;
        } else if (r > 0) {
          it->second.DataPending = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          closed = true;
        }
      }
      if (closed) {
        gone.push_back(it->second.Ctx);
        entries_.erase(it);
      }
    }
    if (gone.empty()) continue;
    lock.Unlock();
    for (auto& ctx : gone) ctx.Cancel();
    lock.Lock();
  }
}

}  // namespace dh
