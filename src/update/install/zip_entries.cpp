/*
 * Wraps libzip to read an archive's entries by index and to compare the bytes that come out with
 * the size the archive declares. ZipArchive::Open yields the handle, and OpenEntry fetches the
 * declared size before it opens the entry, then passes both to a ZipEntryReader. That reader
 * consumes its stream forward only, so it serves a single CopyTo or ReadLinkText call. Failures
 * from libzip are turned into Error text here, so callers never handle its error objects.
 */
#include "update/install/zip_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <utility>

#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/confined_tree.h"
#include "platform/files.h"

namespace dh {

namespace {

// Copies the message out of ze, so the caller may finalise ze straight afterwards, as Open does.
Error zipError(std::string_view what, zip_error_t* ze) {
  return Error(std::string(what) + ": " + zip_error_strerror(ze));
}

// `holds` is text, not a number, because a read stopped at the limit knows only that there is
// "more".
Error sizeMismatch(const std::string& shown, uint64_t declared, std::string_view holds) {
  return Error("read " + shown + ": size mismatch: the archive declares " +
               std::to_string(declared) + " bytes, the entry holds " + std::string(holds));
}

}  // namespace

Error UnsafeEntryPath(std::string_view name) {
  return Error("unsafe zip entry path: " + Quote(name));
}

void ZipEntryReader::Close::operator()(::zip_file* zf) const { (void)zip_fclose(zf); }

ZipEntryReader::ZipEntryReader(::zip_file* zf, std::string shown, uint64_t declared)
    : zf_(zf), shown_(std::move(shown)), declared_(declared) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

// buf must have room for kZipCopyChunk bytes. On failure the bytes already written stay in fd, and
// removing them is left to the caller.
Result<void> ZipEntryReader::CopyTo(int fd, const std::string& pathForErrors, char* buf) {
  uint64_t written = 0;
  for (;;) {
    zip_int64_t n = zip_fread(zf_.get(), buf, kZipCopyChunk);
    if (n < 0) return Fail(zipError("read " + shown_, zip_file_get_error(zf_.get())));
    if (n == 0) {
      if (written != declared_) {
        return Fail(sizeMismatch(shown_, declared_, std::to_string(written)));
      }
      return Ok();
    }
    // written never passes declared_, so the subtraction cannot wrap. With 10 declared and 8
    // written, a chunk of 3 exceeds the remaining 2 and fails before any of it reaches fd.
    if (static_cast<uint64_t>(n) > declared_ - written) {
      return Fail(sizeMismatch(shown_, declared_, "more"));
    }
    written += static_cast<uint64_t>(n);
    if (auto r = WriteAll(fd, buf, static_cast<size_t>(n), pathForErrors); !r) return r;
  }
}

Result<std::string> ZipEntryReader::ReadLinkText() {
  std::string text(kMaxLinkText, '\0');
  size_t got = 0;
  bool ended = false;
  // zip_fread may return fewer bytes than asked for, so only a return of 0 marks the end of the
  // content.
  while (got < kMaxLinkText) {
    zip_int64_t n = zip_fread(zf_.get(), text.data() + got, kMaxLinkText - got);
    if (n < 0) return Fail(zipError("read " + shown_, zip_file_get_error(zf_.get())));
    if (n == 0) {
      ended = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got > declared_) return Fail(sizeMismatch(shown_, declared_, "more"));
  // A text that fills the whole buffer leaves `ended` false, so only the upper bound above applies
  // to it.
  if (ended && got != declared_) return Fail(sizeMismatch(shown_, declared_, std::to_string(got)));
  text.resize(got);
  return text;
}

void ZipArchive::Discard::operator()(::zip* za) const { zip_discard(za); }

ZipArchive::ZipArchive(::zip* za, std::string path) : za_(za), path_(std::move(path)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::Open(const std::string& path) {
  int zerr = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &zerr);
  if (za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    Error cause = zipError(path, &ze);
    zip_error_fini(&ze);
    return Fail(Error::Wrap("open zip", std::move(cause)));
  }
  return ZipArchive(za, path);
}

int64_t ZipArchive::EntryCount() const { return zip_get_num_entries(za_.get(), 0); }

Result<std::string> ZipArchive::EntryName(uint64_t index) const {
  const char* name = zip_get_name(za_.get(), index, 0);
  if (name == nullptr) return Fail(zipError("read " + path_, zip_get_error(za_.get())));
  return std::string(name);
}

// If the attributes cannot be read, the defaults stand: a regular file with Perm 0, unless the
// name says otherwise.
EntryMode ZipArchive::Mode(uint64_t index, std::string_view name) const {
  EntryMode m;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za_.get(), index, 0, &opsys, &attr) == 0) {
    switch (opsys) {
      case ZIP_OPSYS_UNIX:
      case ZIP_OPSYS_OS_X: {
        // The Unix mode sits in the upper 16 bits: 0x81ED0000 gives 0100755, a regular file with
        // Perm 0755.
        unsigned mode = attr >> 16;
        m.Perm = mode & 0777;
        if (S_ISDIR(mode)) m.Kind = EntryKind::kDirectory;
        if (S_ISLNK(mode)) m.Kind = EntryKind::kSymlink;
        break;
      }
      case ZIP_OPSYS_DOS:
      case ZIP_OPSYS_VFAT:
      case ZIP_OPSYS_WINDOWS_NTFS:
        m.Perm = (attr & 0x01) ? 0444 : 0666;
        if (attr & 0x10) m.Kind = EntryKind::kDirectory;
        break;
      default:
        break;
    }
  }
  // Comes last so that the trailing slash overrides whatever kind the attributes gave, a symlink
  // included.
  if (!name.empty() && name.back() == '/') m.Kind = EntryKind::kDirectory;
  return m;
}

std::optional<DeclaredEntry> ZipArchive::Declared(uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // A successful stat may still lack fields; `valid` tells which ones libzip filled in.
  if (zip_stat_index(za_.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
      (st.valid & ZIP_STAT_NAME) == 0) {
    return std::nullopt;
  }
  return DeclaredEntry{.Name = st.name, .Size = st.size};
}

Result<uint64_t> ZipArchive::declaredSize(uint64_t index, const std::string& shown) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za_.get(), index, 0, &st) != 0) {
    return Fail(zipError("stat " + shown, zip_get_error(za_.get())));
  }
  if ((st.valid & ZIP_STAT_SIZE) == 0) {
    return Fail("stat " + shown + ": the archive declares no size");
  }
  return st.size;
}

// The size is looked up first, so a failure there leaves no open entry to close. The reader works
// through this archive's handle, so the ZipArchive must outlive its use.
Result<ZipEntryReader> ZipArchive::OpenEntry(uint64_t index, const std::string& shown) const {
  auto declared = declaredSize(index, shown);
  if (!declared) return Fail(declared.error());
  zip_file_t* zf = zip_fopen_index(za_.get(), index, 0);
  if (zf == nullptr) return Fail(zipError("open " + shown, zip_get_error(za_.get())));
  return ZipEntryReader(zf, shown, *declared);
}

// A file that cannot be opened or is shorter than four bytes gives false, as does an archive
// without entries, which begins with the end record instead.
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

}  // namespace dh
