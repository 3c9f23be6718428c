#include "update/engine_install.h"

// Engine installation: an archive is unpacked into the install directory, a
// single executable is moved to its name.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/c_handle.h"
#include "base/paths.h"
#include "base/saturating.h"
#include "base/text.h"
#include "platform/confined_tree.h"
#include "platform/files.h"
#include "update/engine_links.h"
#include "update/file_names.h"

namespace dh {

namespace {

constexpr size_t kCopyChunk = 256 * 1024;
// A leftover journal is read up to this size; a larger one was not ours.
constexpr size_t kMaxJournalBytes = 64u << 20;

// A read-only archive is discarded: there is nothing to write back.
using ZipPtr = CHandle<zip_t, zip_discard>;
using ZipFilePtr = CHandle<zip_file_t, zip_fclose>;

enum class EntryKind { kDirectory, kSymlink, kRegular };

struct EntryMode {
  EntryKind kind = EntryKind::kRegular;
  unsigned perm = 0;  // low nine permission bits
};

// The kind and permissions an archive records for an entry: Unix mode bits for
// archives made on Unix or macOS, MS-DOS attributes for FAT, VFAT and NTFS, and
// nothing for other origins. A name ending in "/" is always a directory.
EntryMode entryMode(zip_t* za, zip_uint64_t index, std::string_view name) {
  EntryMode m;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0) {
    switch (opsys) {
      case ZIP_OPSYS_UNIX:
      case ZIP_OPSYS_OS_X: {
        unsigned mode = attr >> 16;
        m.perm = mode & 0777;
        if (S_ISDIR(mode)) m.kind = EntryKind::kDirectory;
        if (S_ISLNK(mode)) m.kind = EntryKind::kSymlink;
        break;
      }
      case ZIP_OPSYS_DOS:
      case ZIP_OPSYS_VFAT:
      case ZIP_OPSYS_WINDOWS_NTFS:
        m.perm = (attr & 0x01) ? 0444 : 0666;
        if (attr & 0x10) m.kind = EntryKind::kDirectory;
        break;
      default:
        break;
    }
  }
  if (!name.empty() && name.back() == '/') m.kind = EntryKind::kDirectory;
  return m;
}

Error zipError(std::string_view what, zip_error_t* ze) {
  return Error(std::string(what) + ": " + zip_error_strerror(ze));
}

Error unsafeEntry(std::string_view name) { return Error("unsafe zip entry path: " + Quote(name)); }

// The part of a cleaned absolute path below the root, as elements; false when
// the path is neither the root nor below it.
bool belowRoot(const std::string& root, const std::string& path, std::vector<std::string>* out) {
  if (path == root) {
    out->clear();
    return true;
  }
  const std::string prefix = root == "/" ? root : root + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  *out = SplitPathElements(std::string_view(path).substr(prefix.size()));
  return true;
}

// Whether the link, file or other non-directory `name` in dirFd, at elems[0, k]
// below the tree's root and in the way of an install, may be removed to make
// room. A link may go when an engine install made it (links), or, at the
// install's own place (atItsPlace), when it leads nowhere outside the root,
// as every link earlier builds left there did; any other link is the
// player's and stays. Anything else an earlier install left gives way.
bool givesWay(const ConfinedTree& tree, const EngineLinks& links, int dirFd,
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

// The failure of an install that a player's link stands in the way of.
Error playersLinkInTheWay(std::string_view what, std::string_view name, const std::string& link) {
  return Error(std::string(what) + " " + Quote(name) +
               ": a link the launcher did not make is in the way: " + link + " (left in place)");
}

std::string cutQueryAndFragment(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The entry's uncompressed size as the archive declares it.
Result<zip_uint64_t> declaredSize(zip_t* za, zip_uint64_t index, const std::string& shown) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) {
    return Fail(zipError("stat " + shown, zip_get_error(za)));
  }
  if ((st.valid & ZIP_STAT_SIZE) == 0) {
    return Fail("stat " + shown + ": the archive declares no size");
  }
  return st.size;
}

Error sizeMismatch(const std::string& shown, zip_uint64_t declared, std::string_view holds) {
  return Error("read " + shown + ": size mismatch: the archive declares " +
               std::to_string(declared) + " bytes, the entry holds " + std::string(holds));
}

// Copies the open entry into a new temporary file in dirFd and renames it over
// `name`. The rename replaces a link at that name, never what it points to.
// The content must be exactly `declared` bytes long: a CRC-32 alone does not
// bind the size, and a wrong size could hide an entry far larger than
// announced.
Result<void> writeRegular(zip_file_t* zf, int dirFd, const std::string& name,
                          const std::string& targetPath, unsigned perm, zip_uint64_t declared,
                          char* buf) {
  const std::string tmpName = name + std::string(file_name::kExtractSuffix);
  const std::string tmpPath = targetPath + std::string(file_name::kExtractSuffix);
  // A stale temporary file from an interrupted run is replaced by a fresh one,
  // so the new file gets exactly this entry's permissions and no link or second
  // name planted at the temporary name is written through.
  auto created = CreateFreshFileAt(dirFd, tmpName, perm, tmpPath);
  if (!created) return Fail(created.error());
  UniqueFd out = std::move(*created);

  Result<void> copied = Ok();
  zip_uint64_t written = 0;
  for (;;) {
    // libzip checks the entry's CRC-32 when the read reaches the end.
    zip_int64_t n = zip_fread(zf, buf, kCopyChunk);
    if (n < 0) {
      copied = Fail(zipError("read " + targetPath, zip_file_get_error(zf)));
      break;
    }
    if (n == 0) {
      if (written != declared) {
        copied = Fail(sizeMismatch(targetPath, declared, std::to_string(written)));
      }
      break;
    }
    if (static_cast<zip_uint64_t>(n) > declared - written) {
      copied = Fail(sizeMismatch(targetPath, declared, "more"));
      break;
    }
    written += static_cast<zip_uint64_t>(n);
    copied = WriteAll(out.get(), buf, static_cast<size_t>(n), tmpPath);
    if (!copied) break;
  }
  auto closed = out.close(tmpPath);
  if (!copied || !closed) {
    ::unlinkat(dirFd, tmpName.c_str(), 0);
    return !copied ? copied : closed;
  }
  if (::renameat(dirFd, tmpName.c_str(), dirFd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirFd, tmpName.c_str(), 0);
    return Fail(Error::FromErrno("rename " + tmpPath + " " + targetPath, err));
  }
  return Ok();
}

// The link text of a link entry, of which at most kMaxLinkText bytes are
// read; a text that ends before that must have the declared size.
Result<std::string> readLinkText(zip_t* za, zip_uint64_t index, const std::string& name) {
  auto declared = declaredSize(za, index, name);
  if (!declared) return Fail(declared.error());
  ZipFilePtr zf(zip_fopen_index(za, index, 0));
  if (!zf) return Fail(zipError("open " + name, zip_get_error(za)));
  std::string text(kMaxLinkText, '\0');
  size_t got = 0;
  bool ended = false;
  while (got < kMaxLinkText) {
    zip_int64_t n = zip_fread(zf.get(), text.data() + got, kMaxLinkText - got);
    if (n < 0) return Fail(zipError("read " + name, zip_file_get_error(zf.get())));
    if (n == 0) {
      ended = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got > *declared) return Fail(sizeMismatch(name, *declared, "more"));
  if (ended && got != *declared) return Fail(sizeMismatch(name, *declared, std::to_string(got)));
  text.resize(got);
  return text;
}

// Sets rwxr-xr-x on the regular file `executable` names below the tree's root,
// following only links that engine installs made and that stay inside the
// root. Failures are ignored.
void chmodConfined(const ConfinedTree& tree, const std::string& executable) {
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

// Records, in the file an engine install keeps while it runs
// (file_name::kEngineIncomplete), each directory in which the extraction makes
// a temporary file, before it makes the first one there. A run killed in
// between leaves the journal behind with the marker, and the next update
// removes what it names (RemoveEngineInstallLeftovers), even when the next
// release has no entry at those places. Records are relative paths below the
// root, each ended by a NUL byte (a ZIP name has none). Bookkeeping only:
// when the file is missing or cannot be written, nothing is recorded.
class LeftoverJournal {
 public:
  explicit LeftoverJournal(std::string path) : path_(std::move(path)) {}

  void noteDirectory(const std::vector<std::string>& dir) {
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

 private:
  std::string path_;
  bool opened_ = false;
  UniqueFd fd_;
  std::set<std::string> noted_;
};

// One extraction of an archive below a root.
class Extraction {
 public:
  Extraction(zip_t* za, std::string archivePath, std::string root, std::string journal)
      : za_(za),
        archivePath_(std::move(archivePath)),
        root_(std::move(root)),
        journal_(std::move(journal)) {}

  // Every way out of an extraction passes here with the entries' result: once
  // anything was written, each link engine installs made (this archive's, and
  // those earlier releases left, whose paths this one may have changed) is
  // checked, and one that could lead outside is removed, before even an error
  // is returned. Links the player made are not looked at.
  Result<void> run() {
    Result<void> entries = extractEntries();
    if (!tree_) return entries;
    std::vector<std::vector<std::string>> removed;
    Result<void> swept = links_.Sweep(*tree_, &removed);
    if (!entries) return entries;
    // A link of this archive that had to go is the archive's fault (a later
    // entry changed what it resolves through); the first one, in archive
    // order, as it stood at the end, is reported.
    const std::set<std::vector<std::string>> gone(removed.begin(), removed.end());
    std::map<std::vector<std::string>, std::string> last;
    for (const auto& [elems, text] : made_) last[elems] = text;
    for (const auto& [elems, text] : made_) {
      if (gone.count(elems) != 0 && last[elems] == text) {
        return Fail("unsafe zip symlink target: " + Quote(JoinPathElements(elems, elems.size())) +
                    " -> " + Quote(text));
      }
    }
    if (!swept) return swept;
    // The renames and links above become durable with their directories.
    for (const auto& d : changedDirs_) {
      bool hitLink = false;
      auto dir = tree_->Walk(d, d.size(), false, &hitLink);
      if (!dir) return Fail(dir.error());
      if (auto r = SyncDirectoryFd(*dir, tree_->FullPath(d, d.size())); !r) return r;
    }
    return Ok();
  }

 private:
  Result<void> openTree() {
    if (tree_) return Ok();
    auto opened = ConfinedTree::Open(root_, true);
    if (!opened) return Fail(opened.error());
    tree_.emplace(std::move(*opened));
    links_ = EngineLinks::Load(*tree_);
    return Ok();
  }

  void markTouched(const std::vector<std::string>& elems) {
    for (size_t k = 1; k <= elems.size(); ++k) touched_.insert(JoinPathElements(elems, k));
  }

  Result<void> extractEntries() {
    std::unique_ptr<char[]> buf(new char[kCopyChunk]);
    const zip_int64_t count = zip_get_num_entries(za_, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      if (auto r = extractEntry(static_cast<zip_uint64_t>(i), buf.get()); !r) return r;
    }
    return Ok();
  }

  Result<void> extractEntry(zip_uint64_t index, char* buf) {
    const char* rawName = zip_get_name(za_, index, 0);
    if (rawName == nullptr) return Fail(zipError("read " + archivePath_, zip_get_error(za_)));
    const std::string name = rawName;

    // Lexical containment first; the walk below then refuses links on the way,
    // so the lexical place is also the physical one.
    const std::string target = JoinPath(root_, name);
    std::vector<std::string> elems;
    if (!belowRoot(root_, target, &elems)) return Fail(unsafeEntry(name));
    if (!elems.empty() && IsLauncherFileName(elems.front())) return Fail(unsafeEntry(name));
    const EntryMode mode = entryMode(za_, index, name);
    bool hitLink = false;
    // What this archive made never gives way (a clash within one archive is
    // an error); what earlier installs left may, a link only when it is not
    // the player's. The player's link stays, and nothing is written through
    // it: the entry fails, or, as a directory entry at the link's own place,
    // is left as the player arranged it.
    std::optional<std::string> playersLink;
    auto leftByEarlierInstall = [&](size_t k, int dirFd) {
      if (touched_.count(JoinPathElements(elems, k + 1)) != 0) return false;
      if (givesWay(*tree_, links_, dirFd, elems, k, false)) return true;
      playersLink = tree_->FullPath(elems, k + 1);
      return false;
    };

    // A file or link cannot take the root's own place (its temporary file
    // would land beside the root).
    if (mode.kind != EntryKind::kDirectory && elems.empty()) return Fail(unsafeEntry(name));
    if (auto r = openTree(); !r) return r;

    auto walkFailure = [&](const Error& e) {
      if (!hitLink) return e;
      if (playersLink) return playersLinkInTheWay("zip entry", name, *playersLink);
      return unsafeEntry(name);
    };
    if (mode.kind == EntryKind::kDirectory) {
      auto dir = tree_->Walk(elems, elems.size(), true, &hitLink, leftByEarlierInstall);
      if (!dir && hitLink && playersLink && *playersLink == tree_->FullPath(elems, elems.size())) {
        return Ok();
      }
      if (!dir) return Fail(walkFailure(dir.error()));
      markTouched(elems);
      return Ok();
    }
    auto dir = tree_->Walk(elems, elems.size() - 1, true, &hitLink, leftByEarlierInstall);
    if (!dir) return Fail(walkFailure(dir.error()));
    const int dirFd = *dir;
    const std::string& leaf = elems.back();
    const std::vector<std::string> parent(elems.begin(), elems.end() - 1);
    // The entry's own place: a link there gives way as one on the way does,
    // or, when it leads nowhere outside, as one earlier builds made.
    if (touched_.count(JoinPathElements(elems, elems.size())) == 0 &&
        !givesWay(*tree_, links_, dirFd, elems, elems.size() - 1, true)) {
      return Fail(playersLinkInTheWay("zip entry", name, target));
    }

    // A directory an earlier install left at this name gives way, with
    // everything in it (links below it are removed, never followed), unless
    // it holds a link of the player's.
    struct stat st;
    if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        touched_.count(JoinPathElements(elems, elems.size())) == 0) {
      const std::string rel = JoinPathElements(elems, elems.size());
      if (auto found = playersLinkBelow(links_, dirFd, leaf, rel)) {
        return Fail(playersLinkInTheWay("zip entry", name, JoinPath(root_, *found)));
      }
      if (auto r = ConfinedTree::RemoveTreeAt(dirFd, leaf, target); !r) return r;
    }
    markTouched(elems);
    changedDirs_.insert(parent);

    if (mode.kind == EntryKind::kSymlink) {
      auto text = readLinkText(za_, index, target);
      if (!text) return Fail(text.error());
      const std::string resolved = (!text->empty() && text->front() == '/')
                                       ? CleanPath(*text)
                                       : JoinPath(DirName(target), *text);
      std::vector<std::string> ignored;
      ConfinedTree::Resolution res;
      if (!belowRoot(root_, resolved, &ignored) ||
          !tree_->Resolve(parent, *text, &res, links_.StopAtPlayersLinks())) {
        return Fail("unsafe zip symlink target: " + Quote(name) + " -> " + Quote(*text));
      }
      // Recorded first: a link in place is always one the next install checks.
      if (auto r = links_.Add(*tree_, JoinPathElements(elems, elems.size()), *text); !r) return r;
      // Removes a file, a link or an empty directory; never what a link points to.
      if (::unlinkat(dirFd, leaf.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
        (void)::unlinkat(dirFd, leaf.c_str(), AT_REMOVEDIR);
      }
      if (::symlinkat(text->c_str(), dirFd, leaf.c_str()) != 0) {
        return Fail(Error::FromErrno("symlink " + *text + " " + target, errno));
      }
      made_.emplace_back(elems, *text);
      return Ok();
    }

    auto declared = declaredSize(za_, index, target);
    if (!declared) return Fail(declared.error());
    ZipFilePtr zf(zip_fopen_index(za_, index, 0));
    if (!zf) return Fail(zipError("open " + target, zip_get_error(za_)));
    // A directory at the temporary name is as stale as a file there, unless
    // this archive made it.
    std::vector<std::string> tmpElems = elems;
    tmpElems.back() += std::string(file_name::kExtractSuffix);
    if (touched_.count(JoinPathElements(tmpElems, tmpElems.size())) == 0 &&
        ::fstatat(dirFd, tmpElems.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      if (auto r = ConfinedTree::RemoveTreeAt(dirFd, tmpElems.back(),
                                              target + std::string(file_name::kExtractSuffix));
          !r) {
        return r;
      }
    }
    journal_.noteDirectory(parent);
    return writeRegular(zf.get(), dirFd, leaf, target, mode.perm == 0 ? 0644 : mode.perm, *declared,
                        buf);
  }

  zip_t* za_;
  const std::string archivePath_;
  const std::string root_;
  LeftoverJournal journal_;
  // Opened (and created when missing) at the first entry that writes, so an
  // archive refused at its first entry leaves no trace.
  std::optional<ConfinedTree> tree_;
  // The links engine installs made, loaded with the tree.
  EngineLinks links_;
  // Paths (relative to the root) that this extraction created or entered.
  // Anything else that stands in an entry's way was left by an earlier
  // install and gives way to the entry; a clash between two entries of this
  // archive stays an error.
  std::set<std::string> touched_;
  // Links made by this extraction, in archive order, with their texts.
  std::vector<std::pair<std::vector<std::string>, std::string>> made_;
  // Directories whose entries changed, flushed at the end.
  std::set<std::vector<std::string>> changedDirs_;
};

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
    if (givesWay(tree, links, dirFd, elems, k, false)) return true;
    playersLink = tree.FullPath(elems, k + 1);
    return false;
  });
  if (!dir && hitLink && playersLink) {
    return Fail(playersLinkInTheWay("engine executable", name, *playersLink));
  }
  if (!dir) return Fail(hitLink ? unsafe : dir.error());
  if (!givesWay(tree, links, *dir, elems, elems.size() - 1, true)) {
    return Fail(playersLinkInTheWay("engine executable", name, target));
  }
  struct stat st;
  if (::fstatat(*dir, elems.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    const std::string rel = JoinPathElements(elems, elems.size());
    if (auto found = playersLinkBelow(links, *dir, elems.back(), rel)) {
      return Fail(playersLinkInTheWay("engine executable", name, JoinPath(tree.Root(), *found)));
    }
    if (auto r = ConfinedTree::RemoveTreeAt(*dir, elems.back(), target); !r) return r;
  }
  if (::chmod(downloadedPath.c_str(), 0755) != 0) {
    return Fail(Error::FromErrno("chmod " + downloadedPath, errno));
  }
  if (::renameat(AT_FDCWD, downloadedPath.c_str(), *dir, elems.back().c_str()) != 0) {
    return Fail(Error::FromErrno("rename " + downloadedPath + " " + target, errno));
  }
  return SyncDirectoryFd(*dir, DirName(target));
}

}  // namespace

bool hasZipMagic(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd f(fd);
  unsigned char b[4];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::read(f.get(), b + got, sizeof b - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return b[0] == 0x50 && b[1] == 0x4B && b[2] == 0x03 && b[3] == 0x04;
}

Result<void> extractZipSafe(const std::string& archivePath, const std::string& destDir,
                            const std::string& leftoverJournal) {
  int zerr = 0;
  ZipPtr za(zip_open(archivePath.c_str(), ZIP_RDONLY, &zerr));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    Error cause = zipError(archivePath, &ze);
    zip_error_fini(&ze);
    return Fail(Error::Wrap("open zip", std::move(cause)));
  }
  auto abs = AbsPath(destDir);
  if (!abs) return Fail(abs.error());
  return Extraction(za.get(), archivePath, *abs, leftoverJournal).run();
}

namespace {

// Whether the artifact is installed by unpacking it.
bool isEngineArchive(const std::string& downloadedPath, const std::string& engineURL) {
  return endsWith(ToLowerASCII(cutQueryAndFragment(engineURL)), ".zip") ||
         hasZipMagic(downloadedPath);
}

}  // namespace

int64_t EngineInstallBytes(const std::string& downloadedPath, const std::string& engineURL,
                           const std::string& installDir) {
  if (!isEngineArchive(downloadedPath, engineURL)) return 0;
  int zerr = 0;
  ZipPtr za(zip_open(downloadedPath.c_str(), ZIP_RDONLY, &zerr));
  if (!za) return 0;
  int64_t now = 0;
  int64_t most = 0;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
        (st.valid & ZIP_STAT_NAME) == 0) {
      continue;
    }
    const int64_t size =
        st.size > static_cast<zip_uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(st.size);
    now = SaturatingAdd(now, size);
    most = std::max(most, now);
    // The file it replaces, with no other name, is freed once the entry is in place.
    struct stat old;
    const std::string target = JoinPath(installDir, st.name);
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
        if (tree) chmodConfined(*tree, executable);
      }
    }
    return executable;
  }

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
  if (!belowRoot(root, target, &elems) || elems.empty() || IsLauncherFileName(elems.front())) {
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

std::string SingleEngineName(const std::string& executable, const std::string& engineURL) {
  if (!executable.empty()) return executable;
  // The last path element; trailing slashes do not make an empty one.
  std::string_view path = std::string_view(engineURL).substr(0, engineURL.find_first_of("?#"));
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void RemoveEngineInstallLeftovers(const std::string& installDir) {
  auto abs = AbsPath(installDir);
  if (!abs) return;
  auto tree = ConfinedTree::Open(*abs, false);
  if (!tree) return;
  // The marker is only read, never through a link.
  const std::string marker(file_name::kEngineIncomplete);
  int fd = ::openat(tree->RootFd(), marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  UniqueFd journal(fd);
  struct stat st;
  if (::fstat(journal.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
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
  for (const auto& rel : dirs) {
    std::vector<std::string> elems = SplitPathElements(rel);
    if (std::find(elems.begin(), elems.end(), "..") != elems.end()) continue;
    bool hitLink = false;
    // Never through a link: what stands there now may be another release's.
    auto dir = tree->Walk(elems, elems.size(), false, &hitLink);
    if (!dir) continue;
    int listFd = ::openat(*dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) continue;
    DIR* d = ::fdopendir(listFd);
    if (d == nullptr) {
      ::close(listFd);
      continue;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, &::closedir);
    std::vector<std::string> stale;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.size() > file_name::kExtractSuffix.size() && endsWith(n, file_name::kExtractSuffix)) {
        stale.emplace_back(n);
      }
    }
    for (const auto& n : stale) {
      struct stat est;
      if (::fstatat(*dir, n.c_str(), &est, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(est.st_mode)) {
        (void)::unlinkat(*dir, n.c_str(), 0);
      }
    }
  }
  std::vector<std::vector<std::string>> removed;
  (void)EngineLinks::Load(*tree).Sweep(*tree, &removed);
}

}  // namespace dh
