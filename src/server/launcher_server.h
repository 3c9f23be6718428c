#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/task_group.h"

namespace dh {

class Updater;

// Where another launcher of the same installation asks for a page address.
// The secret they share (LauncherServerOptions::InstanceSecret, read from the
// installation's record) never travels: each side proves it knows it by a MAC
// over a fresh nonce, so a server that took over the port after this one
// left learns nothing and cannot answer in its name. POST (the server's Host
// and Origin rules apply as to any request) of
//   {"nonce":"<64 hex>","proof":"<PageCodeRequestProof>"}
// asks for a fresh one-time code with a session of its own; with
// "code":"<code>" added (and in the proof), whether that code still waits to
// be spent. Both are answered 200
//   {"code":"<code>","pending":true|false,"proof":"<PageCodeReplyProof>"}.
// A wrong proof, a nonce used before, or a server without a secret: 401
// {"error":"unauthorized"}; once the server is ending, 503.
inline constexpr std::string_view kPageCodePath = "/api/page-code";

// HMAC-SHA256, in lower-case hexadecimal, keyed by the instance secret: the
// requester's proof over its nonce and the code it asks about (empty for a
// new one), and the answerer's over the same nonce and its answer.
std::string PageCodeRequestProof(std::string_view secret, std::string_view nonce,
                                 std::string_view code);
std::string PageCodeReplyProof(std::string_view secret, std::string_view nonce,
                               std::string_view code, bool pending);

// Where a page whose session cookie was replaced (any server on this
// machine's loopback address can set a cookie of the same name in the
// player's browser) gets it back without a restart: a POST from one of the
// server's own origins with the session's token in its header alone. 200
// {"ok":true} with the session's cookie set again; 401 for a token that is
// not a session's.
inline constexpr std::string_view kSessionPath = "/api/session";

// Settings of a LauncherServer, fixed before Start. The defaults are the
// product's; tests shorten the timings.
struct LauncherServerOptions {
  // End the server by itself once a page has come and gone (see Start).
  bool enableIdleExit = false;
  // Command-line arguments (without the program name) for the launcher
  // started after a launcher update.
  std::vector<std::string> relaunchArgs;
  // Pause between the launcher-update reply and the relaunch.
  std::chrono::milliseconds restartDelay{150};
  // When set, called after the relaunch instead of shutting the server down.
  std::function<void()> onRestartExit;
  // Starts the new build after a launcher update, given its path and
  // relaunchArgs; empty: Updater::Relaunch. Runs on the restart task.
  std::function<Result<void>(const std::string& executable, const std::vector<std::string>& args)>
      Relaunch;

  std::chrono::milliseconds IdleTick{2000};            // how often idleness is judged
  std::chrono::milliseconds IdleLimit{10000};          // idle once strictly longer than this
  std::chrono::milliseconds KeepAliveInterval{15000};  // event-stream comment period
  std::chrono::milliseconds CheckDeadline{20000};      // check and probe together
  std::chrono::milliseconds VerifyDeadline{30000};
  // How long POST /api/cancel waits for the operation to end before it
  // answers with the snapshot.
  std::chrono::milliseconds CancelWait{5000};
  // Grace given to the shutdown that idle exit and the relaunch start.
  std::chrono::milliseconds ShutdownGrace{2000};
  std::chrono::milliseconds ReadHeaderTimeout{10000};
  // A request body must be complete this long after its head; else 408.
  std::chrono::milliseconds ReadBodyTimeout{30000};
  // Connections open at once; beyond it the longest idle ones are closed
  // first (HttpServerOptions::MaxConnections).
  size_t MaxConnections = 128;
  // Messages an event-stream subscriber may have waiting; later ones are
  // dropped for that subscriber alone.
  size_t SubscriberQueue = 32;
  // Origins, besides the server's own, whose pages may send requests that
  // change things ("http://localhost:5173": a page under development served
  // elsewhere that forwards the API here). Matched exactly.
  std::vector<std::string> ExtraOrigins;
  // The secret with which another launcher started for the same installation
  // asks this one for a page of its own (kPageCodePath); empty: nobody may.
  std::string InstanceSecret;
  // Called once when the server begins to end (Shutdown, whoever calls it,
  // or the destructor), before the listener closes: the moment to withdraw
  // what tells others where it listens, so nobody is sent to a port that
  // another program may take next. Runs on the thread that shuts down.
  std::function<void()> OnClosing;
  // Where the activity log is written, shown in the status snapshot
  // ("log_path") for a player to find it; empty when there is none.
  std::string LogPath;
  // Starts the server's background threads (idle watcher, background
  // update, restart); empty means std::thread. Tests make it fail.
  ThreadStarter StartThread;
};

// The loopback HTTP server behind the launcher's page: the embedded ui/
// files at "/", a JSON API under "/api/" and an event stream of status,
// progress, verification and error events. Every operation on the
// installation goes through the one Updater it is given, which must outlive
// the server.
//
// Requests are refused with 403 "forbidden host" unless their Host header
// names this server ("127.0.0.1:PORT"), so a foreign site whose name is
// re-pointed at the loopback address cannot read or drive it. "localhost" is
// not this server's name: it may lead to [::1], where anyone may listen on
// the same port. Requests other than GET and HEAD are refused with 403
// "forbidden origin" unless their Origin is exactly this server's own
// (http://127.0.0.1:PORT) or one of the options' extra origins; one without
// an Origin is refused too. Every request under "/api/" needs the page's
// session (see PageSession): without it, 401 "unauthorized"; only
// kPageCodePath (another launcher, by its proof) and kSessionPath (the page,
// by its token) are admitted otherwise. The page's files
// are served to anyone who passes the Host check. No reply may be shown in a
// frame (X-Frame-Options DENY, and a Content-Security-Policy that also keeps
// the page to its own origin's resources).
//
// Thread safety: Start once; URL, Done and Shutdown from any thread.
class LauncherServer {
 public:
  LauncherServer(Updater& updater, LauncherServerOptions options = {});
  // Shuts down without grace if that has not happened yet, cancels a
  // background update still running, and joins every thread.
  ~LauncherServer();
  LauncherServer(const LauncherServer&) = delete;
  LauncherServer& operator=(const LauncherServer&) = delete;

  // Listens on 127.0.0.1 on a port the system chooses and serves in the
  // background; returns the page's base URL, "http://127.0.0.1:PORT". Fails
  // with "listen 127.0.0.1:0: <cause>", "make session: <cause>" or "start
  // idle watcher: <cause>", leaving nothing running.
  //
  // With idle exit enabled, the server shuts itself down at the first idle
  // tick on which a page has connected at least once (event stream or
  // heartbeat), no event stream is open, no operation runs and more than the
  // idle limit has passed since the last heartbeat, stream connection or
  // stream disconnection.
  Result<std::string> Start();

  // The base URL; empty before Start.
  std::string URL() const;
  // The port listened on; 0 before Start.
  uint16_t Port() const;

  // The address that opens the page with a session: the base URL followed by
  // "/?code=" and the one-time code. The first GET of it spends the code;
  // it is worth nothing after that. Empty before Start.
  std::string PageURL() const;

  // Cancelled exactly once, when the server has finished: after Shutdown
  // (whoever called it: idle exit, the relaunch after a launcher update, the
  // owner) or when serving failed. Wait on it with WaitFor or OnCancel.
  Context Done() const;

  // Signals Done, stops accepting, ends the event streams, and waits for the
  // requests in progress until ctx ends; then returns ctx's error (and the
  // connections left are aborted). Safe to call more than once and before
  // Start (then it only signals Done).
  Result<void> Shutdown(const Context& ctx);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dh
