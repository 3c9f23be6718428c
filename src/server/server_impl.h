#pragma once

// The LauncherServer's state and handlers, shared by the files that
// implement it (lifecycle and routing, snapshot and stream, operations,
// settings).

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "net/http_server.h"
#include "server/event_stream.h"
#include "server/json_reply.h"
#include "server/launcher_server.h"
#include "server/page_session.h"
#include "server/status_snapshot.h"
#include "server/task_group.h"
#include "update/error_class.h"
#include "update/transfer/progress.h"

namespace dh {

class Updater;
class JsonWriter;

struct LauncherServer::Impl {
  using Clock = std::chrono::steady_clock;

  Impl(Updater& u, LauncherServerOptions o);

  Updater& updater;
  const LauncherServerOptions opts;

  // Set by Start, then only read.
  std::unique_ptr<HttpServer> http;
  std::string url;
  uint16_t port = 0;
  bool started = false;
  std::unique_ptr<PageSession> session;
  // Origins whose requests may change things.
  std::vector<std::string> origins;

  // Cancelled once, when the server has finished.
  Context done = Context::Background().WithCancel();
  // Set once the server has begun to end (OnClosing has run).
  std::atomic<bool> closing{false};
  // The background update's context: independent of any request, cancelled
  // only when the server object is destroyed.
  Context tasksCtx = Context::Background().WithCancel();
  TaskGroup tasks;  // idle watcher, background update, restart

  // Guards everything below; never held while calling the Updater, writing
  // to a connection or waiting.
  mutable Mutex mu;
  bool busy DH_GUARDED_BY(mu) = false;
  std::string busyOp DH_GUARDED_BY(mu);
  Progress progress DH_GUARDED_BY(mu);
  std::string lastError DH_GUARDED_BY(mu);
  // The operation whose failure lastError holds ("check", "update",
  // "update-launcher", "verify", "launch"); empty exactly when lastError is.
  std::string lastErrorOp DH_GUARDED_BY(mu);
  // The class of lastError (error_class.h), empty exactly when lastError is.
  ErrorClass lastErrorClass DH_GUARDED_BY(mu);
  // The downloads of the running update or launcher update are held by the
  // player; the stage they were in before.
  bool paused DH_GUARDED_BY(mu) = false;
  std::string pausedStage DH_GUARDED_BY(mu);
  // Calls off the running update or launcher update; set while one runs.
  std::optional<Context> opCtx DH_GUARDED_BY(mu);
  bool cancelRequested DH_GUARDED_BY(mu) = false;
  std::set<std::shared_ptr<SseSubscriber>> clients DH_GUARDED_BY(mu);
  bool hadClient DH_GUARDED_BY(mu) = false;
  Clock::time_point lastHeartbeat DH_GUARDED_BY(mu);
  // Refused requests' entries in the log: the window of time they are
  // counted in, those written in it, and those left out since the last said.
  Clock::time_point refusalsSince DH_GUARDED_BY(mu);
  size_t refusalsLogged DH_GUARDED_BY(mu) = 0;
  size_t refusalsUnsaid DH_GUARDED_BY(mu) = 0;
  // The nonces of the latest page-code requests, none of which may come twice.
  std::deque<std::string> pageCodeNonces DH_GUARDED_BY(mu);

  // ---- lifecycle (launcher_server.cpp) ----
  Result<std::string> start();
  Result<void> shutdown(const Context& ctx);
  void signalDone() { done.Cancel(); }
  // Runs OnClosing the first time, and says what refusals were left unsaid.
  void beginClosing();
  void idleExitLoop();

  // ---- requests ----
  // The frame headers on every reply, around guard.
  ServerResponse handle(const ServerRequest& req);
  // The Host check and the origin guard in front of the router.
  ServerResponse guard(const ServerRequest& req);
  // The session check in front of the API, the code's redemption, the routes.
  ServerResponse route(const ServerRequest& req);
  // The API routes and the page's files.
  ServerResponse dispatch(const ServerRequest& req, std::string_view path);
  // Marks a successful reply as one to a page of ours (ServerResponse::PeerKnown).
  static ServerResponse known(ServerResponse res);
  // One entry for a refused API request, within the log's allowance.
  void logRefusal(const ServerRequest& req, const ServerResponse& res);
  void flushRefusals();
  ServerResponse serveStatic(const ServerRequest& req, std::string_view path);
  ServerResponse handleHeartbeat(const ServerRequest& req);

  // ---- snapshot and stream (status_events.cpp) ----
  StatusSnapshot buildSnapshot();
  std::string encodeSnapshot();
  // Hands the encoded value to every subscriber's queue without waiting.
  void broadcastJSON(std::string_view event, std::string json);
  void broadcastProgress(const Progress& p);
  void broadcastStatus();
  ServerResponse handleStatus(const ServerRequest& req);
  ServerResponse handleEvents(const ServerRequest& req);

  // ---- operations (operations.cpp) ----
  // Claims the busy slot for op: nullopt when claimed, else the 409 reply.
  std::optional<ServerResponse> claim(std::string_view op, const Progress& start);
  void release();
  void setProgress(const Progress& p);
  // Records op's failure text as the last error, and its progress record.
  void recordFailure(std::string_view op, const std::string& text, const Progress& record);
  // The same with the failure's class taken from the error itself.
  void recordFailure(std::string_view op, const Error& e, const Progress& record);
  // Both of the above: the error, its class and the record stored at once,
  // so a snapshot never sees the text with another failure's class.
  void recordFailureAs(std::string_view op, const std::string& text, ErrorClass cls,
                       const Progress& record);
  // The end of an operation the player called off: stage "cancelled" with
  // the bytes so far, no error.
  void recordCancelled(const std::string& component);
  // True when the running operation was called off by the player.
  bool cancelWasRequested();
  ServerResponse handlePause(const ServerRequest& req);
  ServerResponse handleResume(const ServerRequest& req);
  ServerResponse handleCancel(const ServerRequest& req);
  // Calls off a paused operation whose page has gone (the idle watcher).
  void cancelAbandoned();
  ServerResponse handleCheck(const ServerRequest& req);
  ServerResponse handleUpdate(const ServerRequest& req);
  ServerResponse handleUpdateLauncher(const ServerRequest& req);
  ServerResponse handleVerify(const ServerRequest& req);
  ServerResponse handleLaunch(const ServerRequest& req);
  void runBackgroundUpdate();
  // The pause, the relaunch, then the end of this server: a shutdown with
  // grace when running on a task of its own (onOwnThread), else only the
  // done signal (the caller is a connection the shutdown would wait for).
  void runRestart(std::string executable, std::vector<std::string> args, bool onOwnThread);

  // ---- settings (settings_endpoint.cpp) ----
  ServerResponse handleConfig(const ServerRequest& req);

  // ---- another launcher's page (page_code_endpoint.cpp) ----
  ServerResponse handlePageCode(const ServerRequest& req);
};

inline ServerResponse MethodNotAllowed() { return WriteJSONError(405, "method not allowed"); }

}  // namespace dh
