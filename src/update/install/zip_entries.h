#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// libzip's archive and open entry (zip_t, zip_file_t); only zip_entries.cpp
// sees their definitions.
struct zip;
struct zip_file;

namespace dh {

// What a ZIP archive says about its entries, read without trusting it: the
// kind and permissions it records, the size it declares, and an entry's
// content held to that size. Where an entry may go is the extraction's
// business (zip_extract.h).

// The bytes of an entry's content read at a time.
inline constexpr size_t kZipCopyChunk = 256 * 1024;

enum class EntryKind { kDirectory, kSymlink, kRegular };

struct EntryMode {
  EntryKind Kind = EntryKind::kRegular;
  unsigned Perm = 0;  // low nine permission bits; 0 when the archive records none
};

// An entry's name and uncompressed size as the archive declares them.
struct DeclaredEntry {
  std::string Name;
  uint64_t Size = 0;
};

// The failure of an entry whose name would place it outside the destination
// or on one of the launcher's own files: "unsafe zip entry path: %q".
Error UnsafeEntryPath(std::string_view name);

// One entry opened for reading. Its content must be exactly the declared
// size long: a CRC-32 alone does not bind the size, and a wrong size could
// hide an entry far larger than announced. libzip checks the CRC-32 when a
// read reaches the end.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Writes the whole content to fd. Errors: "read SHOWN: <libzip>", "read
  // SHOWN: size mismatch: the archive declares N bytes, the entry holds M"
  // (M is "more" when the content goes on past N), or the write's failure.
  Result<void> CopyTo(int fd, const std::string& pathForErrors, char* buf);
  // The content as a link's text, of which at most kMaxLinkText bytes are
  // read; a text that ends before that must have the declared size.
  Result<std::string> ReadLinkText();

 private:
  friend class ZipArchive;
  struct Close {
    void operator()(::zip_file* zf) const;
  };
  ZipEntryReader(::zip_file* zf, std::string shown, uint64_t declared);

  std::unique_ptr<::zip_file, Close> zf_;
  std::string shown_;  // the entry's path in messages
  uint64_t declared_ = 0;
};

// A ZIP archive opened read-only; it is discarded when it goes, since there
// is nothing to write back.
class ZipArchive {
 public:
  // Errors: "open zip: PATH: <libzip>".
  static Result<ZipArchive> Open(const std::string& path);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // The number of entries, in the central directory's order.
  int64_t EntryCount() const;
  // The entry's name as the archive writes it. Errors: "read ARCHIVE: <libzip>".
  Result<std::string> EntryName(uint64_t index) const;
  // The kind and permissions the archive records for an entry: Unix mode bits
  // for archives made on Unix or macOS, MS-DOS attributes for FAT, VFAT and
  // NTFS, and nothing for other origins. A name ending in "/" is always a
  // directory.
  EntryMode Mode(uint64_t index, std::string_view name) const;
  // The entry's name and declared size; nothing when the archive declares
  // either not.
  std::optional<DeclaredEntry> Declared(uint64_t index) const;
  // Opens the entry, shown in messages as `shown`. Errors: "stat SHOWN:
  // <libzip>", "stat SHOWN: the archive declares no size", "open SHOWN:
  // <libzip>".
  Result<ZipEntryReader> OpenEntry(uint64_t index, const std::string& shown) const;

 private:
  struct Discard {
    void operator()(::zip* za) const;
  };
  ZipArchive(::zip* za, std::string path);
  Result<uint64_t> declaredSize(uint64_t index, const std::string& shown) const;

  std::unique_ptr<::zip, Discard> za_;
  std::string path_;
};

// True when the file starts with the ZIP local-header signature.
bool hasZipMagic(const std::string& path);

}  // namespace dh
