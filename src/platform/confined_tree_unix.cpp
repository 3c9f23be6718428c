#include "platform/confined_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/c_handle.h"
#include "base/paths.h"

namespace dh {

namespace {

// Bound on link expansions in one resolution, as the kernel's own loop limit.
constexpr int kMaxLinkExpansions = 40;

int openDirNoFollow(int parent, const char* name) {
  for (;;) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

using DirPtr = CHandle<DIR, ::closedir>;

// The names in an open directory, without "." and "..".
std::vector<std::string> namesIn(DIR* dir) {
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  return names;
}

}  // namespace

Result<ConfinedTree> ConfinedTree::Open(const std::string& root, bool create) {
  if (auto r = RefuseNul(root, "path"); !r) return Fail(r.error());
  ConfinedTree t;
  t.root_ = root;
  t.rootElems_ = SplitPathElements(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (auto r = MkdirAll(root, 0755); !r) return Fail(r.error());
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return Fail(Error::FromErrno("open " + root, errno));
  t.rootFd_.reset(fd);
  return t;
}

std::string ConfinedTree::FullPath(const std::vector<std::string>& elems, size_t n) const {
  std::string rel = JoinPathElements(elems, n);
  if (rel.empty()) return root_;
  if (root_ == "/") return "/" + rel;
  return root_ + "/" + rel;
}

Result<void> ConfinedTree::RemoveTreeAt(int dirFd, const std::string& name,
                                        std::string_view pathForErrors) {
  const std::string shown(pathForErrors);
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  if (errno != EISDIR && errno != EPERM && errno != ENOTEMPTY) {
    return Fail(Error::FromErrno("remove " + shown, errno));
  }
  // A real directory (O_NOFOLLOW: a link was removed above): empty it first.
  int fd = openDirNoFollow(dirFd, name.c_str());
  if (fd < 0) return Fail(Error::FromErrno("open " + shown, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("open " + shown, err));
  }
  DirPtr closer(dir);
  for (const auto& child : namesIn(dir)) {
    if (auto r = RemoveTreeAt(::dirfd(dir), child, shown + "/" + child); !r) return r;
  }
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("remove " + shown, errno));
  }
  return Ok();
}

Result<int> ConfinedTree::Walk(const std::vector<std::string>& elems, size_t n, bool create,
                               bool* hitLink,
                               const std::function<bool(size_t index, int dirFd)>& mayReplace) {
  *hitLink = false;
  // Keep the common prefix of the previous walk.
  size_t keep = 0;
  while (keep < chain_.size() && keep < n && chain_[keep].first == elems[keep]) ++keep;
  chain_.resize(keep);

  for (size_t i = keep; i < n; ++i) {
    int parent = i == 0 ? rootFd_.get() : chain_[i - 1].second.get();
    const char* name = elems[i].c_str();
    int fd = openDirNoFollow(parent, name);
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR) && create && mayReplace) {
      // Something other than a directory is in the way; the caller may let
      // it go. Only a link or a non-directory gets here, so one unlink
      // removes it (a link itself, not what it points to).
      const int err = errno;
      struct stat st;
      if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
          mayReplace(i, parent)) {
        if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) {
          int unlinkErr = errno;
          chain_.resize(i);
          return Fail(Error::FromErrno("remove " + FullPath(elems, i + 1), unlinkErr));
        }
        errno = ENOENT;
      } else {
        errno = err;
      }
    }
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(parent, name, 0755) != 0 && errno != EEXIST) {
        int err = errno;
        chain_.resize(i);
        return Fail(Error::FromErrno("mkdir " + FullPath(elems, i + 1), err));
      }
      fd = openDirNoFollow(parent, name);
    }
    if (fd < 0) {
      int err = errno;
      chain_.resize(i);
      // O_NOFOLLOW reports a link as ELOOP, or with O_DIRECTORY on some systems
      // as ENOTDIR; look at the element itself to tell.
      struct stat st;
      if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
          *hitLink = true;
          return Fail(Error::FromErrno("open " + FullPath(elems, i + 1), ELOOP));
        }
        if (!S_ISDIR(st.st_mode)) err = ENOTDIR;
      }
      return Fail(Error::FromErrno((create ? "mkdir " : "open ") + FullPath(elems, i + 1), err));
    }
    chain_.emplace_back(elems[i], UniqueFd(fd));
  }
  return n == 0 ? rootFd_.get() : chain_[n - 1].second.get();
}

bool ConfinedTree::Resolve(const std::vector<std::string>& fromDir, std::string_view text,
                           Resolution* out, const StopAtLink& stopAt) const {
  Resolution pos;
  pos.Elems = fromDir;
  pos.Type = NodeType::kDirectory;
  int budget = kMaxLinkExpansions;
  if (!resolveStep(pos, text, budget, stopAt)) return false;
  *out = std::move(pos);
  return true;
}

bool ConfinedTree::resolveStep(Resolution& pos, std::string_view text, int& budget,
                               const StopAtLink& stopAt) const {
  if (text.find('\0') != std::string_view::npos) return false;
  std::vector<std::string> elems = SplitPathElements(text);
  size_t start = 0;
  if (!text.empty() && text.front() == '/') {
    // Absolute: the root must appear literally, then the rest is below it.
    if (elems.size() < rootElems_.size()) return false;
    for (size_t i = 0; i < rootElems_.size(); ++i) {
      if (elems[i] != rootElems_[i]) return false;
    }
    start = rootElems_.size();
    pos.Elems.clear();
    pos.Type = NodeType::kDirectory;
  }
  // Once a link has been passed, what it points to may change later (the link
  // can be replaced), so a ".." after it could then step anywhere.
  bool passedLink = false;
  for (size_t i = start; i < elems.size(); ++i) {
    const std::string& e = elems[i];
    if (e == "..") {
      if (passedLink || pos.Type != NodeType::kDirectory || pos.Elems.empty()) return false;
      pos.Elems.pop_back();
      continue;
    }
    if (pos.Type != NodeType::kDirectory) {
      // Below something missing or a file: nothing to look at.
      pos.Elems.push_back(e);
      pos.Type = NodeType::kMissing;
      continue;
    }
    pos.Elems.push_back(e);
    // pos.Elems holds real directories only, so this lookup passes no link.
    std::string rel = JoinPathElements(pos.Elems, pos.Elems.size());
    struct stat st;
    if (::fstatat(rootFd_.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      pos.Type = NodeType::kMissing;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (--budget < 0) return false;
      char buf[kMaxLinkText];
      ssize_t n = ::readlinkat(rootFd_.get(), rel.c_str(), buf, sizeof buf);
      if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return false;
      passedLink = true;
      if (stopAt && stopAt(rel, std::string_view(buf, static_cast<size_t>(n)))) {
        pos.Type = NodeType::kOther;
        continue;
      }
      pos.Elems.pop_back();  // the link's own directory
      if (!resolveStep(pos, std::string_view(buf, static_cast<size_t>(n)), budget, stopAt)) {
        return false;
      }
      continue;
    }
    pos.Type = S_ISDIR(st.st_mode)   ? NodeType::kDirectory
               : S_ISREG(st.st_mode) ? NodeType::kRegular
                                     : NodeType::kOther;
  }
  return true;
}

}  // namespace dh
