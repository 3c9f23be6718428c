#include "update/install/engine_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "base/paths.h"
#include "platform/confined_tree.h"
#include "platform/files.h"
#include "update/install/engine_links.h"
#include "update/installation/file_names.h"

namespace dh {

namespace {

// A leftover journal is read up to this size; a larger one was not ours.
constexpr size_t kMaxJournalBytes = 64u << 20;

// The directories the journal in the tree's root names; nothing when there is
// no marker (or it is no regular file). The marker is only read, never
// through a link.
std::optional<std::set<std::string>> journalledDirectories(const ConfinedTree& tree) {
  const std::string marker(file_name::kEngineIncomplete);
  int fd = ::openat(tree.RootFd(), marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd journal(fd);
  struct stat st;
  if (::fstat(journal.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string records;
  char buf[64 * 1024];
  while (records.size() < kMaxJournalBytes) {
    ssize_t n = ::read(journal.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    records.append(buf, static_cast<size_t>(n));
  }

  std::set<std::string> dirs;
  for (size_t start = 0; start < records.size();) {
    size_t end = records.find('\0', start);
    if (end == std::string::npos) break;  // a record cut short by a kill
    dirs.insert(records.substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

// Removes every temporary file of an extraction (and nothing that is a
// directory) in the directory dirFd.
void removeTemporaryFilesIn(int dirFd) {
  int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    ::close(listFd);
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, &::closedir);
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() > file_name::kExtractSuffix.size() && n.ends_with(file_name::kExtractSuffix)) {
      stale.emplace_back(n);
    }
  }
  for (const auto& n : stale) {
    struct stat est;
    if (::fstatat(dirFd, n.c_str(), &est, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(est.st_mode)) {
      (void)::unlinkat(dirFd, n.c_str(), 0);
    }
  }
}

}  // namespace

void LeftoverJournal::NoteDirectory(const std::vector<std::string>& dir) {
  if (path_.empty()) return;
  std::string rel = JoinPathElements(dir, dir.size());
  if (!noted_.insert(rel).second) return;
  if (!opened_) {
    opened_ = true;
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      fd_.reset(fd);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  if (!fd_.valid()) return;
  rel.push_back('\0');
  (void)WriteAll(fd_.get(), rel.data(), rel.size(), path_);
}

void RemoveEngineInstallLeftovers(const std::string& installDir) {
  auto abs = AbsPath(installDir);
  if (!abs) return;
  auto tree = ConfinedTree::Open(*abs, false);
  if (!tree) return;
  const auto dirs = journalledDirectories(*tree);
  if (!dirs) return;
  for (const auto& rel : *dirs) {
    std::vector<std::string> elems = SplitPathElements(rel);
    if (std::find(elems.begin(), elems.end(), "..") != elems.end()) continue;
    bool hitLink = false;
    // Never through a link: what stands there now may be another release's.
    auto dir = tree->Walk(elems, elems.size(), false, &hitLink);
    if (!dir) continue;
    removeTemporaryFilesIn(*dir);
  }
  std::vector<std::vector<std::string>> removed;
  (void)EngineLinks::Load(*tree).Sweep(*tree, &removed);
}

}  // namespace dh
