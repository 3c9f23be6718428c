// Entry point: options, start-up clean-up, settings, then one run mode.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/cli_mode.h"
#include "app/gui_mode.h"
#include "app/options.h"
#include "base/build_info.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/text.h"
#include "net/url_redaction.h"
#include "platform/activity_log.h"
#include "platform/process.h"
#include "update/operations/self_update.h"
#include "update/updater.h"

namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// An argument as the log shows it: a URL among them (the manifest's, given
// alone or after "--manifest=") without its credentials.
std::string loggedArgument(const std::string& arg) {
  using namespace dh;
  if (size_t eq = arg.find('='); arg.starts_with('-') && eq != std::string::npos) {
    return arg.substr(0, eq + 1) + RedactURL(std::string_view(arg).substr(eq + 1));
  }
  return RedactURL(arg);
}

// The activity log of both modes, in the platform's log folder; without one
// (no home directory, a folder that cannot be made) the launcher runs all the
// same.
void startActivityLog(const std::vector<std::string>& args, bool headless) {
  using namespace dh;
  const std::string folder = DefaultLogFolder(envOrEmpty("HOME"), envOrEmpty("XDG_STATE_HOME"));
  if (folder.empty()) return;
  auto log = ActivityLog::Open(folder);
  if (!log) return;
  InstallProcessLog(std::move(*log));
  std::string entry = "start: duskharbor-launcher v" + std::string(kLauncherVersion) +
                      (headless ? ", headless" : ", windowed");
  for (const auto& a : args) entry += " " + Quote(loggedArgument(a));
  LogActivity(entry);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dh;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? BaseName(argv[0]) : "duskharbor-launcher";

  ParsedOptions parsed = ParseOptions(args);
  if (parsed.Kind == ParsedOptions::Outcome::kHelp) {
    std::fputs(UsageText(program).c_str(), stderr);
    return 0;
  }
  if (parsed.Kind == ParsedOptions::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.Error.c_str(), UsageText(program).c_str());
    return 2;
  }
  if (std::string problem = CheckSettingOverrides(parsed.Options); !problem.empty()) {
    std::fprintf(stderr, "%s\n%s", problem.c_str(), UsageText(program).c_str());
    return 2;
  }
  const Options& opt = parsed.Options;

  // Leftovers of an interrupted self-update; never stops the start-up.
  CleanupStaleSelfUpdateFiles("");
  startActivityLog(args, opt.CLI || opt.UpdateOnly);

  SettingsPaths paths = ResolveSettingsPaths(TrimSpace(opt.Config), TrimSpace(opt.Dir));
  const std::string installDir = paths.InstallDir;

  UpdaterOptions updaterOptions;
  updaterOptions.ConfigPath = std::move(paths.ConfigPath);
  updaterOptions.InstallDir = std::move(paths.InstallDir);
  updaterOptions.SkipSelfUpdate = opt.SkipSelfUpdate;
  auto updater = Updater::NewUpdater(std::move(updaterOptions));
  // Saved values the rules refuse are not used; the command line's still are.
  for (const std::string& problem : updater->SettingsLeftOut()) {
    const std::string line = "warning: " + updater->ConfigPath() + ": " + problem + " (not used)";
    LogActivity(line);
    std::fprintf(stderr, "%s\n", line.c_str());
  }

  // Command-line overrides beat the saved settings and are saved into them.
  Config cfg = updater->Config();
  bool changed = false;
  if (!opt.Dir.empty() && installDir != cfg.InstallDir) {
    cfg.InstallDir = installDir;
    changed = true;
  }
  if (!opt.Manifest.empty()) {
    std::string url = TrimSpace(opt.Manifest);
    if (url != cfg.ManifestURL) {
      cfg.ManifestURL = url;
      changed = true;
    }
  }
  const bool headless = opt.CLI || opt.UpdateOnly;
  GuiOptions gui;
  if (const char* dev = std::getenv("DUSKHARBOR_DEV_ORIGINS")) gui.DevOrigins = dev;
  gui.LogPath = ProcessLogPath();

  // A windowed launcher started beside one that runs for the same
  // installation shows that one's page, and leaves the settings to it.
  std::optional<WindowInstance> instance;
  if (!headless) {
    WindowedStart start = ClaimInstallation(cfg.InstallDir, opt.NoOpen, gui);
    if (start.HandedOver) {
      LogActivity("exit: status " + std::to_string(*start.HandedOver));
      return *start.HandedOver;
    }
    instance = std::move(start.Instance);
  }

  if (changed) {
    if (auto r = updater->SetConfig(cfg); !r) {
      LogActivity("warning: could not save config: " + r.error().Message());
      std::fprintf(stderr, "warning: could not save config: %s\n", r.error().Message().c_str());
    }
  }

  if (headless) {
    const int status = runCLI(*updater, opt.UpdateOnly, args);
    LogActivity("exit: status " + std::to_string(status));
    return status;
  }

  auto ended = runGUI(*updater, opt.NoOpen, args, gui, std::move(instance));
  if (!ended) {
    LogActivity("launcher error: " + ended.error().Message());
    std::fprintf(stderr, "launcher error: %s\n", ended.error().Message().c_str());
    return 1;
  }
  if (ended->ReplaceWith) {
    // The new build of a launcher update, where no window showed the page:
    // it takes over this process, its terminal and its standard streams.
    auto replaced = ReplaceProcess(*ended->ReplaceWith, ended->Args);
    const std::string text = "relaunch " + *ended->ReplaceWith + ": " + replaced.error().Message();
    LogActivity("launcher error: " + text);
    std::fprintf(stderr, "launcher error: %s\n", text.c_str());
    return 1;
  }
  LogActivity("exit: status 0");
  return 0;
}
