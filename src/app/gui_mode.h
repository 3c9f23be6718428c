#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/window_instance.h"
#include "base/error.h"

namespace dh {

class Updater;

// Settings of the windowed mode. The timings' defaults are the product's;
// tests may shorten them.
struct GuiOptions {
  // How long the server may take to shut down after SIGINT, SIGTERM or SIGHUP.
  std::chrono::milliseconds ShutdownGrace{3000};
  // The developer's list of other origins whose pages may drive the server
  // (see DevOrigins); main passes $DUSKHARBOR_DEV_ORIGINS.
  std::string DevOrigins;
  // The activity log's path, for the page's diagnostics; empty: none.
  std::string LogPath;
  // How long a launcher started beside a running one keeps trying to reach
  // it (the running one may be starting, or ending).
  std::chrono::milliseconds HandOverTimeout{5000};
  // How long such a launcher keeps the start page of the window it opened
  // on the running one's page, waiting for the window to spend its code.
  std::chrono::milliseconds HandOverPageTimeout{30000};
};

// The origins named in a developer's list: entries separated by commas or
// white space, each "http://" or "https://" and a host with an optional port
// ("http://localhost:5173"); other entries are left out.
std::vector<std::string> DevOrigins(std::string_view list);

// What comes before the windowed mode of a launcher, while nothing has been
// saved yet: the installation in installDir is claimed for it (see
// WindowInstance), or, when another windowed launcher already runs for it,
// that one is asked for a page of its own, which is opened in a window (or,
// with NoOpen or where no window can be shown, printed), and this launcher
// is done.
struct WindowedStart {
  // This launcher's claim; empty when it runs without one (the lock could
  // not be had for another reason than a running launcher: that is logged)
  // or when it handed over.
  std::optional<WindowInstance> Instance;
  // Set when it handed over: the exit status (0 once the page is on its way;
  // 1 after "launcher error: ..." when the running launcher did not answer).
  std::optional<int> HandedOver;
};

// Lines of a hand-over: "another launcher is running for <dir> (pid <n>)" on
// standard output, then the lines of the windowed mode's start (below) with
// the running launcher's page address.
WindowedStart ClaimInstallation(const std::string& installDir, bool noOpen,
                                const GuiOptions& options = {});

// How the windowed mode ended, when it did without an error.
struct GuiEnd {
  // After a launcher update, when no window showed the page (the address
  // was printed instead): the new build, to run in place of this process
  // with `Args` (ReplaceProcess), so that it prints its address where this
  // one did, answers the same terminal's signals and keeps the same rules.
  std::optional<std::string> ReplaceWith;
  std::vector<std::string> Args;
};

// The windowed mode: starts the local control server, then opens its page in
// an app window (or, with NoOpen, prints its address), and serves until the
// server is done by itself (the page went away, or the launcher restarted
// after updating itself) or SIGINT, SIGTERM or SIGHUP arrives. `args` are
// the arguments this process was started with, after the program name; a
// restarted launcher gets them unchanged. `instance` is this launcher's
// claim on its installation (ClaimInstallation): its record is published
// once the server listens, and released before a restarted launcher starts.
//
// The <url> below is the page's address with the one-time code that opens
// its session (LauncherServer::PageURL); the window gets it through a start
// page, never on a command line (see OpenAppWindow).
//
// Where no window can be shown (Linux without a display server, see
// NoWindowReason), the mode runs as with NoOpen, after "no window can be
// shown (<reason>); serving as with --no-open" on standard error.
//
// Start-up lines: with NoOpen "Duskharbor Forge Launcher UI listening at
// <url>" on standard output; else "Duskharbor Forge Launcher (<mode>): <url>"
// on standard output, or, when no window could be opened, "could not open
// window automatically (<error>); open manually: <url>" on standard error,
// and the server keeps serving. Idle exit applies only while a window shows
// the page.
//
// A launcher update from the page restarts into the new build with the same
// arguments: detached (it opens its own window) when a window showed the
// page; otherwise in place of this process (GuiEnd::ReplaceWith).
//
// From the start until it returns, SIGINT, SIGTERM and SIGHUP (the terminal
// was closed) do not end the process: the first one shuts the server down
// within options.ShutdownGrace, later ones are swallowed. Returns an error
// when the server cannot start, or when that shutdown does not complete in
// time.
Result<GuiEnd> runGUI(Updater& updater, bool noOpen, const std::vector<std::string>& args,
                      const GuiOptions& options = {},
                      std::optional<WindowInstance> instance = std::nullopt);

}  // namespace dh
