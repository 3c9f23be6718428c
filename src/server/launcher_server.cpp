#include "server/launcher_server.h"

#include <cctype>
#include <string>
#include <string_view>
#include <thread>

#include "base/text.h"
#include "platform/activity_log.h"
#include "server/embedded_ui.h"
#include "server/server_impl.h"
#include "update/updater.h"

namespace dh {
namespace {

// The page loads only its own files: its script, style sheet and picture, and
// the API and event stream of its own origin. No page may frame it.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// The headers every reply of this server carries.
ServerResponse withPageHeaders(ServerResponse res) {
  // Not to be shown inside a page of another site (clickjacking).
  res.Headers.Set("X-Frame-Options", "DENY");
  res.Headers.Set("Content-Security-Policy", kContentSecurityPolicy);
  // The address may carry the one-time code: it goes nowhere else.
  res.Headers.Set("Referrer-Policy", "no-referrer");
  return res;
}

// A request the HTTP core refused before it reached us (malformed, a head or
// body too large, too slow) is answered in the API's error shape, with the
// status's reason in lower case ("payload too large").
ServerResponse refusedRequest(int status) {
  std::string reason(StatusReason(status));
  for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ServerResponse res = WriteJSONError(status, reason);
  res.Headers.Set("Cache-Control", "no-store");
  return withPageHeaders(std::move(res));
}

// What one refusal's entry in the log may quote of the request.
constexpr size_t kLoggedMethodBytes = 24;
constexpr size_t kLoggedPathBytes = 200;
// Entries refused requests may write in one window of time.
constexpr size_t kRefusalsLogged = 30;
constexpr std::chrono::seconds kRefusalWindow{60};

// At most `limit` bytes of text, cut at a character boundary, with "…" when
// something was left out.
std::string shortened(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

std::string moreRefused(size_t n) {
  return "\u2026 and " + std::to_string(n) + " more refused request" + (n == 1 ? "" : "s");
}

// The page is written in Turkish; for a player who chose English it is
// served marked as English, so its script speaks English from the first
// paint on instead of after the first status arrives.
void setPageLanguage(std::string& html, std::string_view locale) {
  if (locale != "en") return;
  constexpr std::string_view kTurkish = "<html lang=\"tr\">";
  if (size_t at = html.find(kTurkish); at != std::string::npos) {
    html.replace(at, kTurkish.size(), "<html lang=\"en\">");
  }
}

}  // namespace

LauncherServer::Impl::Impl(Updater& u, LauncherServerOptions o)
    : updater(u),
      opts(std::move(o)),
      tasks(opts.StartThread),
      lastHeartbeat(Clock::now()),
      refusalsSince(Clock::now()) {}

// ---- lifecycle ----

Result<std::string> LauncherServer::Impl::start() {
  if (started) return Fail("server already started");
  started = true;
  HttpServerOptions httpOptions;
  httpOptions.ErrorReply = refusedRequest;
  httpOptions.ReadHeaderTimeout = opts.ReadHeaderTimeout;
  httpOptions.ReadBodyTimeout = opts.ReadBodyTimeout;
  httpOptions.MaxConnections = opts.MaxConnections;
  auto server = std::make_unique<HttpServer>(
      [this](const ServerRequest& req) { return handle(req); }, httpOptions);
  if (auto r = server->Listen("127.0.0.1", 0); !r) return Fail(r.error());
  auto made = PageSession::Create(server->Port());
  if (!made) return Fail(made.error());
  session = std::move(*made);
  port = server->Port();
  url = "http://" + server->Address();
  origins = {"http://127.0.0.1:" + std::to_string(port)};
  origins.insert(origins.end(), opts.ExtraOrigins.begin(), opts.ExtraOrigins.end());
  http = std::move(server);
  http->Serve([this](const Error&) { signalDone(); });
  if (opts.enableIdleExit) {
    if (auto spawned = tasks.Spawn([this] { idleExitLoop(); }); !spawned) {
      (void)shutdown(Context::Background().WithDeadline(Clock::now()));
      return Fail(Error::Wrap("start idle watcher", spawned.error()));
    }
  }
  return url;
}

Result<void> LauncherServer::Impl::shutdown(const Context& ctx) {
  signalDone();
  beginClosing();
  if (!http) return Ok();
  return http->Shutdown(ctx);
}

void LauncherServer::Impl::beginClosing() {
  if (closing.exchange(true)) return;
  if (opts.OnClosing) opts.OnClosing();
  flushRefusals();
}

void LauncherServer::Impl::idleExitLoop() {
  auto next = Clock::now() + opts.IdleTick;
  for (;;) {
    auto wait = next - Clock::now();
    if (done.WaitFor(wait > Clock::duration::zero() ? wait : Clock::duration::zero())) return;
    if (Clock::now() < next) continue;
    next += opts.IdleTick;
    bool idle;
    bool abandoned;
    {
      MutexLock lock(mu);
      bool gone = hadClient && clients.empty() && Clock::now() - lastHeartbeat > opts.IdleLimit;
      idle = gone && !busy;
      // A download held for a page that went away would hold the launcher
      // open for ever: it is called off (its bytes kept), and idle exit follows.
      abandoned = gone && busy && paused && !cancelRequested;
    }
    if (abandoned) cancelAbandoned();
    if (idle) {
      LogActivity("idle: the page has gone; ending");
      (void)shutdown(Context::Background().WithTimeout(opts.ShutdownGrace));
      return;
    }
  }
}

// ---- requests ----

ServerResponse LauncherServer::Impl::handle(const ServerRequest& req) {
  ServerResponse res = guard(req);
  if (res.Status >= 400 && req.Path.starts_with("/api/")) logRefusal(req, res);
  return withPageHeaders(std::move(res));
}

// Refusals are what a player's report needs to explain, but anyone may send
// requests to be refused: each entry is short, and only so many a minute are
// written; the rest are counted and said in one entry.
void LauncherServer::Impl::logRefusal(const ServerRequest& req, const ServerResponse& res) {
  // The path only, never the query, which may carry the session's token.
  std::string_view body = res.Body;
  if (body.ends_with('\n')) body.remove_suffix(1);
  const std::string entry = shortened(req.Method, kLoggedMethodBytes) + " " +
                            shortened(req.Path, kLoggedPathBytes) + ": " +
                            std::to_string(res.Status) + " " + shortened(body, kLoggedPathBytes);
  size_t unsaid = 0;
  bool write = false;
  {
    MutexLock lock(mu);
    const auto now = Clock::now();
    if (now - refusalsSince >= kRefusalWindow) {
      unsaid = std::exchange(refusalsUnsaid, 0);
      refusalsLogged = 0;
      refusalsSince = now;
    }
    write = refusalsLogged < kRefusalsLogged;
    if (write) {
      ++refusalsLogged;
    } else {
      ++refusalsUnsaid;
    }
  }
  if (unsaid > 0) LogActivity(moreRefused(unsaid));
  if (write) LogActivity(entry);
}

void LauncherServer::Impl::flushRefusals() {
  size_t unsaid;
  {
    MutexLock lock(mu);
    unsaid = std::exchange(refusalsUnsaid, 0);
  }
  if (unsaid > 0) LogActivity(moreRefused(unsaid));
}

ServerResponse LauncherServer::Impl::guard(const ServerRequest& req) {
  // Only requests addressed to this server by its own name are served: a
  // page of another site whose host name has been re-pointed at 127.0.0.1
  // still sends its own name here.
  const std::string portText = ":" + std::to_string(port);
  // "localhost" may be looked up as [::1], where another program may listen
  // on the same port number: it does not name this server.
  if (req.Headers.Count("Host") != 1 || req.Headers.Get("Host") != "127.0.0.1" + portText) {
    return WriteJSONError(403, "forbidden host");
  }
  // Browsers name the origin of every request that may change something; a
  // page of another origin (another loopback port included) is refused, and
  // so is a request that names none, which no page of ours sends.
  if (req.Method != "GET" && req.Method != "HEAD") {
    const std::string origin = req.Headers.Get("Origin");
    bool ours = req.Headers.Count("Origin") == 1;
    if (ours) {
      ours = false;
      for (const auto& allowed : origins) ours = ours || origin == allowed;
    }
    if (!ours) return WriteJSONError(403, "forbidden origin");
  }
  ServerResponse res = route(req);
  // Every reply that passed the guard is not to be stored, unless its
  // handler said otherwise (the event stream).
  if (!res.Headers.Has("Cache-Control")) res.Headers.Set("Cache-Control", "no-store");
  return res;
}

ServerResponse LauncherServer::Impl::route(const ServerRequest& req) {
  auto decoded = PercentDecode(req.Path);
  if (!decoded) return WriteJSONError(404, "not found");
  const std::string& path = *decoded;
  // Another launcher's request: admitted by its proof, not a page's session.
  if (path == kPageCodePath) return handlePageCode(req);
  // A page's request for its cookie again: admitted by the token alone (and
  // the origin the guard checked).
  if (path == kSessionPath) {
    if (req.Method != "POST") return MethodNotAllowed();
    ServerResponse res = session->Renew(req);
    return res.Status == 200 ? known(std::move(res)) : res;
  }
  if (path.starts_with("/api/")) {
    if (!session->Admits(req, path == "/api/events")) return WriteJSONError(401, "unauthorized");
    return known(dispatch(req, path));
  }
  if (path == "/" && req.Method == "GET") {
    if (auto code = QueryParam(req.Target, PageSession::kCodeParam)) {
      // Only a code that was ours and unspent buys a cookie.
      ServerResponse res = session->Redeem(*code);
      return res.Headers.Has("Set-Cookie") ? known(std::move(res)) : res;
    }
  }
  return serveStatic(req, path);
}

ServerResponse LauncherServer::Impl::dispatch(const ServerRequest& req, std::string_view path) {
  using Handler = ServerResponse (Impl::*)(const ServerRequest&);
  static const std::pair<std::string_view, Handler> kRoutes[] = {
      {"/api/status", &Impl::handleStatus},
      {"/api/events", &Impl::handleEvents},
      {"/api/check", &Impl::handleCheck},
      {"/api/update", &Impl::handleUpdate},
      {"/api/update-launcher", &Impl::handleUpdateLauncher},
      {"/api/verify", &Impl::handleVerify},
      {"/api/launch", &Impl::handleLaunch},
      {"/api/config", &Impl::handleConfig},
      {"/api/heartbeat", &Impl::handleHeartbeat},
      {"/api/pause", &Impl::handlePause},
      {"/api/resume", &Impl::handleResume},
      {"/api/cancel", &Impl::handleCancel},
  };
  for (const auto& [routePath, handler] : kRoutes) {
    if (path == routePath) return (this->*handler)(req);
  }
  return serveStatic(req, path);
}

// A reply to a page the server knows (a session's request, its code spent,
// its cookie renewed): the connection it came on is kept the longest when
// connections must be closed to make room for new ones.
ServerResponse LauncherServer::Impl::known(ServerResponse res) {
  res.PeerKnown = true;
  return res;
}

ServerResponse LauncherServer::Impl::serveStatic(const ServerRequest& req, std::string_view path) {
  std::string_view name = path == "/" ? "index.html" : path.substr(1);
  for (const auto& file : EmbeddedUIFiles()) {
    if (path.empty() || path.front() != '/' || file.Name != name) continue;
    if (req.Method != "GET" && req.Method != "HEAD") return MethodNotAllowed();
    ServerResponse res;
    res.Headers.Set("Content-Type", std::string(ContentTypeFor(file.Name)));
    res.Headers.Set("X-Content-Type-Options", "nosniff");
    res.Body = std::string(file.Data);
    if (file.Name == "index.html") setPageLanguage(res.Body, updater.Config().Locale);
    return res;
  }
  return WriteJSONError(404, "not found");
}

ServerResponse LauncherServer::Impl::handleHeartbeat(const ServerRequest& req) {
  if (req.Method != "POST") return MethodNotAllowed();
  {
    MutexLock lock(mu);
    hadClient = true;
    lastHeartbeat = Clock::now();
  }
  return WriteJSON(200, JsonFields{{"ok", true}});
}

// ---- the public face ----

LauncherServer::LauncherServer(Updater& updater, LauncherServerOptions options)
    : impl_(std::make_unique<Impl>(updater, std::move(options))) {}

LauncherServer::~LauncherServer() {
  Impl& s = *impl_;
  s.signalDone();
  s.tasksCtx.Cancel();
  // No new background task may start from here on; those running (the idle
  // watcher, an update, a restart) end promptly now that done and their
  // context are cancelled, and they may still use the HTTP server.
  s.tasks.CloseAndJoin();
  s.beginClosing();
  if (s.http) {
    (void)s.http->Shutdown(Context::Background().WithDeadline(Impl::Clock::now()));
    s.http.reset();  // joins every connection thread
  }
}

Result<std::string> LauncherServer::Start() { return impl_->start(); }

std::string LauncherServer::URL() const { return impl_->url; }

uint16_t LauncherServer::Port() const { return impl_->port; }

std::string LauncherServer::PageURL() const {
  if (!impl_->session) return {};
  return impl_->url + "/?" + std::string(PageSession::kCodeParam) + "=" + impl_->session->Code();
}

Context LauncherServer::Done() const { return impl_->done; }

Result<void> LauncherServer::Shutdown(const Context& ctx) { return impl_->shutdown(ctx); }

}  // namespace dh
