// The operation endpoints: check, update, launcher update, verification and
// game launch. The four long operations exclude one another through the busy
// slot; the launch only refuses while one of them runs.

#include <chrono>
#include <thread>

#include "base/json_write.h"
#include "platform/activity_log.h"
#include "server/server_impl.h"
#include "update/operations/check.h"
#include "update/operations/launch.h"
#include "update/operations/progress_log.h"
#include "update/operations/verify.h"
#include "update/updater.h"

namespace dh {
namespace {

// Releases the busy slot once: explicitly at the step the handler chooses,
// or, on any other way out, when it goes out of scope (then followed by a
// status broadcast, so pages never keep seeing a slot that was left).
class SlotGuard {
 public:
  explicit SlotGuard(LauncherServer::Impl& s) : s_(s) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() {
    if (released_) return;
    s_.release();
    s_.broadcastStatus();
  }
  void release() {
    if (released_) return;
    released_ = true;
    s_.release();
  }

 private:
  LauncherServer::Impl& s_;
  bool released_ = false;
};

// Cancels a derived context when the handler ends.
struct CancelOnExit {
  Context ctx;
  ~CancelOnExit() { ctx.Cancel(); }
};

// A progress record with only the named fields set.
Progress record(const char* stageName, std::string component = "", double percent = 0,
                std::string message = "") {
  Progress p;
  p.Stage = stageName;
  p.Component = std::move(component);
  p.Percent = percent;
  p.Message = std::move(message);
  return p;
}

Progress errorRecord(std::string component, const std::string& text) {
  return record(stage::kError, std::move(component), 0, text);
}

// What a check found, for the log.
std::string checkSummary(const CheckResult& c) {
  std::string s = "check: ";
  s += c.UpToDate ? "up to date" : c.UpdateAvailable ? "update available" : "nothing to do";
  if (c.Manifest) s += ", version " + c.Manifest->Version;
  if (c.LauncherUpdateAvailable) s += ", launcher update available";
  return s;
}

}  // namespace

std::optional<ServerResponse> LauncherServer::Impl::claim(std::string_view op,
                                                          const Progress& start) {
  {
    MutexLock lock(mu);
    if (busy) return WriteJSONError(409, "operation already in progress: " + busyOp);
    busy = true;
    busyOp = std::string(op);
    lastError.clear();
    lastErrorOp.clear();
    lastErrorClass = {};
    progress = start;
    paused = false;
    pausedStage.clear();
    cancelRequested = false;
    opCtx.reset();
  }
  LogActivity(std::string(op) + ": started");
  broadcastStatus();
  return std::nullopt;
}

void LauncherServer::Impl::release() {
  {
    MutexLock lock(mu);
    busy = false;
    busyOp.clear();
    // An operation that ended while held ends in the stage it reached.
    if (paused && progress.Stage == stage::kPaused && !pausedStage.empty()) {
      progress.Stage = pausedStage;
    }
    paused = false;
    pausedStage.clear();
    opCtx.reset();
    // The next operation starts with its downloads free to go. The gate is
    // opened and closed under mu (it takes only its own lock), so a pause
    // that raced with the end of an operation cannot close it for the next.
    updater.Transfers().Resume();
  }
}

void LauncherServer::Impl::setProgress(const Progress& reported) {
  Progress p = reported;
  {
    MutexLock lock(mu);
    // An operation called off reports its end as a failure; it ends as
    // cancelled instead, with the bytes it had.
    if (cancelRequested && p.Stage == stage::kError) return;
    // While held, what the operation still reports (a record it made just
    // before the pause took hold, a step without bytes) shows as paused.
    if (paused && p.Stage != stage::kError) {
      pausedStage = p.Stage;
      p.Stage = stage::kPaused;
      p.SpeedMBps = 0;
      p.EtaSeconds = -1;
    }
    progress = p;
  }
  broadcastProgress(p);
}

void LauncherServer::Impl::recordFailure(std::string_view op, const std::string& text,
                                         const Progress& record) {
  recordFailureAs(op, text, ClassifyErrorText(text), record);
}

void LauncherServer::Impl::recordFailure(std::string_view op, const Error& e,
                                         const Progress& record) {
  recordFailureAs(op, e.Message(), ClassifyError(e), record);
}

void LauncherServer::Impl::recordFailureAs(std::string_view op, const std::string& text,
                                           ErrorClass cls, const Progress& record) {
  MutexLock lock(mu);
  lastError = text;
  lastErrorOp = std::string(op);
  lastErrorClass = cls;
  progress = record;
}

void LauncherServer::Impl::recordCancelled(const std::string& component) {
  Progress p;
  {
    MutexLock lock(mu);
    p.Stage = stage::kCancelled;
    p.Component = component;
    p.BytesDownloaded = progress.BytesDownloaded;
    p.TotalBytes = progress.TotalBytes;
    p.Percent = progress.Percent;
    progress = p;
    lastError.clear();
    lastErrorOp.clear();
    lastErrorClass = {};
  }
  broadcastProgress(p);
}

bool LauncherServer::Impl::cancelWasRequested() {
  MutexLock lock(mu);
  return cancelRequested;
}

namespace {

bool pausable(std::string_view op) { return op == "update" || op == "update-launcher"; }

}  // namespace

ServerResponse LauncherServer::Impl::handlePause(const ServerRequest& req) {
  if (req.Method != "POST") return MethodNotAllowed();
  Progress p;
  {
    MutexLock lock(mu);
    if (!busy || !pausable(busyOp) || paused || cancelRequested) {
      return WriteJSONError(409, "no download in progress");
    }
    paused = true;
    pausedStage = progress.Stage;
    progress.Stage = stage::kPaused;
    progress.SpeedMBps = 0;
    progress.EtaSeconds = -1;
    p = progress;
    // The gate calls off the request in flight; its bytes stay in the
    // partial file.
    updater.Transfers().Pause();
  }
  LogActivity("download paused at " + std::to_string(p.BytesDownloaded) + " bytes");
  broadcastProgress(p);
  std::string snapshot = encodeSnapshot();
  broadcastJSON("status", snapshot);
  return WriteJSON(200, snapshot);
}

ServerResponse LauncherServer::Impl::handleResume(const ServerRequest& req) {
  if (req.Method != "POST") return MethodNotAllowed();
  Progress p;
  {
    MutexLock lock(mu);
    if (!busy || !paused || cancelRequested) return WriteJSONError(409, "no download in progress");
    paused = false;
    progress.Stage = pausedStage.empty() ? std::string(stage::kDownloading) : pausedStage;
    pausedStage.clear();
    p = progress;
    updater.Transfers().Resume();
  }
  LogActivity("download resumed");
  broadcastProgress(p);
  std::string snapshot = encodeSnapshot();
  broadcastJSON("status", snapshot);
  return WriteJSON(200, snapshot);
}

ServerResponse LauncherServer::Impl::handleCancel(const ServerRequest& req) {
  if (req.Method != "POST") return MethodNotAllowed();
  {
    MutexLock lock(mu);
    if (!busy || !pausable(busyOp) || !opCtx || cancelRequested) {
      return WriteJSONError(409, "no download in progress");
    }
    cancelRequested = true;
    opCtx->Cancel();
  }
  LogActivity("cancel requested");
  // The operation ends within moments (its requests are called off at
  // once); the reply shows it ended, when it did within the bound.
  const auto until = std::chrono::steady_clock::now() + opts.CancelWait;
  for (;;) {
    {
      MutexLock lock(mu);
      if (!busy || !cancelRequested) break;
    }
    if (std::chrono::steady_clock::now() >= until || done.WaitFor(std::chrono::milliseconds(10))) {
      break;
    }
  }
  return WriteJSON(200, encodeSnapshot());
}

void LauncherServer::Impl::cancelAbandoned() {
  {
    MutexLock lock(mu);
    if (!busy || !paused || !opCtx || cancelRequested) return;
    cancelRequested = true;
    opCtx->Cancel();
  }
  LogActivity("idle: the page has gone while a download was paused; cancelling it");
}

ServerResponse LauncherServer::Impl::handleCheck(const ServerRequest& req) {
  if (req.Method != "POST") return MethodNotAllowed();
  if (auto refused = claim("check", record(stage::kChecking))) return *refused;
  SlotGuard slot(*this);
  CancelOnExit ctx{req.Context.WithTimeout(opts.CheckDeadline)};
  if (auto r = updater.CheckUpdate(ctx.ctx); !r) {
    LogActivity("check failed: " + r.error().Message());
    recordFailure("check", r.error(), errorRecord("", r.error().Message()));
  } else {
    LogActivity(checkSummary(**r));
    MutexLock lock(mu);
    progress = record(stage::kIdle);
  }
  (void)updater.ProbeServer(ctx.ctx);
  slot.release();
  std::string snapshot = encodeSnapshot();
  broadcastJSON("status", snapshot);
  return WriteJSON(200, snapshot);
}

ServerResponse LauncherServer::Impl::handleUpdate(const ServerRequest& req) {
  if (req.Method != "POST") return MethodNotAllowed();
  if (auto refused = claim("update", record(stage::kChecking))) return *refused;
  {
    MutexLock lock(mu);
    opCtx = tasksCtx.WithCancel();
  }
  if (auto spawned = tasks.Spawn([this] { runBackgroundUpdate(); }); !spawned) {
    // No thread for it (none to be had, or the server is being torn down):
    // the update fails at once and the slot is free again.
    const std::string text = "update: " + spawned.error().Message();
    recordFailure("update", text, errorRecord("", text));
    release();
    broadcastJSON("error", EncodeJsonFields({{"error", text}}));
    broadcastStatus();
    return WriteJSONError(503, text);
  }
  return WriteJSON(202, JsonFields{{"ok", true}, {"started", true}});
}

void LauncherServer::Impl::runBackgroundUpdate() {
  struct Finish {
    Impl& s;
    ~Finish() {
      s.release();
      s.broadcastStatus();
    }
  } finish{*this};
  ProgressLogger logged("update");
  auto sink = [this, &logged](Progress p) {
    logged(p);
    setProgress(p);
  };
  Context ctx = tasksCtx;
  {
    MutexLock lock(mu);
    if (opCtx) ctx = *opCtx;
  }
  auto r = updater.ApplyUpdate(ctx, sink);
  if (!r && cancelWasRequested()) {
    LogActivity("update cancelled");
    recordCancelled("");
    return;
  }
  if (!r) {
    const std::string text = r.error().Message();
    LogActivity("update failed: " + text);
    recordFailure("update", r.error(), errorRecord("", text));
    broadcastJSON("error", EncodeJsonFields({{"error", text}}));
    return;
  }
  LogActivity("update: installed version " + r->Version);
  (void)updater.ProbeServer(tasksCtx);
}

ServerResponse LauncherServer::Impl::handleUpdateLauncher(const ServerRequest& req) {
  if (req.Method != "POST") return MethodNotAllowed();
  if (auto refused = claim("update-launcher", record(stage::kDownloadingLauncher, "launcher"))) {
    return *refused;
  }
  SlotGuard slot(*this);
  ProgressLogger logged("update-launcher");
  auto sink = [this, &logged](Progress p) {
    logged(p);
    setProgress(p);
  };
  CancelOnExit ctx{req.Context.WithCancel()};
  {
    MutexLock lock(mu);
    opCtx = ctx.ctx;
  }
  auto r = updater.ApplyLauncherUpdate(ctx.ctx, sink);
  if (!r && cancelWasRequested()) {
    LogActivity("update-launcher cancelled");
    recordCancelled("launcher");
    slot.release();
    broadcastStatus();
    return WriteJSON(200, JsonFields{{"cancelled", true}, {"ok", false}});
  }
  if (!r) {
    const std::string text = r.error().Message();
    LogActivity("update-launcher failed: " + text);
    recordFailure("update-launcher", r.error(), errorRecord("launcher", text));
    slot.release();
    broadcastStatus();
    return WriteJSONError(500, text);
  }
  const std::string executable = *r;
  const Progress restarting = record(stage::kRestartingLauncher, "launcher", 100);
  {
    MutexLock lock(mu);
    lastError.clear();
    lastErrorOp.clear();
    progress = restarting;
  }
  slot.release();
  broadcastProgress(restarting);
  broadcastStatus();
  ServerResponse res =
      WriteJSON(200, JsonFields{{"executable", executable}, {"ok", true}, {"restarting", true}});
  // Runs once the reply has been handed to the connection, so the page has
  // it before the relaunch.
  res.AfterSend = [this, executable, args = opts.relaunchArgs] {
    auto spawned = tasks.Spawn([this, executable, args] { runRestart(executable, args, true); });
    // Without a thread of its own the restart still happens, here; unless the
    // server is already being torn down.
    if (!spawned && !done.Done()) runRestart(executable, args, false);
  };
  return res;
}

void LauncherServer::Impl::runRestart(std::string executable, std::vector<std::string> args,
                                      bool onOwnThread) {
  if (opts.restartDelay > std::chrono::milliseconds::zero()) {
    std::this_thread::sleep_for(opts.restartDelay);
  }
  LogActivity("update-launcher: starting " + executable);
  auto relaunched =
      opts.Relaunch ? opts.Relaunch(executable, args) : updater.Relaunch(executable, args);
  if (!relaunched) {
    LogActivity("update-launcher: " + relaunched.error().Message());
  }
  if (opts.onRestartExit) {
    opts.onRestartExit();
    return;
  }
  if (onOwnThread) {
    (void)shutdown(Context::Background().WithTimeout(opts.ShutdownGrace));
  } else {
    signalDone();
  }
}

ServerResponse LauncherServer::Impl::handleVerify(const ServerRequest& req) {
  if (req.Method != "POST") return MethodNotAllowed();
  if (auto refused = claim("verify", record(stage::kVerifying))) return *refused;
  SlotGuard slot(*this);
  CancelOnExit ctx{req.Context.WithTimeout(opts.VerifyDeadline)};
  VerifyOutcome out = updater.VerifyLocalFiles(ctx.ctx);
  if (out.error) {
    const std::string text = out.error->Message();
    LogActivity("verify failed: " + text);
    recordFailure("verify", *out.error, errorRecord("", text));
    slot.release();
    broadcastStatus();
    return WriteJSONError(500, text);
  }
  const VerifyResult& result = out.value;
  if (result.Valid || result.Error.empty()) {
    LogActivity("verify: the installed files are valid");
    MutexLock lock(mu);
    progress = record(stage::kReady, "", 100);
  } else {
    LogActivity("verify: " + result.Error);
    recordFailure("verify", result.Error, errorRecord("", result.Error));
  }
  slot.release();
  JsonWriter w(false);
  WriteVerifyResultJson(w, result);
  std::string json = w.str();
  broadcastJSON("verify", json);
  broadcastStatus();
  return WriteJSON(200, json);
}

ServerResponse LauncherServer::Impl::handleLaunch(const ServerRequest& req) {
  if (req.Method != "POST") return MethodNotAllowed();
  {
    MutexLock lock(mu);
    if (busy) return WriteJSONError(409, "operation already in progress: " + busyOp);
  }
  LaunchOutcome launched = updater.LaunchGame();
  if (launched.error) {
    const std::string text = launched.error->Message();
    LogActivity("launch failed: " + text);
    {
      MutexLock lock(mu);
      lastError = text;
      lastErrorOp = "launch";
      lastErrorClass = ClassifyError(*launched.error);
    }
    broadcastStatus();
    return WriteJSONError(400, text);
  }
  LogActivity("launch: pid " + std::to_string(launched.value.PID) + ", " +
              launched.value.Executable);
  {
    MutexLock lock(mu);
    lastError.clear();
    lastErrorOp.clear();
  }
  broadcastStatus();
  return WriteJSON(200, JsonFields{{"executable", launched.value.Executable},
                                   {"ok", true},
                                   {"pid", static_cast<int64_t>(launched.value.PID)}});
}

}  // namespace dh
