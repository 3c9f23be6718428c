#include "update/operations/self_update.h"

// Updating the launcher itself from the manifest's launcher section, cleaning
// up after interrupted attempts, and starting the new build.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/paths.h"
#include "base/text.h"
#include "platform/confined_tree.h"
#include "platform/executable_path.h"
#include "platform/process.h"
#include "update/installation/disk_space.h"
#include "update/installation/file_names.h"
#include "update/installation/installation.h"
#include "update/installation/update_lock.h"
#include "update/operations/check.h"
#include "update/transfer/resume_record.h"

namespace dh {

namespace {

Progress launcherProgress(const char* stage, double percent, std::string message = "") {
  Progress p;
  p.Stage = stage;
  p.Component = "launcher";
  p.Percent = percent;
  p.Message = std::move(message);
  return p;
}

}  // namespace

Result<std::string> UpdateLauncher(const Context& ctx, const Installation& inst,
                                   const UpdateServices& services, const ProgressSink& sink) {
  auto report = [&sink](Progress p) {
    if (sink) sink(std::move(p));
  };

  report(launcherProgress(stage::kChecking, 0));
  auto check = services.Check(ctx);
  if (!check) {
    report(launcherProgress(stage::kError, 0, check.error().Message()));
    return Fail(check.error());
  }
  const CheckResult& result = **check;
  if (!result.Manifest || !result.Manifest->Launcher) {
    return Fail("manifest does not include a launcher update");
  }
  auto artifact = result.Manifest->Launcher->Platform(result.Platform);
  if (!artifact) return Fail(artifact.error());

  auto exe = inst.CurrentExecutablePath();
  if (!exe) return Fail(Error::Wrap("resolve launcher executable", exe.error()));
  if (exe->empty()) {
    return Fail(Error::Wrap("resolve launcher executable", Error("executable path is empty")));
  }

  if (!result.LauncherUpdateAvailable) {
    report(launcherProgress(stage::kReady, 100));
    return *exe;
  }

  // Two launchers replacing the same executable would share the temporary
  // file; the second one stops here.
  auto lock = LockDirectoryForUpdate(DirName(*exe), kLauncherLockName);
  if (!lock) {
    report(launcherProgress(stage::kError, 0, lock.error().Message()));
    return Fail(lock.error());
  }

  std::string tempPath = JoinPath(DirName(*exe), file_name::kLauncherDownload);
  // A directory at the temporary name (nothing of ours: an interrupted run
  // leaves a file) would fail every launcher update; it goes with what it
  // holds, links removed themselves and never followed. A kept partial
  // download is continued, or dropped to make room for the whole build:
  // either way only the rest still needs room.
  int64_t kept = 0;
  if (struct stat at{}; ::lstat(tempPath.c_str(), &at) == 0) {
    if (S_ISDIR(at.st_mode)) {
      (void)ConfinedTree::RemoveTreeAt(AT_FDCWD, tempPath, tempPath);
    } else if (S_ISREG(at.st_mode)) {
      kept = static_cast<int64_t>(at.st_size);
    }
  }
  if (auto r = CheckDiskSpace(DirName(*exe), std::max<int64_t>(artifact->Size - kept, 0),
                              services.FreeSpace);
      !r) {
    report(launcherProgress(stage::kError, 0, r.error().Message()));
    return Fail(Error::Wrap("launcher self-update failed", r.error()));
  }
  DownloadOutcome dl =
      downloadAndVerifyWithStages(ctx, *services.Client,
                                  DownloadRequest{
                                      .URL = artifact->URL,
                                      .Mirrors = result.Manifest->MirrorsOf(artifact->URL),
                                      .DestPath = tempPath,
                                      .ExpectedSHA256 = artifact->SHA256,
                                      .ExpectedSize = artifact->Size,
                                      .Component = "launcher",
                                      .DownloadStage = stage::kDownloadingLauncher,
                                      .VerifyStage = stage::kVerifyingLauncher,
                                      .OverallTotal = artifact->Size,
                                      .Connections = EffectiveDownloadConnections(inst.Settings),
                                  },
                                  sink, services.Download);
  if (dl.error) {
    // A partial download that can be continued stays for the next attempt.
    if (!LoadResumeRecord(tempPath)) ::unlink(tempPath.c_str());
    report(launcherProgress(stage::kError, 0, dl.error->Message()));
    return Fail(Error::Wrap("launcher self-update failed", *dl.error));
  }

  if (auto swapped = ReplaceLauncherBinary(tempPath, *exe); !swapped) {
    ::unlink(tempPath.c_str());
    report(launcherProgress(stage::kError, 0, swapped.error().Message()));
    return Fail(swapped.error());
  }

  // The file at the executable's path is now the published build.
  auto updated = std::make_shared<CheckResult>(result);
  updated->LauncherLocalSHA256 = artifact->SHA256;
  updated->LauncherUpdateAvailable = false;
  updated->CheckedAt = std::chrono::system_clock::now();
  if (services.RecordCheck) services.RecordCheck(std::move(updated));

  Progress done = launcherProgress(stage::kRestartingLauncher, 100);
  done.BytesDownloaded = dl.value;
  done.TotalBytes = std::max(artifact->Size, dl.value);
  report(std::move(done));
  return *exe;
}

void CleanupStaleSelfUpdateFiles(const std::string& executablePath) {
  std::string exe = TrimSpace(executablePath);
  if (exe.empty()) {
    auto resolved = resolveCurrentExecutable();
    if (!resolved || resolved->empty()) return;
    exe = *resolved;
  }
  // Failures, "does not exist" included, are of no interest here. A partial
  // download with its resume record stays, to be continued by the next
  // launcher update (which drops it when another build is published).
  ::unlink((exe + std::string(file_name::kOldLauncherSuffix)).c_str());
  const std::string partial = JoinPath(DirName(exe), file_name::kLauncherDownload);
  if (!LoadResumeRecord(partial)) {
    (void)ConfinedTree::RemoveTreeAt(AT_FDCWD, partial, partial);
    RemoveResumeRecord(partial);
  }
  ::unlink((ResumeRecordPath(partial) + std::string(file_name::kTempSuffix)).c_str());
}

Result<void> StartLauncher(const std::string& exe, const std::vector<std::string>& args) {
  auto pid = StartDetached(exe, args, "", CurrentEnvironment());
  if (!pid) return Fail(Error::Wrap("relaunch " + exe, pid.error()));
  return Ok();
}

}  // namespace dh
