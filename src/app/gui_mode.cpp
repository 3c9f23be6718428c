#include "app/gui_mode.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "base/context.h"
#include "platform/signals.h"
#include "server/launcher_server.h"
#include "window/window.h"

namespace dh {

Result<void> runGUI(Updater& updater, bool noOpen, const std::vector<std::string>& args,
                    const GuiOptions& options) {
  // Installed before anything starts, so that a signal during the start-up is
  // answered by the same clean shutdown as one that comes later. Without the
  // guard (no pipe or thread to be had) a signal ends the process as it would
  // any program.
  Context signalled = Context::Background().WithCancel();
  auto signals = SignalGuard::CancelOnSignal(signalled);

  LauncherServerOptions serverOptions;
  serverOptions.enableIdleExit = !noOpen;
  serverOptions.relaunchArgs = args;
  LauncherServer server(updater, std::move(serverOptions));
  auto url = server.Start();
  if (!url) return Fail(url.error());

  if (noOpen) {
    std::printf("Duskharbor Forge Launcher UI listening at %s\n", url->c_str());
  } else {
    auto mode = OpenAppWindow(*url);
    if (mode) {
      std::printf("Duskharbor Forge Launcher (%s): %s\n", mode->c_str(), url->c_str());
    } else {
      std::fprintf(stderr, "could not open window automatically (%s); open manually: %s\n",
                   mode.error().message().c_str(), url->c_str());
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);

  // Whichever comes first: the server finishing by itself, or a signal.
  const Context done = server.Done();
  const Context woken = Context::Background().WithCancel();
  auto onDone = done.OnCancel([woken] { woken.Cancel(); });
  auto onSignal = signalled.OnCancel([woken] { woken.Cancel(); });
  while (!woken.WaitFor(std::chrono::hours(1))) {
  }
  if (done.Done()) return Ok();

  const Context grace = Context::Background().WithTimeout(options.shutdownGrace);
  return server.Shutdown(grace);
}

}  // namespace dh
