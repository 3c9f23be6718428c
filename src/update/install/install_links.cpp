#include "update/install/install_links.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "base/paths.h"
#include "base/text.h"

namespace dh {

namespace {

// The first link below the directory `name` in dirFd (at `rel` below the
// root) that no engine install made, as a path below the root; nothing when
// there is none. Never follows a link. A directory that cannot be read counts
// as holding one: its content is not known to be the launcher's.
std::optional<std::string> playersLinkBelow(const EngineLinks& links, int dirFd,
                                            const std::string& name, const std::string& rel) {
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return rel;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return rel;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, &::closedir);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const auto& n : names) {
    struct stat st;
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string childRel = rel + "/" + n;
    if (S_ISLNK(st.st_mode) && !links.IsOwn(::dirfd(d), n, childRel)) return childRel;
    if (S_ISDIR(st.st_mode)) {
      if (auto found = playersLinkBelow(links, ::dirfd(d), n, childRel)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

bool ElementsBelowRoot(const std::string& root, const std::string& path,
                       std::vector<std::string>* out) {
  if (path == root) {
    out->clear();
    return true;
  }
  const std::string prefix = root == "/" ? root : root + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  *out = SplitPathElements(std::string_view(path).substr(prefix.size()));
  return true;
}

bool GivesWayToInstall(const ConfinedTree& tree, const EngineLinks& links, int dirFd,
                       const std::vector<std::string>& elems, size_t k, bool atItsPlace) {
  const std::string& name = elems[k];
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (!S_ISLNK(st.st_mode)) return true;
  if (links.IsOwn(dirFd, name, JoinPathElements(elems, k + 1))) return true;
  if (!atItsPlace) return false;
  char buf[kMaxLinkText];
  ssize_t n = ::readlinkat(dirFd, name.c_str(), buf, sizeof buf);
  ConfinedTree::Resolution res;
  const std::vector<std::string> parent(elems.begin(), elems.begin() + static_cast<ptrdiff_t>(k));
  return n >= 0 && static_cast<size_t>(n) < sizeof buf &&
         tree.Resolve(parent, std::string_view(buf, static_cast<size_t>(n)), &res);
}

Error PlayersLinkInTheWay(std::string_view what, std::string_view name, const std::string& link) {
  return Error(std::string(what) + " " + Quote(name) +
               ": a link the launcher did not make is in the way: " + link + " (left in place)");
}

Result<void> ClearDirectoryInTheWay(const ConfinedTree& tree, const EngineLinks& links, int dirFd,
                                    const std::vector<std::string>& elems, std::string_view what,
                                    std::string_view name, const std::string& target) {
  const std::string& leaf = elems.back();
  struct stat st;
  if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return Ok();
  }
  const std::string rel = JoinPathElements(elems, elems.size());
  if (auto found = playersLinkBelow(links, dirFd, leaf, rel)) {
    return Fail(PlayersLinkInTheWay(what, name, JoinPath(tree.Root(), *found)));
  }
  return ConfinedTree::RemoveTreeAt(dirFd, leaf, target);
}

void MakeExecutableBelowRoot(const ConfinedTree& tree, const std::string& executable) {
  ConfinedTree::Resolution res;
  // An absolute path is the one launched: only when it lies below the root is
  // it ours to change.
  if (executable.find('\0') != std::string::npos) return;
  const EngineLinks links = EngineLinks::Load(tree);
  if (!tree.Resolve({}, executable, &res, links.StopAtPlayersLinks()) ||
      res.Type != ConfinedTree::NodeType::kRegular) {
    return;
  }
  std::string path;
  for (const auto& e : res.Elems) path += (path.empty() ? "" : "/") + e;
  // Every element of `path` was found to be a real directory or the file itself.
  (void)::fchmodat(tree.RootFd(), path.c_str(), 0755, 0);
}

}  // namespace dh
