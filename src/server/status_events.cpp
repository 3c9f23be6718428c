// The status snapshot, the broadcast to event-stream subscribers, and the
// two endpoints that serve them.

#include <memory>
#include <vector>

#include "base/json_write.h"
#include "platform/activity_log.h"
#include "server/server_impl.h"

namespace dh {

StatusSnapshot LauncherServer::Impl::buildSnapshot() {
  // Everything from the Updater first (its own lock, file reads, hashing),
  // then the server's fields under mu: the two locks are never held together.
  StatusSnapshot s = ReadUpdaterStatus(updater);
  MutexLock lock(mu);
  s.Busy = busy;
  s.BusyOp = busyOp;
  s.Progress = progress;
  s.LastError = lastError;
  s.LastErrorOp = lastErrorOp;
  s.LastErrorClass = lastErrorClass;
  s.Paused = paused;
  s.LogPath = opts.LogPath;
  return s;
}

std::string LauncherServer::Impl::encodeSnapshot() {
  JsonWriter w(false);
  WriteStatusSnapshotJson(w, buildSnapshot());
  return w.str();
}

void LauncherServer::Impl::broadcastJSON(std::string_view event, std::string json) {
  SseMessage m{std::string(event), std::make_shared<const std::string>(std::move(json))};
  MutexLock lock(mu);
  for (const auto& c : clients) c->Offer(m);
}

void LauncherServer::Impl::broadcastProgress(const Progress& p) {
  JsonWriter w(false);
  WriteProgressJson(w, p);
  broadcastJSON("progress", w.str());
}

void LauncherServer::Impl::broadcastStatus() { broadcastJSON("status", encodeSnapshot()); }

ServerResponse LauncherServer::Impl::handleStatus(const ServerRequest& req) {
  if (req.Method != "GET") return MethodNotAllowed();
  return WriteJSON(200, encodeSnapshot());
}

namespace {

// What a stream's writer and the callbacks that may abort it share.
struct StreamGate {
  Mutex mu;
  bool ended DH_GUARDED_BY(mu) = false;    // done closed: no further writes
  bool writing DH_GUARDED_BY(mu) = false;  // a write is in progress and may be blocked
  std::function<void()> abort;             // set before the gate is shared

  // Ends the stream; a write blocked on a page that does not read is cut off.
  void end() {
    MutexLock lock(mu);
    ended = true;
    if (writing) abort();
  }
  // Writes unless the stream has ended.
  bool write(ResponseStream& out, std::string_view data) {
    {
      MutexLock lock(mu);
      if (ended) return false;
      writing = true;
    }
    bool ok = out.Write(data);
    MutexLock lock(mu);
    writing = false;
    return ok;
  }
};

}  // namespace

ServerResponse LauncherServer::Impl::handleEvents(const ServerRequest& req) {
  if (req.Method != "GET") return MethodNotAllowed();
  ServerResponse res;
  res.Headers.Set("Content-Type", "text/event-stream");
  res.Headers.Set("Cache-Control", "no-cache");
  res.Headers.Set("Connection", "keep-alive");
  res.Stream = [this, requestCtx = req.Context](ResponseStream& out) {
    auto sub = std::make_shared<SseSubscriber>(opts.SubscriberQueue);
    {
      MutexLock lock(mu);
      clients.insert(sub);
      hadClient = true;
      lastHeartbeat = Clock::now();
    }
    LogActivity("page: event stream opened");
    struct Unsubscribe {
      Impl* s;
      std::shared_ptr<SseSubscriber> sub;
      ~Unsubscribe() {
        {
          MutexLock lock(s->mu);
          s->clients.erase(sub);
          s->lastHeartbeat = Clock::now();
        }
        LogActivity("page: event stream closed");
      }
    } unsubscribe{this, sub};

    auto gate = std::make_shared<StreamGate>();
    gate->abort = out.Aborter();
    // The callbacks hold their own references: they may still be running on
    // another thread after this handler has returned.
    auto onDone = done.OnCancel([gate, sub] {
      gate->end();
      sub->Wake();
    });
    auto onGone = requestCtx.OnCancel([sub] { sub->Wake(); });

    // Registered before the snapshot is taken, so whatever is broadcast
    // meanwhile is queued and follows this first event.
    gate->write(out, FormatSseEvent("status", encodeSnapshot()));

    auto nextTick = Clock::now() + opts.KeepAliveInterval;
    while (!done.Done() && !requestCtx.Done()) {
      auto msg = sub->Next(nextTick);
      if (done.Done() || requestCtx.Done()) break;
      if (msg) {
        gate->write(out, FormatSseEvent(msg->Event, *msg->Data));
        continue;
      }
      auto now = Clock::now();
      if (now < nextTick) continue;
      gate->write(out, kSseKeepAlive);
      nextTick += opts.KeepAliveInterval;
      if (nextTick <= now) nextTick = now + opts.KeepAliveInterval;
    }
  };
  return res;
}

}  // namespace dh
