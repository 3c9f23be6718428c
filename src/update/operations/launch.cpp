/*
 * Turns an installation and the last manifest, if there is one, into a running client: the pack
 * and executable must both exist before a process is started, and the first failure returns with
 * its error.
 */
#include "update/operations/launch.h"

// Starting the installed game client.
#include "base/paths.h"
#include "platform/files.h"
#include "platform/process.h"
#include "update/installation/install_state.h"
#include "update/installation/installation.h"
#include "update/operations/game_server.h"
#include "update/release/manifest.h"

namespace dh {

LaunchOutcome LaunchInstalledGame(const Installation& inst, const Manifest* lastManifest) {
  LaunchOutcome out;
  // A reference into the result, so a path stored here reaches the caller even when a later step
  // fails.
  LaunchedGame& game = out.value;
  std::string pck = inst.PCKPath();
  if (!fileExists(pck)) {
    out.error = Error("game pack not found at " + pck + " (run update first)");
    return out;
  }

  // An unreadable or unparsable record only loses its executable hint.
  std::shared_ptr<InstallState> state;
  if (auto loaded = inst.LoadInstallState(); loaded) state = *loaded;

  std::string hint;
  if (lastManifest) {
    if (auto artifact = lastManifest->Platform(inst.Platform); artifact) {
      hint = artifact->Executable;
    }
  }

  game.Executable = inst.ResolveEnginePath(hint, state.get());
  if (game.Executable.empty() || !fileExists(game.Executable)) {
    out.error = Error(
        "client executable not found; install engine or set Engine Override Path in Settings");
    return out;
  }

  // The client starts in the install directory, where a relative pack path could point elsewhere;
  // if no absolute path can be had, the original is passed.
  std::string packArg = pck;
  if (auto abs = AbsPath(pck); abs) packArg = *abs;

  std::vector<std::pair<std::string, std::string>> serverEnv;
  ServerAddress server = EffectiveServer(inst.Settings, lastManifest);
  // Without a host neither variable is overridden, so values already in the launcher's environment
  // pass through. A host without a configured port gives 24567.
  if (!server.Host.empty()) {
    serverEnv = {{"DUSKHARBOR_SERVER_HOST", server.Host},
                 {"DUSKHARBOR_SERVER_PORT", std::to_string(server.Port)}};
  }
  std::vector<std::string> env = WithEnvironmentOverrides(CurrentEnvironment(), serverEnv);

  auto pid =
      StartDetached(game.Executable, {"--main-pack", packArg}, inst.Settings.InstallDir, env);
  if (!pid) {
    out.error = Error::Wrap("launch " + game.Executable, pid.error());
    return out;
  }
  game.PID = *pid;
  return out;
}

}  // namespace dh
