#include "update/operations/apply.h"

// Applying a game update: engine first, then the pack, then the install state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/build_info.h"
#include "base/json_write.h"
#include "base/paths.h"
#include "base/saturating.h"
#include "base/text.h"
#include "platform/confined_tree.h"
#include "platform/file_clone.h"
#include "platform/file_identity.h"
#include "platform/files.h"
#include "update/digest/known_digest.h"
#include "update/digest/sha256.h"
#include "update/install/engine_install.h"
#include "update/install/engine_leftovers.h"
#include "update/installation/disk_space.h"
#include "update/installation/file_names.h"
#include "update/installation/installation.h"
#include "update/installation/update_lock.h"
#include "update/patch/patch_assembly.h"
#include "update/transfer/download.h"
#include "update/transfer/download_progress.h"
#include "update/transfer/resume_record.h"

namespace dh {
namespace {

// The digest of the installed pack. The digest of what the download wrote
// stands for it while the installed name names the very file that was
// written, as it is now, and nobody has opened that file for writing since
// the download closed it (the watch); otherwise the installed file is taken
// through the record (hashed unless it holds, as the check takes it).
Result<FileDigest> installedPackDigest(const std::string& path,
                                       const std::optional<WrittenDigest>& written,
                                       KnownDigests& digests) {
  if (written && written->Watch) {
    auto now = FileIdentityAt(path);
    auto watched = FileIdentityOf(written->Watch->Fd(), path);
    if (now && watched && *now == *watched && now->Size == written->Size &&
        written->Watch->Undisturbed()) {
      return FileDigest{written->SHA256, written->Size};
    }
  }
  return digests.Digest(path);
}

// Removes what an interrupted run left at one of the launcher's own names: a
// file, a link (never what it points to) or a directory with everything below
// it. Failures are ignored; writing the name later says what is wrong.
void removeStale(const std::string& path) {
  (void)ConfinedTree::RemoveTreeAt(AT_FDCWD, path, path);
}

// Checks an update makes before it gives up on an installation that
// another launcher keeps changing.
constexpr int kCheckRounds = 3;

// Where the pack is installed: at its name in the install directory, or,
// when the player made that name a link (to keep the pack on another disk),
// at the file the link leads to, so the link stays and the pack stays where
// the player put it. The partial download is then written beside that file.
struct PackPlace {
  std::string Path;     // renamed over by the new pack
  std::string Partial;  // the download, in the same directory as Path
};

Result<PackPlace> packPlace(const std::string& packPath) {
  const std::string partialName =
      std::string(file_name::kPack) + std::string(file_name::kTempSuffix);
  struct stat st;
  if (::lstat(packPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return PackPlace{packPath, JoinPath(DirName(packPath), partialName)};
  }
  char* real = ::realpath(packPath.c_str(), nullptr);
  if (real == nullptr) {
    return Fail(Error::FromErrno(packPath + " is a link that leads to no file", errno));
  }
  const std::string target = real;
  std::free(real);
  const std::string base = target.substr(target.rfind('/') + 1);
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (base != file_name::kPack && IsLauncherFileName(base))) {
    return Fail(packPath + " is a link to " + target + ", which is no pack file");
  }
  return PackPlace{target, JoinPath(DirName(target), partialName)};
}

std::string nowWholeSeconds() {
  return FormatRFC3339WholeSeconds(std::chrono::system_clock::now());
}

// The executable the new install state records: what the engine install of
// this run put in place, else the manifest's, else, for an engine the manifest
// names no executable for, the one the earlier state recorded (a single file
// installed under its URL's name), which the check found current.
std::string recordedExecutable(const CheckResult& check,
                               const std::optional<std::string>& installed) {
  if (installed) return *installed;
  if (check.Artifact.Executable.empty() && check.LocalState) return check.LocalState->Executable;
  return check.Artifact.Executable;
}

}  // namespace

InstallState buildInstallState(const CheckResult& check) {
  if (check.LocalState && check.LocalState->PCKSHA256 == check.Artifact.PCKSHA256) {
    return *check.LocalState;
  }
  InstallState s;
  s.Version = check.Manifest ? check.Manifest->Version : "";
  s.ProtocolVersion = check.Manifest ? check.Manifest->ProtocolVersion : 0;
  s.Platform = check.Platform;
  s.PCKSHA256 = check.LocalPCKSHA256;
  s.PCKSize = check.LocalPCKSize;
  s.EngineSHA256 = check.Artifact.EngineSHA256;
  s.EngineSize = check.Artifact.EngineSize;
  s.Executable = recordedExecutable(check, std::nullopt);
  s.InstalledAt = nowWholeSeconds();
  return s;
}

Result<InstallState> ApplyGameUpdate(const Context& ctx, const Installation& inst,
                                     const UpdateServices& services, const ProgressSink& sink) {
  auto report = [&](Progress p) {
    if (sink) sink(std::move(p));
  };
  auto reportError = [&](const std::string& component, const Error& e) {
    Progress p;
    p.Stage = stage::kError;
    p.Component = component;
    p.Message = e.Message();
    report(std::move(p));
  };
  // A failed step of one component: its temporary file is removed (unless
  // the download left it to be continued), the failure is reported under the
  // component and returned under the prefix.
  auto failStep = [&](const std::string& tmpPath, const std::string& component,
                      std::string_view prefix, const Error& e) {
    if (!LoadResumeRecord(tmpPath)) std::remove(tmpPath.c_str());
    reportError(component, e);
    return Fail(Error::Wrap(prefix, e));
  };

  report(Progress{stage::kChecking, "", 0, 0, 0, 0, ""});

  const std::string& installDir = inst.Settings.InstallDir;
  std::shared_ptr<const CheckResult> checked;
  std::optional<FileLock> lock;
  // Everything below writes into the install directory; a second launcher
  // on the same directory stops at the lock rather than sharing the
  // temporary files. What the check found may have changed before the lock
  // was taken (another launcher updated meanwhile): it is compared again
  // under the lock, and on a change the check runs again, with the lock
  // released, since a check may record a release under the same lock.
  for (int round = 0;; ++round) {
    auto fresh = services.Check(ctx);
    if (!fresh) {
      reportError("", fresh.error());
      return Fail(fresh.error());
    }
    checked = *fresh;
    if (auto r = MkdirAll(installDir, 0755); !r) {
      reportError("", r.error());
      return Fail(Error::Wrap("create install dir", r.error()));
    }
    auto held = LockDirectoryForUpdate(installDir, kInstallLockName);
    if (!held) {
      // Nothing to download and nothing to record: a folder that cannot be
      // written (a read-only volume) is played as it is.
      if (checked->UpToDate && FolderCannotBeWritten(held.error()) &&
          buildInstallState(*checked) == checked->LocalState) {
        report(Progress{stage::kReady, "", 0, 0, 0, 100, ""});
        return *checked->LocalState;
      }
      reportError("", held.error());
      return Fail(held.error());
    }
    auto again = CompareInstallation(inst, checked->Manifest, true);
    if (again && SameInstallation(**again, *checked)) {
      lock.emplace(std::move(*held));
      break;
    }
    if (round == kCheckRounds - 1) {
      Error busy = AnotherLauncherUpdating(installDir);
      reportError("", busy);
      return Fail(busy);
    }
  }
  const CheckResult& check = *checked;
  const PlatformArtifact& art = check.Artifact;
  auto mirrorsOf = [&check](const std::string& url) {
    return check.Manifest ? check.Manifest->MirrorsOf(url) : std::vector<std::string>{};
  };

  // A pack reached through the player's link is updated where it lies; a
  // link that leads nowhere stops an update that needs the pack, and is kept.
  const std::string pckPath = JoinPath(installDir, file_name::kPack);
  PackPlace pack{pckPath,
                 JoinPath(installDir, file_name::kPack) + std::string(file_name::kTempSuffix)};
  if (auto place = packPlace(pckPath); place) {
    pack = std::move(*place);
  } else if (check.NeedsPCK) {
    reportError("pck", place.error());
    return Fail(Error::Wrap("pack update failed", place.error()));
  }

  // What an interrupted run left at the temporary names; with the lock held
  // nobody else is writing them. A partial download stays while its record
  // says it can be continued and this update still needs it; the downloader
  // drops it when it belongs to another release.
  const std::string& packTmp = pack.Partial;
  const std::string engineTmp = JoinPath(installDir, file_name::kEngineDownload);
  for (const auto& [partial, needed] :
       {std::pair{packTmp, check.NeedsPCK}, std::pair{engineTmp, check.NeedsEngine}}) {
    if (!needed || !LoadResumeRecord(partial)) {
      removeStale(partial);
      RemoveResumeRecord(partial);
    }
  }
  for (const std::string& stale :
       {inst.InstallStatePath() + std::string(file_name::kTempSuffix),
        inst.KnownDigestsPath() + std::string(file_name::kTempSuffix),
        JoinPath(installDir, file_name::kReleaseRecord) + std::string(file_name::kTempSuffix),
        JoinPath(installDir, file_name::kEngineLinks) + std::string(file_name::kTempSuffix),
        inst.ConfigPath + std::string(file_name::kTempSuffix),
        ResumeRecordPath(packTmp) + std::string(file_name::kTempSuffix),
        ResumeRecordPath(engineTmp) + std::string(file_name::kTempSuffix)}) {
    removeStale(stale);
  }
  RemoveEngineInstallLeftovers(installDir);
  const std::string engineMarker = JoinPath(installDir, file_name::kEngineIncomplete);

  if (check.UpToDate) {
    InstallState state = buildInstallState(check);
    if (auto r = inst.SaveInstallState(state); !r) return Fail(r.error());
    report(Progress{stage::kReady, "", 0, 0, 0, 100, ""});
    return state;
  }

  auto partialSize = [](const std::string& path) -> int64_t {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  };
  // The installed pack's pieces, where the record vouches for it and its
  // release's piece hashes were kept: a patch then costs what changed.
  const std::string hashesPath = JoinPath(installDir, file_name::kPackHashes);
  std::optional<InstalledPack> installedPack;
  if (check.NeedsPCK && !art.PCKHashes.URL.empty()) {
    installedPack = InstalledPackOf(pckPath, hashesPath, inst.KnownDigestsPath(),
                                    JoinPath(installDir, file_name::kInstalledPackIndex));
  }
  const std::string packDir = DirName(pack.Path);
  // Where the new pack will be a clone of the installed one, only its changed
  // pieces are written: the room asked for is theirs (the piece hashes are
  // fetched for that now, and handed to the download).
  std::optional<std::string> fetchedHashes;
  int64_t cloneWrites = -1;
  if (installedPack && partialSize(packTmp) == 0 && VolumeClones(packDir)) {
    fetchedHashes = FetchPackFile(ctx, *services.Client, art.PCKHashes);
    std::optional<PackHashes> parsed;
    if (fetchedHashes) parsed = PackHashesFor(*fetchedHashes, art.PCKSize, art.PCKSHA256);
    if (parsed) {
      if (auto plan = PlanPieces(*parsed, *installedPack)) cloneWrites = plan->ChangedBytes;
    }
  }
  // What the pack's download still has to write.
  auto packStillToCome = [&]() -> int64_t {
    if (!check.NeedsPCK || art.PCKSize <= 0) return 0;
    if (cloneWrites >= 0) return cloneWrites;
    return std::max<int64_t>(art.PCKSize - partialSize(packTmp), 0);
  };
  // The room the engine takes in the install directory and the pack takes
  // where it lies: one sum when both are on one file system.
  auto checkRoom = [&](int64_t engineBytes, int64_t packBytes) -> Result<void> {
    struct stat a, b;
    if (packDir == installDir || ::stat(installDir.c_str(), &a) != 0 ||
        ::stat(packDir.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
      return CheckDiskSpace(installDir, SaturatingAdd(engineBytes, packBytes), services.FreeSpace);
    }
    if (auto r = CheckDiskSpace(installDir, engineBytes, services.FreeSpace); !r) return r;
    return CheckDiskSpace(packDir, packBytes, services.FreeSpace);
  };
  // Everything this update will write must fit before the first byte is:
  // the engine archive and the new pack (less what partial downloads hold).
  // What the archive unpacks to is counted once it is here.
  {
    int64_t needed = 0;
    if (check.NeedsEngine && art.EngineSize > 0) {
      needed = SaturatingAdd(needed, std::max<int64_t>(art.EngineSize - partialSize(engineTmp), 0));
    }
    if (auto r = checkRoom(needed, packStillToCome()); !r) {
      reportError("", r.error());
      return Fail(r.error());
    }
  }

  const int64_t total = check.TotalDownloadBytes;
  const int connections = EffectiveDownloadConnections(inst.Settings);
  int64_t received = 0;
  std::optional<std::string> installedExecutable;

  if (check.NeedsEngine) {
    const std::string enginePath = JoinPath(installDir, file_name::kEngineDownload);
    DownloadOutcome dl = downloadAndVerifyWithStages(ctx, *services.Client,
                                                     DownloadRequest{
                                                         .URL = art.EngineURL,
                                                         .Mirrors = mirrorsOf(art.EngineURL),
                                                         .DestPath = enginePath,
                                                         .ExpectedSHA256 = art.EngineSHA256,
                                                         .ExpectedSize = art.EngineSize,
                                                         .Component = "engine",
                                                         .OverallTotal = total,
                                                         .Connections = connections,
                                                     },
                                                     sink, services.Download);
    if (dl.error) return failStep(enginePath, "engine", "engine update failed", *dl.error);
    // Unpacking needs room for the entries beside the archive, which goes
    // only afterwards, and the pack still to come needs its own.
    if (int64_t unpacked = EngineInstallBytes(enginePath, art.EngineURL, installDir);
        unpacked > 0) {
      if (auto r = checkRoom(unpacked, packStillToCome()); !r) {
        return failStep(enginePath, "engine", "install engine", r.error());
      }
    }
    // From here until the new state is saved the engine on disk may be a mix;
    // the marker makes the next check install it again if this run ends early.
    removeStale(engineMarker);
    if (auto marker = CreateFreshFile(engineMarker, 0644); !marker) {
      return failStep(enginePath, "engine", "install engine", marker.error());
    }
    if (auto r = SyncDirectory(installDir); !r) {
      return failStep(enginePath, "engine", "install engine", r.error());
    }
    received = dl.value;
    int64_t shownTotal = std::max(received, total);
    report(Progress{stage::kInstalling, "engine", received, shownTotal, 0,
                    ProgressPercent(received, shownTotal), ""});
    auto engine = installEngineArtifact(enginePath, art.EngineURL, installDir, art.Executable);
    if (!engine) return failStep(enginePath, "engine", "install engine", engine.error());
    installedExecutable = *engine;
  }

  std::optional<WrittenDigest> written;
  std::string newHashes;
  if (check.NeedsPCK) {
    const std::string& tmpPath = packTmp;
    DownloadOutcome dl = downloadAndVerifyWithStages(
        ctx, *services.Client,
        DownloadRequest{
            .URL = art.PCKURL,
            .Mirrors = mirrorsOf(art.PCKURL),
            .DestPath = tmpPath,
            .ExpectedSHA256 = art.PCKSHA256,
            .ExpectedSize = art.PCKSize,
            .Component = "pck",
            .BytesDone = received,
            .OverallTotal = total,
            .Index = art.PCKIndex,
            .IndexMirrors = mirrorsOf(art.PCKIndex.URL),
            .LocalCopies = {pckPath},
            .Hashes = art.PCKHashes,
            .Installed = installedPack ? &*installedPack : nullptr,
            .FetchedHashes = fetchedHashes ? &*fetchedHashes : nullptr,
            // The room was checked for the clone's writes: a whole file
            // needs it checked again.
            .RoomForWholeFile = cloneWrites < 0
                                    ? std::function<Result<void>(int64_t)>{}
                                    : [&](int64_t bytes) { return checkRoom(0, bytes); },
            .HashesFile = &newHashes,
            .Written = &written,
            .KeepIndexAt = JoinPath(installDir, file_name::kInstalledPackIndex),
            .Connections = connections,
        },
        sink, services.Download);
    if (dl.error) return failStep(tmpPath, "pck", "pack update failed", *dl.error);
    received = SaturatingAdd(received, dl.value);
    report(Progress{stage::kInstalling, "pck", received, std::max(total, received), 0, 99, ""});
    if (auto r = RenameDurably(tmpPath, pack.Path); !r) {
      return failStep(tmpPath, "pck", "atomic install pck", r.error());
    }
  }

  KnownDigests digests(inst.KnownDigestsPath());
  auto installed = installedPackDigest(pckPath, written, digests);
  if (!installed) return Fail(Error::Wrap("post-install verify pck", installed.error()));
  if (installed->SHA256 != art.PCKSHA256) {
    return Fail("post-install pck checksum mismatch: got " + installed->SHA256 + ", want " +
                art.PCKSHA256);
  }
  // The next check, snapshot and broadcast take this digest from the record.
  // The watch ends here: a writer held up by it goes ahead.
  if (written && written->Watch) digests.Remember(pckPath, installed->SHA256, *written->Watch);
  written.reset();
  // The new pack's piece hashes are kept for the next patch; those of the
  // pack it replaced describe nothing any more. (They name the pack they
  // describe, so a run that ends between the rename and here leaves hashes
  // the next patch does not use.)
  if (check.NeedsPCK) {
    if (newHashes.empty() || !atomicWriteFile(hashesPath, newHashes, 0644)) {
      (void)::unlink(hashesPath.c_str());
    }
  }

  InstallState state;
  state.Version = check.Manifest->Version;
  state.ProtocolVersion = check.Manifest->ProtocolVersion;
  state.Platform = check.Platform;
  state.PCKSHA256 = installed->SHA256;
  state.PCKSize = installed->Size;
  state.EngineSHA256 = art.EngineSHA256;
  state.EngineSize = art.EngineSize;
  if (art.EngineSHA256.empty() && check.LocalState) {
    state.EngineSHA256 = check.LocalState->EngineSHA256;
    state.EngineSize = check.LocalState->EngineSize;
  }
  state.Executable = recordedExecutable(check, installedExecutable);
  state.InstalledAt = nowWholeSeconds();
  if (auto r = inst.SaveInstallState(state); !r) {
    return Fail(Error::Wrap("write " + std::string(file_name::kInstallState), r.error()));
  }
  // The state now records the engine on disk.
  if (::unlink(engineMarker.c_str()) == 0) (void)SyncDirectory(installDir);

  const std::string enginePath = inst.ResolveEnginePath(art.Executable, &state);
  auto updated = std::make_shared<CheckResult>(check);
  updated->LocalState = state;
  updated->LocalPCKSHA256 = installed->SHA256;
  updated->LocalPCKSize = installed->Size;
  updated->LocalEngineSHA256 = state.EngineSHA256;
  updated->ExecutableExists = !enginePath.empty() && fileExists(enginePath);
  updated->NeedsPCK = false;
  updated->NeedsEngine = false;
  updated->UpdateAvailable = false;
  updated->UpToDate = true;
  updated->TotalDownloadBytes = 0;
  updated->DownloadBytesEstimate = 0;
  updated->DownloadBytesEstimateUpperBound = false;
  updated->CheckedAt = std::chrono::system_clock::now();
  if (services.RecordCheck) services.RecordCheck(std::move(updated));

  report(Progress{stage::kReady, "", received, std::max(received, total), 0, 100, ""});
  return state;
}

}  // namespace dh
