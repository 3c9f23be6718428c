#include "update/engine_install.h"

// Engine installation: an archive is unpacked into the install directory, a
// single executable is moved to its name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "platform/confined_tree.h"
#include "platform/files.h"
#include "update/file_names.h"
#include "update/update_lock.h"

namespace dh {

namespace {

constexpr size_t kMaxLinkText = 4096;
constexpr size_t kCopyChunk = 256 * 1024;

// A read-only archive is discarded: there is nothing to write back.
struct ZipDiscarder {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscarder>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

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
  *out = splitPathElements(std::string_view(path).substr(prefix.size()));
  return true;
}

std::string cutQueryAndFragment(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The launcher's own files in the install directory. An engine must not
// bring an entry or an executable of these names (or one below them), or an
// engine-only update could destroy a good pack or the launcher's records.
// Compared without letter case, as macOS volumes usually do.
bool isReservedName(std::string_view firstElement) {
  const std::string lower = ToLowerASCII(firstElement);
  // Each written through a temporary sibling of the same name plus ".tmp".
  for (std::string_view name : {file_name::kPack, file_name::kInstallState, file_name::kConfig}) {
    if (lower == name || lower == std::string(name) + std::string(file_name::kTempSuffix)) {
      return true;
    }
  }
  for (std::string_view name :
       {file_name::kEngineDownload, file_name::kEngineIncomplete, file_name::kLauncherDownload,
        kInstallLockName, kLauncherLockName}) {
    if (lower == name) return true;
  }
  return false;
}

std::string joinElements(const std::vector<std::string>& elems, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '/';
    out += elems[i];
  }
  return out;
}

// Copies the open entry into a new temporary file in dirFd and renames it over
// `name`. The rename replaces a link at that name, never what it points to.
Result<void> writeRegular(zip_file_t* zf, int dirFd, const std::string& name,
                          const std::string& targetPath, unsigned perm, char* buf) {
  const std::string tmpName = name + std::string(file_name::kExtractSuffix);
  const std::string tmpPath = targetPath + std::string(file_name::kExtractSuffix);
  // A stale temporary file from an interrupted run is replaced by a fresh one,
  // so the new file gets exactly this entry's permissions and no link or second
  // name planted at the temporary name is written through.
  auto created = createFreshFileAt(dirFd, tmpName, perm, tmpPath);
  if (!created) return Fail(created.error());
  UniqueFd out = std::move(*created);

  Result<void> copied = Ok();
  for (;;) {
    // libzip checks the entry's CRC-32 and size when the read reaches the end.
    zip_int64_t n = zip_fread(zf, buf, kCopyChunk);
    if (n < 0) {
      copied = Fail(zipError("read " + targetPath, zip_file_get_error(zf)));
      break;
    }
    if (n == 0) break;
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

Result<std::string> readLinkText(zip_t* za, zip_uint64_t index, const std::string& name) {
  ZipFilePtr zf(zip_fopen_index(za, index, 0));
  if (!zf) return Fail(zipError("open " + name, zip_get_error(za)));
  std::string text(kMaxLinkText, '\0');
  size_t got = 0;
  while (got < kMaxLinkText) {
    zip_int64_t n = zip_fread(zf.get(), text.data() + got, kMaxLinkText - got);
    if (n < 0) return Fail(zipError("read " + name, zip_file_get_error(zf.get())));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// Sets rwxr-xr-x on the regular file `executable` names below the tree's root,
// following only links that stay inside the root. Failures are ignored.
void chmodConfined(const ConfinedTree& tree, const std::string& executable) {
  ConfinedTree::Resolution res;
  // An absolute path is the one launched: only when it lies below the root is
  // it ours to change.
  if (executable.find('\0') != std::string::npos) return;
  if (!tree.resolve({}, executable, &res) || res.type != ConfinedTree::NodeType::kRegular) return;
  std::string path;
  for (const auto& e : res.elems) path += (path.empty() ? "" : "/") + e;
  // Every element of `path` was found to be a real directory or the file itself.
  (void)::fchmodat(tree.rootFd(), path.c_str(), 0755, 0);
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

Result<void> extractZipSafe(const std::string& archivePath, const std::string& destDir) {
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
  const std::string root = *abs;
  // Opened (and created when missing) at the first entry that writes, so an
  // archive refused at its first entry leaves no trace.
  std::optional<ConfinedTree> tree;
  auto openTree = [&]() -> Result<void> {
    if (tree) return Ok();
    auto opened = ConfinedTree::Open(root, true);
    if (!opened) return Fail(opened.error());
    tree.emplace(std::move(*opened));
    return Ok();
  };

  // Paths (relative to the root) that this extraction created or entered.
  // Anything else that stands in an entry's way was left by an earlier
  // install and gives way to the entry; a clash between two entries of this
  // archive stays an error.
  std::set<std::string> touched;
  auto markTouched = [&](const std::vector<std::string>& elems) {
    for (size_t k = 1; k <= elems.size(); ++k) touched.insert(joinElements(elems, k));
  };
  // Links made by this extraction, checked again once every entry is in place.
  std::vector<std::pair<std::vector<std::string>, std::string>> links;
  // Directories whose entries changed, flushed at the end.
  std::set<std::vector<std::string>> changedDirs;

  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(za.get(), index, 0);
    if (rawName == nullptr) return Fail(zipError("read " + archivePath, zip_get_error(za.get())));
    const std::string name = rawName;

    // Lexical containment first; the walk below then refuses links on the way,
    // so the lexical place is also the physical one.
    const std::string target = JoinPath(root, name);
    std::vector<std::string> elems;
    if (!belowRoot(root, target, &elems)) return Fail(unsafeEntry(name));
    if (!elems.empty() && isReservedName(elems.front())) return Fail(unsafeEntry(name));
    const EntryMode mode = entryMode(za.get(), index, name);
    bool hitLink = false;
    auto leftByEarlierInstall = [&](size_t k) {
      return touched.count(joinElements(elems, k + 1)) == 0;
    };

    // A file or link cannot take the root's own place (its temporary file
    // would land beside the root).
    if (mode.kind != EntryKind::kDirectory && elems.empty()) return Fail(unsafeEntry(name));
    if (auto r = openTree(); !r) return r;

    if (mode.kind == EntryKind::kDirectory) {
      auto dir = tree->walk(elems, elems.size(), true, &hitLink, leftByEarlierInstall);
      if (!dir) return Fail(hitLink ? unsafeEntry(name) : dir.error());
      markTouched(elems);
      continue;
    }
    auto dir = tree->walk(elems, elems.size() - 1, true, &hitLink, leftByEarlierInstall);
    if (!dir) return Fail(hitLink ? unsafeEntry(name) : dir.error());
    const int dirFd = *dir;
    const std::string& leaf = elems.back();
    const std::vector<std::string> parent(elems.begin(), elems.end() - 1);

    // A directory an earlier install left at this name gives way, with
    // everything in it (links below it are removed, never followed).
    struct stat st;
    if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        leftByEarlierInstall(elems.size() - 1)) {
      if (auto r = ConfinedTree::removeTreeAt(dirFd, leaf, target); !r) return r;
    }
    markTouched(elems);
    changedDirs.insert(parent);

    if (mode.kind == EntryKind::kSymlink) {
      auto text = readLinkText(za.get(), index, target);
      if (!text) return Fail(text.error());
      const std::string resolved = (!text->empty() && text->front() == '/')
                                       ? CleanPath(*text)
                                       : JoinPath(DirName(target), *text);
      std::vector<std::string> ignored;
      ConfinedTree::Resolution res;
      if (!belowRoot(root, resolved, &ignored) || !tree->resolve(parent, *text, &res)) {
        return Fail("unsafe zip symlink target: " + Quote(name) + " -> " + Quote(*text));
      }
      // Removes a file, a link or an empty directory; never what a link points to.
      if (::unlinkat(dirFd, leaf.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
        (void)::unlinkat(dirFd, leaf.c_str(), AT_REMOVEDIR);
      }
      if (::symlinkat(text->c_str(), dirFd, leaf.c_str()) != 0) {
        return Fail(Error::FromErrno("symlink " + *text + " " + target, errno));
      }
      links.emplace_back(elems, *text);
      continue;
    }

    ZipFilePtr zf(zip_fopen_index(za.get(), index, 0));
    if (!zf) return Fail(zipError("open " + target, zip_get_error(za.get())));
    if (auto r = writeRegular(zf.get(), dirFd, leaf, target, mode.perm == 0 ? 0644 : mode.perm,
                              buf.get());
        !r) {
      return r;
    }
  }
  if (!tree) return Ok();

  // A later entry can change what an earlier link resolves through (an empty
  // directory replaced by a link): each link made here must still stay inside
  // the root in the finished tree. One that does not is removed.
  for (const auto& [elems, text] : links) {
    const std::vector<std::string> parent(elems.begin(), elems.end() - 1);
    bool hitLink = false;
    auto dir = tree->walk(parent, parent.size(), false, &hitLink);
    const std::string shown = joinElements(elems, elems.size());
    if (!dir) return Fail("unsafe zip symlink target: " + Quote(shown) + " -> " + Quote(text));
    char now[kMaxLinkText];
    ssize_t n = ::readlinkat(*dir, elems.back().c_str(), now, sizeof now);
    // Replaced by a later entry of the archive: that entry was checked itself.
    if (n < 0 || std::string_view(now, static_cast<size_t>(n)) != text) continue;
    ConfinedTree::Resolution res;
    if (!tree->resolve(parent, text, &res)) {
      (void)::unlinkat(*dir, elems.back().c_str(), 0);
      return Fail("unsafe zip symlink target: " + Quote(shown) + " -> " + Quote(text));
    }
  }

  // The renames and links above become durable with their directories.
  for (const auto& d : changedDirs) {
    bool hitLink = false;
    auto dir = tree->walk(d, d.size(), false, &hitLink);
    if (!dir) return Fail(dir.error());
    if (auto r = syncDirectoryFd(*dir, tree->fullPath(d, d.size())); !r) return r;
  }
  return Ok();
}

Result<void> installEngineArtifact(const std::string& downloadedPath, const std::string& engineURL,
                                   const std::string& installDir, const std::string& executable) {
  const std::string bareURL = cutQueryAndFragment(engineURL);
  const bool archive = endsWith(ToLowerASCII(bareURL), ".zip") || hasZipMagic(downloadedPath);

  if (archive) {
    if (auto r = extractZipSafe(downloadedPath, installDir); !r) return r;
    (void)::unlink(downloadedPath.c_str());
    if (!executable.empty()) {
      auto abs = AbsPath(installDir);
      if (abs) {
        auto tree = ConfinedTree::Open(*abs, false);
        if (tree) chmodConfined(*tree, executable);
      }
    }
    return Ok();
  }

  // The manifest is trusted only as far as its digest goes: the name must stay
  // inside the install directory, must not pass a link there and must not
  // take one of the launcher's own names.
  auto abs = AbsPath(installDir);
  if (!abs) return Fail(abs.error());
  const std::string root = *abs;
  std::string name = executable;
  std::string target;
  if (name.empty()) {
    // The last path element; trailing slashes do not make an empty one.
    std::string_view path = bareURL;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  auto unsafe = [&] { return Fail("unsafe engine executable path: " + Quote(name)); };
  if (name.empty() || name.find('\0') != std::string::npos) return unsafe();
  // An absolute executable is launched at that path, so it is installed there,
  // which is only allowed below the install directory.
  target = name.front() == '/' ? CleanPath(name) : JoinPath(root, name);
  std::vector<std::string> elems;
  if (!belowRoot(root, target, &elems) || elems.empty() || isReservedName(elems.front())) {
    return unsafe();
  }
  auto opened = ConfinedTree::Open(root, true);
  if (!opened) return Fail(opened.error());
  bool hitLink = false;
  // Nothing of this install is there yet: whatever is in the way was left by
  // an earlier one (an engine of another layout) and gives way.
  auto dir = opened->walk(elems, elems.size() - 1, true, &hitLink, [](size_t) { return true; });
  if (!dir) {
    if (hitLink) return unsafe();
    return Fail(dir.error());
  }
  struct stat st;
  if (::fstatat(*dir, elems.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    if (auto r = ConfinedTree::removeTreeAt(*dir, elems.back(), target); !r) return r;
  }
  if (::chmod(downloadedPath.c_str(), 0755) != 0) {
    return Fail(Error::FromErrno("chmod " + downloadedPath, errno));
  }
  if (::renameat(AT_FDCWD, downloadedPath.c_str(), *dir, elems.back().c_str()) != 0) {
    return Fail(Error::FromErrno("rename " + downloadedPath + " " + target, errno));
  }
  return syncDirectoryFd(*dir, DirName(target));
}

}  // namespace dh
