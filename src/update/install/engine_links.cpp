#include "update/install/engine_links.h"

// The record of the links the launcher's engine installs made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/paths.h"
#include "platform/confined_tree.h"
#include "platform/files.h"
#include "update/installation/file_names.h"

namespace dh {

namespace {

const std::string kName(file_name::kEngineLinks);
const std::string kTempName = kName + std::string(file_name::kTempSuffix);

std::string recordOf(const std::string& rel, const std::string& text) {
  std::string r = rel;
  r.push_back('\0');
  r += text;
  r.push_back('\0');
  return r;
}

// The text of the link `name` in dirFd; nothing when it is no link.
std::optional<std::string> linkText(int dirFd, const std::string& name) {
  char buf[kMaxLinkText];
  ssize_t n = ::readlinkat(dirFd, name.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

Error recordError(const Error& cause) { return Error::Wrap("record engine links", cause); }

}  // namespace

EngineLinks EngineLinks::Load(const ConfinedTree& tree) {
  EngineLinks links;
  int fd = ::openat(tree.RootFd(), kName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return links;
  UniqueFd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxEngineLinksBytes) {
    return links;
  }
  std::string data;
  char buf[64 * 1024];
  while (data.size() <= kMaxEngineLinksBytes) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.size() > kMaxEngineLinksBytes) return links;
  links.fileBytes_ = data.size();
  for (size_t start = 0; start < data.size();) {
    size_t mid = data.find('\0', start);
    if (mid == std::string::npos) break;
    size_t end = data.find('\0', mid + 1);
    if (end == std::string::npos) break;  // a record cut short by a kill
    std::string rel = data.substr(start, mid - start);
    std::string text = data.substr(mid + 1, end - mid - 1);
    start = end + 1;
    const auto elems = SplitPathElements(rel);
    if (elems.empty() || JoinPathElements(elems, elems.size()) != rel ||
        std::find(elems.begin(), elems.end(), "..") != elems.end()) {
      continue;
    }
    if (links.links_.size() >= kMaxEngineLinks && links.links_.count(rel) == 0) continue;
    links.links_[rel] = std::move(text);
  }
  return links;
}

bool EngineLinks::IsOwn(int dirFd, const std::string& name, const std::string& rel) const {
  auto text = linkText(dirFd, name);
  return text && IsOwn(rel, *text);
}

bool EngineLinks::IsOwn(const std::string& rel, std::string_view text) const {
  auto it = links_.find(rel);
  return it != links_.end() && it->second == text;
}

ConfinedTree::StopAtLink EngineLinks::StopAtPlayersLinks() const {
  return [this](const std::string& rel, std::string_view text) { return !IsOwn(rel, text); };
}

namespace {

// Writes `data` as the whole record, through its temporary sibling, made
// afresh in the root, flushed and renamed into place.
Result<void> writeRecord(int rootFd, const std::string& rootPath, const std::string& data) {
  const std::string tmpPath = JoinPath(rootPath, kTempName);
  auto created = CreateFreshFileAt(rootFd, kTempName, 0644, tmpPath);
  if (!created) return Fail(created.error());
  UniqueFd out = std::move(*created);
  Result<void> r = WriteAll(out.get(), data.data(), data.size(), tmpPath);
  if (r) r = SyncFileDescriptor(out.get(), tmpPath);
  auto closed = out.close(tmpPath);
  if (r && !closed) r = closed;
  if (r && ::renameat(rootFd, kTempName.c_str(), rootFd, kName.c_str()) != 0) {
    r = Fail(Error::FromErrno("rename " + tmpPath + " " + JoinPath(rootPath, kName), errno));
  }
  if (!r) {
    (void)::unlinkat(rootFd, kTempName.c_str(), 0);
    return r;
  }
  return SyncDirectoryFd(rootFd, rootPath);
}

}  // namespace

Result<void> EngineLinks::Add(const ConfinedTree& tree, const std::string& rel,
                              const std::string& text) {
  // Every link in links_ is in the file already.
  if (auto it = links_.find(rel); it != links_.end() && it->second == text) return Ok();
  if (links_.count(rel) == 0 && links_.size() >= kMaxEngineLinks) {
    return Fail(recordError(
        Error("more than " + std::to_string(kMaxEngineLinks) + " links in the engine")));
  }
  const std::string record = recordOf(rel, text);
  if (!appendFd_.valid() || fileBytes_ + record.size() > kMaxEngineLinksBytes) {
    // A fresh file holding what is recorded, with the stale records left out;
    // whatever else stood at the name (a link, a second name, a directory)
    // gives way to it.
    appendFd_.reset();
    std::string all;
    for (const auto& [r, t] : links_) all += recordOf(r, t);
    if (all.size() + record.size() > kMaxEngineLinksBytes) {
      return Fail(recordError(Error("more than " + std::to_string(kMaxEngineLinksBytes) +
                                    " bytes of links in the engine")));
    }
    struct stat st;
    if (::fstatat(tree.RootFd(), kName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      if (auto r = ConfinedTree::RemoveTreeAt(tree.RootFd(), kName, JoinPath(tree.Root(), kName));
          !r) {
        return Fail(recordError(r.error()));
      }
    }
    if (auto r = writeRecord(tree.RootFd(), tree.Root(), all); !r)
      return Fail(recordError(r.error()));
    fileBytes_ = all.size();
    int fd = ::openat(tree.RootFd(), kName.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      return Fail(recordError(Error::FromErrno("open " + JoinPath(tree.Root(), kName), errno)));
    }
    appendFd_.reset(fd);
  }
  if (auto r =
          WriteAll(appendFd_.get(), record.data(), record.size(), JoinPath(tree.Root(), kName));
      !r) {
    appendFd_.reset();
    return Fail(recordError(r.error()));
  }
  fileBytes_ += record.size();
  links_[rel] = text;
  return Ok();
}

Result<void> EngineLinks::Sweep(ConfinedTree& tree,
                                std::vector<std::vector<std::string>>* removed) {
  std::optional<Error> firstError;
  for (auto it = links_.begin(); it != links_.end();) {
    const std::vector<std::string> elems = SplitPathElements(it->first);
    const std::vector<std::string> parent(elems.begin(), elems.end() - 1);
    bool hitLink = false;
    // Never through a link: a recorded link whose directory is now reached
    // through one is no longer where it was made.
    auto dir = tree.Walk(elems, elems.size() - 1, false, &hitLink);
    auto text = dir ? linkText(*dir, elems.back()) : std::nullopt;
    if (!text || *text != it->second) {
      it = links_.erase(it);
      continue;
    }
    ConfinedTree::Resolution res;
    if (tree.Resolve(parent, *text, &res, StopAtPlayersLinks())) {
      ++it;
      continue;
    }
    if (::unlinkat(*dir, elems.back().c_str(), 0) != 0 && errno != ENOENT) {
      if (!firstError) {
        firstError = Error::FromErrno("remove " + tree.FullPath(elems, elems.size()), errno);
      }
      ++it;
      continue;
    }
    (void)SyncDirectoryFd(*dir, tree.FullPath(parent, parent.size()));
    removed->push_back(elems);
    it = links_.erase(it);
  }

  std::string all;
  for (const auto& [r, t] : links_) all += recordOf(r, t);
  if (all.size() != fileBytes_) {
    appendFd_.reset();
    if (all.empty()) {
      if (::unlinkat(tree.RootFd(), kName.c_str(), 0) == 0 || errno == ENOENT) {
        fileBytes_ = 0;
      } else if (!firstError) {
        firstError = recordError(Error::FromErrno("remove " + JoinPath(tree.Root(), kName), errno));
      }
    } else if (auto r = writeRecord(tree.RootFd(), tree.Root(), all); r) {
      fileBytes_ = all.size();
    } else if (!firstError) {
      firstError = recordError(r.error());
    }
  }
  if (firstError) return Fail(std::move(*firstError));
  return Ok();
}

}  // namespace dh
