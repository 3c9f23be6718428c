#include "app/gui_mode.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/mutex.h"
#include "base/text.h"
#include "net/loopback_request.h"
#include "platform/activity_log.h"
#include "platform/signals.h"
#include "server/launcher_server.h"
#include "server/page_session.h"
#include "update/updater.h"
#include "window/window.h"

namespace dh {
namespace {

using SteadyTime = std::chrono::steady_clock;

constexpr const char* kListeningLine = "Duskharbor Forge Launcher UI listening at %s\n";

// Whether a window is to show the page; when not for want of a display, the
// line saying why has been printed.
bool windowWanted(bool noOpen) {
  if (noOpen) return false;
  const std::string reason = NoWindowReason(WindowEnvironment::FromProcess());
  if (reason.empty()) return true;
  std::fprintf(stderr, "no window can be shown (%s); serving as with --no-open\n", reason.c_str());
  LogActivity("windowed: no window can be shown (" + reason + "); serving as with --no-open");
  return false;
}

// The start-up lines for a page address: printed, or opened in a window.
// Returns the window (whose start page must stay until the browser has read
// it), or nothing when the address was printed.
std::optional<AppWindow> showPage(const std::string& url, bool window) {
  std::optional<AppWindow> shown;
  if (!window) {
    std::printf(kListeningLine, url.c_str());
  } else if (auto opened = OpenAppWindow(url); opened) {
    std::printf("Duskharbor Forge Launcher (%s): %s\n", opened->Mode.c_str(), url.c_str());
    LogActivity("windowed: window opened (" + opened->Mode + ")");
    shown = std::move(*opened);
  } else {
    std::fprintf(stderr, "could not open window automatically (%s); open manually: %s\n",
                 opened.error().Message().c_str(), url.c_str());
    LogActivity("windowed: could not open window automatically (" + opened.error().Message() + ")");
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return shown;
}

// The running launcher's answer about a page code.
struct PageCode {
  std::string code;
  bool pending = false;
};

// Asks the launcher of `record` for a fresh page code (askAbout empty) or
// whether askAbout is still to be spent. The record's secret never goes out:
// the request carries a fresh nonce and a proof made with the secret, and an
// answer counts only with a proof over that nonce and what it says, which
// only the launcher that wrote the record can make (another program may have
// taken its port since).
Result<PageCode> askForPageCode(const WindowRecord& record, const std::string& askAbout) {
  const auto port = static_cast<uint16_t>(record.Port);
  auto nonce = RandomSecret();
  if (!nonce) return Fail(Error::Wrap("page code", nonce.error()));
  JsonWriter body(false);
  body.BeginObject();
  body.Field("nonce", *nonce);
  body.Field("proof", PageCodeRequestProof(record.Secret, *nonce, askAbout));
  if (!askAbout.empty()) body.Field("code", askAbout);
  body.EndObject();
  LoopbackRequest req;
  req.Port = port;
  req.Method = "POST";
  req.Target = std::string(kPageCodePath);
  req.Headers = {{"Origin", "http://127.0.0.1:" + std::to_string(port)},
                 {"Content-Type", "application/json"}};
  req.Body = body.Finish();
  auto reply = SendLoopbackRequest(req);
  if (!reply) return Fail(reply.error());
  if (reply->Status != 200) {
    return Fail("page code: status " + std::to_string(reply->Status) + ": " +
                EscapeControls(reply->Body.substr(0, 200)));
  }
  auto value = ParseJson(reply->Body);
  if (!value) return Fail(Error::Wrap("page code", value.error()));
  PageCode out;
  std::string proof;
  auto decoded = DecodeObject(*value, "page code", {"code", "pending", "proof"},
                              [&](size_t i, const JsonValue& v) {
                                switch (i) {
                                  case 0:
                                    return ReadString(v, "code", out.code);
                                  case 1:
                                    return ReadBool(v, "pending", out.pending);
                                  default:
                                    return ReadString(v, "proof", proof);
                                }
                              });
  if (!decoded) return Fail(Error::Wrap("page code", decoded.error()));
  if (!SameSecret(proof, PageCodeReplyProof(record.Secret, *nonce, out.code, out.pending))) {
    return Fail("page code: the answer does not come from the launcher that wrote the record");
  }
  // The code goes into an address: it must be the hexadecimal we make.
  if (!IsSecretText(out.code)) {
    return Fail("page code: not a code");
  }
  if (!askAbout.empty() && out.code != askAbout) return Fail("page code: another code answered");
  return out;
}

// Shows the page of the running launcher with a session of its own.
int handOver(const std::string& installDir, const WindowRecord& record, const PageCode& code,
             bool noOpen, const GuiOptions& options) {
  // Installed first, so that a signal from here on ends the wait below (and
  // removes the start page, which holds the code) instead of the process.
  Context stop = Context::Background().WithCancel();
  auto signals = SignalGuard::CancelOnSignal(stop);
  std::printf("another launcher is running for %s (pid %lld)\n", installDir.c_str(),
              static_cast<long long>(record.PID));
  LogActivity("windowed: another launcher is running for " + installDir + " (pid " +
              std::to_string(record.PID) + "); showing its page");
  const std::string url = "http://127.0.0.1:" + std::to_string(record.Port) + "/?" +
                          std::string(PageSession::kCodeParam) + "=" + code.code;
  std::optional<AppWindow> window = showPage(url, windowWanted(noOpen));
  if (!window) return 0;
  // The browser reads the start page when it gets to it: keep the page until
  // the window has spent the code, the running launcher has gone, or we are
  // asked to stop (the start page, which holds the code, is removed then too).
  const auto until = SteadyTime::now() + options.HandOverPageTimeout;
  while (SteadyTime::now() < until && !stop.Done()) {
    auto state = askForPageCode(record, code.code);
    if (!state || !state->pending) break;
    (void)stop.WaitFor(std::chrono::milliseconds(100));
  }
  return 0;
}

// The relaunch after a launcher update, as this run wants it: detached when a
// window showed the page (the new build opens its own), else in place of
// this process once the server has ended.
class Relauncher {
 public:
  Relauncher(Updater& updater, std::optional<WindowInstance>& instance)
      : updater_(updater), instance_(instance) {}

  void setWindowShown(bool shown) DH_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    windowShown_ = shown;
  }

  // Called by the server's restart task.
  Result<void> relaunch(const std::string& exe, const std::vector<std::string>& args)
      DH_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // The new build claims the installation for itself: let go of it first.
    if (instance_) instance_->Release();
    if (!windowShown_) {
      LogActivity("update-launcher: the new build runs in place of this process");
      inPlace_ = GuiEnd{exe, args};
      return Ok();
    }
    LogActivity("update-launcher: the new build starts on its own");
    return updater_.Relaunch(exe, args);
  }

  // The relaunch to do in place, if one was asked for.
  GuiEnd end() DH_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return inPlace_;
  }

 private:
  Updater& updater_;
  std::optional<WindowInstance>& instance_;
  Mutex mu_;
  bool windowShown_ DH_GUARDED_BY(mu_) = false;
  GuiEnd inPlace_ DH_GUARDED_BY(mu_);
};

}  // namespace

std::vector<std::string> DevOrigins(std::string_view list) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of(", \t\n", i);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(i, end - i);
    i = end + 1;
    // An origin is a scheme and an authority, nothing after: "null", a path
    // or anything but http(s) never names a page under development.
    size_t scheme = entry.starts_with("http://") ? 7 : entry.starts_with("https://") ? 8 : 0;
    if (scheme == 0 || entry.size() == scheme ||
        entry.find_first_of("/?#@", scheme) != std::string_view::npos) {
      continue;
    }
    out.emplace_back(entry);
  }
  return out;
}

WindowedStart ClaimInstallation(const std::string& installDir, bool noOpen,
                                const GuiOptions& options) {
  const auto until = SteadyTime::now() + options.HandOverTimeout;
  std::string why;
  for (;;) {
    auto claimed = WindowInstance::Claim(installDir);
    if (!claimed) {
      LogActivity("windowed: running without the installation's lock: " +
                  claimed.error().Message());
      return {};
    }
    if (*claimed) return {.Instance = std::move(*claimed), .HandedOver = std::nullopt};
    // Another launcher has it. It may be starting (its record not written
    // yet) or ending (no longer answering, the lock about to be free).
    auto record = ReadWindowRecord(installDir);
    if (record) {
      auto code = askForPageCode(*record, "");
      if (code) {
        return {.Instance = std::nullopt,
                .HandedOver = handOver(installDir, *record, *code, noOpen, options)};
      }
      why = code.error().Message();
    } else {
      why = record.error().Message();
    }
    if (SteadyTime::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string text =
      "another launcher is running for " + installDir + " but did not answer: " + why;
  LogActivity("launcher error: " + text);
  std::fprintf(stderr, "launcher error: %s\n", text.c_str());
  return {.Instance = std::nullopt, .HandedOver = 1};
}

Result<GuiEnd> runGUI(Updater& updater, bool noOpen, const std::vector<std::string>& args,
                      const GuiOptions& options, std::optional<WindowInstance> instance) {
  // Installed before anything starts, so that a signal during the start-up is
  // answered by the same clean shutdown as one that comes later. Without the
  // guard (no pipe or thread to be had) a signal ends the process as it would
  // any program.
  Context signalled = Context::Background().WithCancel();
  struct Caught {
    Mutex mu;
    std::optional<int> number DH_GUARDED_BY(mu);
  } caught;
  auto signals = SignalGuard::Install([&](int sig) {
    {
      MutexLock lock(caught.mu);
      caught.number = sig;
    }
    signalled.Cancel();
  });

  const bool window = windowWanted(noOpen);
  Relauncher relauncher(updater, instance);

  LauncherServerOptions serverOptions;
  // Without a window (--no-open, or no display) the server runs until it is
  // stopped: a printed address may be opened at any time, or not at all.
  serverOptions.enableIdleExit = window;
  serverOptions.relaunchArgs = args;
  serverOptions.Relaunch = [&relauncher](const std::string& exe,
                                         const std::vector<std::string>& a) {
    return relauncher.relaunch(exe, a);
  };
  serverOptions.ExtraOrigins = DevOrigins(options.DevOrigins);
  serverOptions.LogPath = options.LogPath;
  // Another launcher started for this installation asks for a page with it.
  std::string secret;
  if (instance) {
    if (auto made = RandomSecret()) secret = std::move(*made);
  }
  serverOptions.InstanceSecret = secret;
  // Another launcher must never find the record while this one's port may
  // already belong to someone else: it goes before the listener closes.
  serverOptions.OnClosing = [&instance] {
    if (instance) instance->Withdraw();
  };
  LauncherServer server(updater, std::move(serverOptions));
  auto started = server.Start();
  if (!started) return Fail(started.error());
  LogActivity("windowed: serving at " + *started);
  if (instance && !secret.empty()) {
    const WindowRecord record{static_cast<int64_t>(::getpid()), static_cast<int64_t>(server.Port()),
                              secret};
    if (auto published = instance->Publish(record); !published) {
      LogActivity("windowed: other launchers cannot find this one: " + published.error().Message());
    }
  }

  // Kept until the end: the browser may read its start page late.
  std::optional<AppWindow> shown = showPage(server.PageURL(), window);
  relauncher.setWindowShown(shown.has_value());

  // Whichever comes first: the server finishing by itself, or a signal.
  const Context done = server.Done();
  const Context woken = Context::Background().WithCancel();
  auto onDone = done.OnCancel([woken] { woken.Cancel(); });
  auto onSignal = signalled.OnCancel([woken] { woken.Cancel(); });
  while (!woken.WaitFor(std::chrono::hours(1))) {
  }
  if (done.Done()) return relauncher.end();

  {
    MutexLock lock(caught.mu);
    LogActivity("windowed: signal " + std::to_string(caught.number.value_or(0)) +
                ": shutting down");
  }
  const Context grace = Context::Background().WithTimeout(options.ShutdownGrace);
  if (auto r = server.Shutdown(grace); !r) return Fail(r.error());
  return GuiEnd{};
}

}  // namespace dh
