#include "net/http_server.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "net/http_session.h"
#include "net/peer_watcher.h"
#include "net/socket_io.h"

namespace dh {
namespace {

using Clock = std::chrono::steady_clock;

// Shuts a connection that gets no thread of its own: sends a short error
// (after reading what the peer has sent so far, so that closing with unread
// bytes does not reset the connection before the reply); its owner then
// closes it.
void refuseConnection(int fd, int status, const ErrorReplyFunction& errorReply) {
  DiscardReceived(fd);
  SendAll(fd, PlainErrorReply(status, errorReply));
  FinishSending(fd, Clock::now());
}

}  // namespace

struct HttpServer::Impl final : SessionHost {
  ServerHandler handler;
  HttpServerOptions options;

  UniqueFd listenFd;
  std::optional<WakePipe> wake;  // signalled once to stop the acceptor
  uint16_t port = 0;
  std::string address;

  PeerWatcher watcher;
  // Parent of every request context; cancelled when connections are aborted.
  Context base = Context::Background().WithCancel();

  // The server's record of one open connection.
  struct Slot {
    std::shared_ptr<Connection> conn;
    std::thread thread;
    Phase phase = Phase::kIdle;
    Clock::time_point since;  // when the phase began
    // Closed by the server (to make room, or by a shutdown before its
    // request began); the session ends at its next step.
    bool dropped = false;
    // The handler knew its peer (ServerResponse::PeerKnown).
    bool known = false;
  };

  mutable Mutex mu;
  CondVar cv;  // a connection went idle or ended
  std::map<uint64_t, Slot> conns DH_GUARDED_BY(mu);
  std::vector<std::thread> finished DH_GUARDED_BY(mu);  // ended session threads, to join
  bool shuttingDown DH_GUARDED_BY(mu) = false;
  uint64_t nextId DH_GUARDED_BY(mu) = 1;
  // Connections open at once: MaxConnections, lowered by Listen to what the
  // descriptor limit leaves.
  size_t cap = 1;

  Mutex acceptorMu;  // serialises starting and joining the acceptor
  std::thread acceptor DH_GUARDED_BY(acceptorMu);
  std::function<void(const Error&)> onServeError;

  void joinFinished() {
    std::vector<std::thread> done;
    {
      MutexLock lock(mu);
      done.swap(finished);
    }
    for (auto& t : done) t.join();
  }

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listenFd.get(), POLLIN, 0}, {wake->ReadFd(), POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return serveFailed(Error::FromErrno("accept", errno));
      }
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      Result<UniqueFd> accepted = AcceptConnection(listenFd.get());
      if (!accepted) {
        int err = accepted.error().SysErrno();
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED ||
            err == EPROTO) {
          continue;
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory for now: a connection waiting on its
          // peer makes room (unless one closed for that is still going), and
          // accepting resumes once it is gone.
          {
            MutexLock lock(mu);
            const bool pending = std::any_of(conns.begin(), conns.end(),
                                             [](const auto& e) { return e.second.dropped; });
            if (!pending) {
              if (Slot* victim = pickVictim()) drop(*victim);
            }
          }
          joinFinished();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        return serveFailed(accepted.error());
      }
      UniqueFd fd = std::move(*accepted);
      int refusal = 0;                        // the status of a connection refused its own thread
      std::shared_ptr<Connection> unstarted;  // its thread could not be started
      {
        MutexLock lock(mu);
        if (shuttingDown) return;
        if (!makeRoom()) {
          refusal = 503;
        } else {
          const uint64_t id = nextId++;
          auto c = std::make_shared<Connection>(id, std::move(fd));
          Slot& slot = conns[id];
          slot.conn = c;
          slot.since = Clock::now();
          // Under mu, so the session's own clean-up finds its thread assigned.
          try {
            slot.thread = startThread([this, c] { runSession(c); });
          } catch (const std::system_error&) {
            conns.erase(id);
            unstarted = std::move(c);
            refusal = 503;
          }
        }
      }
      if (refusal != 0) {
        refuseConnection(unstarted ? unstarted->Fd() : fd.get(), refusal, options.ErrorReply);
        fd.reset();
        unstarted.reset();
      }
      joinFinished();
    }
  }

  std::thread startThread(std::function<void()> fn) {
    if (options.StartThread) return options.StartThread(std::move(fn));
    return std::thread(std::move(fn));
  }

  // The connection to close to make room: of those whose peer the handler
  // never knew, else of all, the one idle longest, else the one waiting on
  // its peer longest; none when every one is being handled (or closing).
  Slot* pickVictim() DH_REQUIRES(mu) {
    Slot* best[2][2] = {};  // [known][waiting]
    for (auto& [id, s] : conns) {
      if (s.dropped || s.phase == Phase::kHandling) continue;
      Slot*& b = best[s.known ? 1 : 0][s.phase == Phase::kIdle ? 0 : 1];
      if (b == nullptr || s.since < b->since) b = &s;
    }
    for (auto& byKnown : best) {
      for (Slot* s : byKnown) {
        if (s != nullptr) return s;
      }
    }
    return nullptr;
  }

  static void drop(Slot& s) {
    s.dropped = true;
    s.conn->Abort();
  }

  // True when one more connection fits, after closing one (pickVictim) if
  // need be; false when every connection is being handled.
  bool makeRoom() DH_REQUIRES(mu) {
    size_t open = 0;
    for (auto& [id, s] : conns) {
      if (!s.dropped) ++open;
    }
    if (open < cap) return true;
    Slot* victim = pickVictim();
    if (victim == nullptr) return false;
    drop(*victim);
    return true;
  }

  void MarkKnown(Connection& c) override {
    MutexLock lock(mu);
    conns.at(c.ID()).known = true;
  }

  bool Enter(Connection& c, Phase phase) override {
    MutexLock lock(mu);
    Slot& s = conns.at(c.ID());
    s.phase = phase;
    s.since = Clock::now();
    cv.NotifyAll();
    return !s.dropped && !(shuttingDown && (phase == Phase::kReading || phase == Phase::kIdle));
  }

  bool ShuttingDown() override {
    MutexLock lock(mu);
    return shuttingDown;
  }

  void serveFailed(const Error& e) {
    if (onServeError) onServeError(e);
  }

  void runSession(const std::shared_ptr<Connection>& c) {
    ServeSession(c, SessionSetup{.Options = options,
                                 .Handler = handler,
                                 .Watcher = watcher,
                                 .Requests = base,
                                 .LocalPort = port,
                                 .Host = *this});
    MutexLock lock(mu);
    auto it = conns.find(c->ID());
    finished.push_back(std::move(it->second.thread));
    conns.erase(it);
    cv.NotifyAll();
  }

  void abortAll() {
    base.Cancel();
    std::vector<std::shared_ptr<Connection>> all;
    {
      MutexLock lock(mu);
      for (auto& [id, s] : conns) all.push_back(s.conn);
    }
    for (auto& c : all) c->Abort();
  }
};

HttpServer::HttpServer(ServerHandler handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
}

HttpServer::~HttpServer() {
  auto expired = Context::Background().WithDeadline(Clock::now());
  (void)Shutdown(expired);
  MutexLock lock(impl_->mu);
  while (!impl_->conns.empty()) impl_->cv.Wait(lock);
  lock.Unlock();
  impl_->joinFinished();
}

Result<void> HttpServer::Listen(std::string_view address, uint16_t port) {
  const std::string where = std::string(address) + ":" + std::to_string(port);
  auto fail = [&](Error cause) { return Fail(Error::Wrap("listen " + where, std::move(cause))); };
  Result<TcpListener> listener = ListenTCP(address, port);
  if (!listener) return fail(listener.error());
  Result<WakePipe> wake = WakePipe::Open();
  if (!wake) return fail(wake.error());
  if (int err = impl_->watcher.Start(); err != 0) {
    return fail(Error::FromErrno("start thread", err));
  }
  impl_->wake = std::move(*wake);
  impl_->listenFd = std::move(listener->Fd);
  impl_->cap = std::max<size_t>(impl_->options.MaxConnections, 1);
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto left = static_cast<size_t>(limit.rlim_cur);
    const size_t reserved = impl_->options.ReservedDescriptors;
    impl_->cap = std::min(impl_->cap, left > reserved + 1 ? left - reserved : size_t{1});
  }
  impl_->port = listener->Port;
  impl_->address = std::move(listener->Address);
  return Ok();
}

uint16_t HttpServer::Port() const { return impl_->port; }

std::string HttpServer::Address() const { return impl_->address; }

void HttpServer::Serve(std::function<void(const Error&)> onServeError) {
  MutexLock lock(impl_->acceptorMu);
  if (!impl_->listenFd.valid() || impl_->acceptor.joinable()) return;
  impl_->onServeError = std::move(onServeError);
  try {
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
  } catch (const std::system_error& e) {
    impl_->serveFailed(Error::FromErrno("start thread", e.code().value()));
  }
}

Result<void> HttpServer::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  {
    MutexLock lock(s.mu);
    if (!s.shuttingDown) {
      s.shuttingDown = true;
      if (s.wake) s.wake->Signal();
    }
    // A request still arriving has not begun: it goes with the idle ones.
    for (auto& [id, slot] : s.conns) {
      if (slot.phase == Phase::kIdle || slot.phase == Phase::kReading) {
        slot.dropped = true;
        slot.conn->Abort();
      }
    }
  }
  {
    MutexLock lock(s.acceptorMu);
    if (s.acceptor.joinable()) s.acceptor.join();
    s.listenFd.reset();
  }

  auto wake = ctx.OnCancel([&s] {
    MutexLock lock(s.mu);
    s.cv.NotifyAll();
  });
  MutexLock lock(s.mu);
  while (!s.conns.empty() && !ctx.Done()) {
    auto slice = std::chrono::milliseconds(100);
    if (auto left = ctx.Remaining()) {
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*left));
    }
    s.cv.WaitFor(lock, slice);
  }
  const bool drained = s.conns.empty();
  lock.Unlock();
  s.joinFinished();
  if (drained) return Ok();
  s.abortAll();
  return Fail(ctx.Err().value_or(DeadlineExceededError()));
}

size_t HttpServer::ConnectionCount() const {
  MutexLock lock(impl_->mu);
  return impl_->conns.size();
}

}  // namespace dh
