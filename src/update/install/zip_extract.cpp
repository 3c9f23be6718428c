#include "update/install/zip_extract.h"

// The extraction of an archive into a confined tree: where each entry may go,
// what gives way to it, and the checks of the links once it is done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "platform/confined_tree.h"
#include "platform/files.h"
#include "update/install/engine_leftovers.h"
#include "update/install/engine_links.h"
#include "update/install/install_links.h"
#include "update/install/zip_entries.h"
#include "update/installation/file_names.h"

namespace dh {

namespace {

// One entry of the archive, and the place it goes to.
struct Entry {
  uint64_t index = 0;
  std::string name;                // as the archive writes it
  std::string target;              // the root joined with the name
  std::vector<std::string> elems;  // the target below the root
  EntryMode mode;
};

// What a walk towards an entry met: a link on the way, and, when the walk
// stopped at a link of the player's, that link's full path.
struct WalkTrace {
  bool hitLink = false;
  std::optional<std::string> playersLink;
};

Error unsafeLinkTarget(std::string_view name, std::string_view text) {
  return Error("unsafe zip symlink target: " + Quote(name) + " -> " + Quote(text));
}

// Copies the entry into a new temporary file in dirFd and renames it over
// `name`. The rename replaces a link at that name, never what it points to.
Result<void> writeRegular(ZipEntryReader& entry, int dirFd, const std::string& name,
                          const std::string& targetPath, unsigned perm, char* buf) {
  const std::string tmpName = name + std::string(file_name::kExtractSuffix);
  const std::string tmpPath = targetPath + std::string(file_name::kExtractSuffix);
  // A stale temporary file from an interrupted run is replaced by a fresh one,
  // so the new file gets exactly this entry's permissions and no link or second
  // name planted at the temporary name is written through.
  auto created = CreateFreshFileAt(dirFd, tmpName, perm, tmpPath);
  if (!created) return Fail(created.error());
  UniqueFd out = std::move(*created);

  Result<void> copied = entry.CopyTo(out.get(), tmpPath, buf);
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

// One extraction of an archive below a root.
class Extraction {
 public:
  Extraction(const ZipArchive& archive, std::string root, std::string journal)
      : archive_(archive), root_(std::move(root)), journal_(std::move(journal)) {}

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
    if (auto r = checkLinksMade(removed); !r) return r;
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
  // A link of this archive that had to go is the archive's fault (a later
  // entry changed what it resolves through); the first one, in archive
  // order, as it stood at the end, is reported.
  Result<void> checkLinksMade(const std::vector<std::vector<std::string>>& removed) const {
    const std::set<std::vector<std::string>> gone(removed.begin(), removed.end());
    std::map<std::vector<std::string>, std::string> last;
    for (const auto& [elems, text] : made_) last[elems] = text;
    for (const auto& [elems, text] : made_) {
      if (gone.count(elems) != 0 && last[elems] == text) {
        return Fail(unsafeLinkTarget(JoinPathElements(elems, elems.size()), text));
      }
    }
    return Ok();
  }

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
  bool wasTouched(const std::vector<std::string>& elems) const {
    return touched_.count(JoinPathElements(elems, elems.size())) != 0;
  }

  Result<void> extractEntries() {
    std::unique_ptr<char[]> buf(new char[kZipCopyChunk]);
    const int64_t count = archive_.EntryCount();
    for (int64_t i = 0; i < count; ++i) {
      if (auto r = extractEntry(static_cast<uint64_t>(i), buf.get()); !r) return r;
    }
    return Ok();
  }

  Result<void> extractEntry(uint64_t index, char* buf) {
    auto name = archive_.EntryName(index);
    if (!name) return Fail(name.error());
    Entry e;
    e.index = index;
    e.name = std::move(*name);
    // Lexical containment first; the walk below then refuses links on the way,
    // so the lexical place is also the physical one.
    e.target = JoinPath(root_, e.name);
    if (!ElementsBelowRoot(root_, e.target, &e.elems)) return Fail(UnsafeEntryPath(e.name));
    if (!e.elems.empty() && IsLauncherFileName(e.elems.front())) {
      return Fail(UnsafeEntryPath(e.name));
    }
    e.mode = archive_.Mode(index, e.name);
    // A file or link cannot take the root's own place (its temporary file
    // would land beside the root).
    if (e.mode.Kind != EntryKind::kDirectory && e.elems.empty()) {
      return Fail(UnsafeEntryPath(e.name));
    }
    if (auto r = openTree(); !r) return r;
    if (e.mode.Kind == EntryKind::kDirectory) return extractDirectory(e);
    return extractFileOrLink(e, buf);
  }

  // Walks to the directory elems[0, n) of the entry, making what is missing.
  // What this archive made never gives way (a clash within one archive is an
  // error); what earlier installs left may, a link only when it is not the
  // player's. The player's link stays, and nothing is written through it.
  Result<int> walkTo(const Entry& e, size_t n, WalkTrace& trace) {
    return tree_->Walk(e.elems, n, true, &trace.hitLink, [&](size_t k, int dirFd) {
      if (touched_.count(JoinPathElements(e.elems, k + 1)) != 0) return false;
      if (GivesWayToInstall(*tree_, links_, dirFd, e.elems, k, false)) return true;
      trace.playersLink = tree_->FullPath(e.elems, k + 1);
      return false;
    });
  }

  static Error walkFailure(const Entry& e, const WalkTrace& trace, const Error& error) {
    if (!trace.hitLink) return error;
    if (trace.playersLink) return PlayersLinkInTheWay("zip entry", e.name, *trace.playersLink);
    return UnsafeEntryPath(e.name);
  }

  // A directory entry at the place of a player's link is left as the player
  // arranged it.
  Result<void> extractDirectory(const Entry& e) {
    WalkTrace trace;
    auto dir = walkTo(e, e.elems.size(), trace);
    if (!dir && trace.hitLink && trace.playersLink &&
        *trace.playersLink == tree_->FullPath(e.elems, e.elems.size())) {
      return Ok();
    }
    if (!dir) return Fail(walkFailure(e, trace, dir.error()));
    markTouched(e.elems);
    return Ok();
  }

  Result<void> extractFileOrLink(const Entry& e, char* buf) {
    WalkTrace trace;
    auto dir = walkTo(e, e.elems.size() - 1, trace);
    if (!dir) return Fail(walkFailure(e, trace, dir.error()));
    const int dirFd = *dir;
    const std::vector<std::string> parent(e.elems.begin(), e.elems.end() - 1);
    if (!wasTouched(e.elems)) {
      // The entry's own place: a link there gives way as one on the way does,
      // or, when it leads nowhere outside, as one earlier builds made.
      if (!GivesWayToInstall(*tree_, links_, dirFd, e.elems, e.elems.size() - 1, true)) {
        return Fail(PlayersLinkInTheWay("zip entry", e.name, e.target));
      }
      // A directory an earlier install left at this name gives way, unless it
      // holds a link of the player's.
      if (auto r =
              ClearDirectoryInTheWay(*tree_, links_, dirFd, e.elems, "zip entry", e.name, e.target);
          !r) {
        return r;
      }
    }
    markTouched(e.elems);
    changedDirs_.insert(parent);
    if (e.mode.Kind == EntryKind::kSymlink) return makeLink(e, dirFd, parent);
    return writeFile(e, dirFd, parent, buf);
  }

  Result<void> makeLink(const Entry& e, int dirFd, const std::vector<std::string>& parent) {
    auto entry = archive_.OpenEntry(e.index, e.target);
    if (!entry) return Fail(entry.error());
    auto text = entry->ReadLinkText();
    if (!text) return Fail(text.error());
    const std::string resolved = (!text->empty() && text->front() == '/')
                                     ? CleanPath(*text)
                                     : JoinPath(DirName(e.target), *text);
    std::vector<std::string> ignored;
    ConfinedTree::Resolution res;
    if (!ElementsBelowRoot(root_, resolved, &ignored) ||
        !tree_->Resolve(parent, *text, &res, links_.StopAtPlayersLinks())) {
      return Fail(unsafeLinkTarget(e.name, *text));
    }
    // Recorded first: a link in place is always one the next install checks.
    if (auto r = links_.Add(*tree_, JoinPathElements(e.elems, e.elems.size()), *text); !r) {
      return r;
    }
    const std::string& leaf = e.elems.back();
    // Removes a file, a link or an empty directory; never what a link points to.
    if (::unlinkat(dirFd, leaf.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
      (void)::unlinkat(dirFd, leaf.c_str(), AT_REMOVEDIR);
    }
    if (::symlinkat(text->c_str(), dirFd, leaf.c_str()) != 0) {
      return Fail(Error::FromErrno("symlink " + *text + " " + e.target, errno));
    }
    made_.emplace_back(e.elems, *text);
    return Ok();
  }

  Result<void> writeFile(const Entry& e, int dirFd, const std::vector<std::string>& parent,
                         char* buf) {
    auto entry = archive_.OpenEntry(e.index, e.target);
    if (!entry) return Fail(entry.error());
    // A directory at the temporary name is as stale as a file there, unless
    // this archive made it.
    std::vector<std::string> tmpElems = e.elems;
    tmpElems.back() += std::string(file_name::kExtractSuffix);
    struct stat st;
    if (!wasTouched(tmpElems) &&
        ::fstatat(dirFd, tmpElems.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      if (auto r = ConfinedTree::RemoveTreeAt(dirFd, tmpElems.back(),
                                              e.target + std::string(file_name::kExtractSuffix));
          !r) {
        return r;
      }
    }
    journal_.NoteDirectory(parent);
    return writeRegular(*entry, dirFd, e.elems.back(), e.target,
                        e.mode.Perm == 0 ? 0644 : e.mode.Perm, buf);
  }

  const ZipArchive& archive_;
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

}  // namespace

Result<void> extractZipSafe(const std::string& archivePath, const std::string& destDir,
                            const std::string& leftoverJournal) {
  auto archive = ZipArchive::Open(archivePath);
  if (!archive) return Fail(archive.error());
  auto abs = AbsPath(destDir);
  if (!abs) return Fail(abs.error());
  return Extraction(*archive, *abs, leftoverJournal).run();
}

}  // namespace dh
