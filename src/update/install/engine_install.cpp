#include "update/install/engine_install.h"

// Engine installation: an archive is unpacked into the install directory, a
// single executable is moved to its name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/paths.h"
#include "base/saturating.h"
#include "base/text.h"
#include "platform/confined_tree.h"
#include "platform/files.h"
#include "update/install/engine_links.h"
#include "update/install/install_links.h"
#include "update/install/zip_entries.h"
#include "update/install/zip_extract.h"
#include "update/installation/file_names.h"

namespace dh {

namespace {

std::string cutQueryAndFragment(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// Whether the artifact is installed by unpacking it.
bool isEngineArchive(const std::string& downloadedPath, const std::string& engineURL) {
  return ToLowerASCII(cutQueryAndFragment(engineURL)).ends_with(".zip") ||
         hasZipMagic(downloadedPath);
}

Result<std::string> installArchive(const std::string& downloadedPath, const std::string& installDir,
                                   const std::string& executable) {
  if (auto r = extractZipSafe(downloadedPath, installDir,
                              JoinPath(installDir, file_name::kEngineIncomplete));
      !r) {
    return Fail(r.error());
  }
  (void)::unlink(downloadedPath.c_str());
  if (!executable.empty()) {
    auto abs = AbsPath(installDir);
    if (abs) {
      auto tree = ConfinedTree::Open(*abs, false);
      if (tree) MakeExecutableBelowRoot(*tree, executable);
    }
  }
  return executable;
}

// Moves the downloaded single executable to elems (below the tree's root,
// shown as target). Nothing of this install is there yet: whatever is in the
// way was left by an earlier one (an engine of another layout) and gives way,
// except a link of the player's.
Result<void> placeSingleExecutable(ConfinedTree& tree, const EngineLinks& links,
                                   const std::string& downloadedPath,
                                   const std::vector<std::string>& elems, const std::string& name,
                                   const std::string& target, const Error& unsafe) {
  bool hitLink = false;
  std::optional<std::string> playersLink;
  auto dir = tree.Walk(elems, elems.size() - 1, true, &hitLink, [&](size_t k, int dirFd) {
    if (GivesWayToInstall(tree, links, dirFd, elems, k, false)) return true;
    playersLink = tree.FullPath(elems, k + 1);
    return false;
  });
  if (!dir && hitLink && playersLink) {
    return Fail(PlayersLinkInTheWay("engine executable", name, *playersLink));
  }
  if (!dir) return Fail(hitLink ? unsafe : dir.error());
  if (!GivesWayToInstall(tree, links, *dir, elems, elems.size() - 1, true)) {
    return Fail(PlayersLinkInTheWay("engine executable", name, target));
  }
  if (auto r = ClearDirectoryInTheWay(tree, links, *dir, elems, "engine executable", name, target);
      !r) {
    return r;
  }
  if (::chmod(downloadedPath.c_str(), 0755) != 0) {
    return Fail(Error::FromErrno("chmod " + downloadedPath, errno));
  }
  if (::renameat(AT_FDCWD, downloadedPath.c_str(), *dir, elems.back().c_str()) != 0) {
    return Fail(Error::FromErrno("rename " + downloadedPath + " " + target, errno));
  }
  return SyncDirectoryFd(*dir, DirName(target));
}

Result<std::string> installSingleExecutable(const std::string& downloadedPath,
                                            const std::string& engineURL,
                                            const std::string& installDir,
                                            const std::string& executable) {
  // The manifest is trusted only as far as its digest goes: the name must stay
  // inside the install directory, must not pass a link there and must not
  // take one of the launcher's own names.
  auto abs = AbsPath(installDir);
  if (!abs) return Fail(abs.error());
  const std::string root = *abs;
  const std::string name = SingleEngineName(executable, engineURL);
  const Error unsafe("unsafe engine executable path: " + Quote(name));
  if (name.empty() || name.find('\0') != std::string::npos) return Fail(unsafe);
  // An absolute executable is launched at that path, so it is installed there,
  // which is only allowed below the install directory.
  const std::string target = name.front() == '/' ? CleanPath(name) : JoinPath(root, name);
  std::vector<std::string> elems;
  if (!ElementsBelowRoot(root, target, &elems) || elems.empty() ||
      IsLauncherFileName(elems.front())) {
    return Fail(unsafe);
  }
  auto opened = ConfinedTree::Open(root, true);
  if (!opened) return Fail(opened.error());
  // Links earlier releases left are checked here too: an engine that was an
  // archive before may have left some that now lead outside.
  EngineLinks links = EngineLinks::Load(*opened);
  auto placed = placeSingleExecutable(*opened, links, downloadedPath, elems, name, target, unsafe);
  std::vector<std::vector<std::string>> removed;
  auto swept = links.Sweep(*opened, &removed);
  if (!placed) return Fail(placed.error());
  if (!swept) return Fail(swept.error());
  return name;
}

}  // namespace

int64_t EngineInstallBytes(const std::string& downloadedPath, const std::string& engineURL,
                           const std::string& installDir) {
  if (!isEngineArchive(downloadedPath, engineURL)) return 0;
  auto archive = ZipArchive::Open(downloadedPath);
  if (!archive) return 0;
  int64_t now = 0;
  int64_t most = 0;
  const int64_t count = archive->EntryCount();
  for (int64_t i = 0; i < count; ++i) {
    auto entry = archive->Declared(static_cast<uint64_t>(i));
    if (!entry) continue;
    const int64_t size = entry->Size > static_cast<uint64_t>(INT64_MAX)
                             ? INT64_MAX
                             : static_cast<int64_t>(entry->Size);
    now = SaturatingAdd(now, size);
    most = std::max(most, now);
    // The file it replaces, with no other name, is freed once the entry is in place.
    struct stat old;
    const std::string target = JoinPath(installDir, entry->Name);
    if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && old.st_nlink == 1) {
      now = SaturatingAdd(now, -static_cast<int64_t>(old.st_size));
    }
  }
  return most;
}

Result<std::string> installEngineArtifact(const std::string& downloadedPath,
                                          const std::string& engineURL,
                                          const std::string& installDir,
                                          const std::string& executable) {
  if (isEngineArchive(downloadedPath, engineURL)) {
    return installArchive(downloadedPath, installDir, executable);
  }
  return installSingleExecutable(downloadedPath, engineURL, installDir, executable);
}

std::string SingleEngineName(const std::string& executable, const std::string& engineURL) {
  if (!executable.empty()) return executable;
  // The last path element; trailing slashes do not make an empty one.
  std::string_view path = std::string_view(engineURL).substr(0, engineURL.find_first_of("?#"));
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace dh
