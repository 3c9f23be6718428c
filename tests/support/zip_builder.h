#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dh::test {

// One entry of an archive crafted at test time. Data is stored uncompressed,
// so its bytes appear verbatim in the archive file, unless deflate is set.
struct ZipEntry {
  std::string Name;
  std::string Data;         // file content, or the link text of a symbolic link
  uint8_t Opsys = 3;        // "made by" system: 3 Unix, 0 MS-DOS, 10 NTFS, 14 VFAT
  uint32_t Attributes = 0;  // external attributes as recorded
  bool Deflate = false;
};

// Unix entries: mode bits in the high 16 bits of the attributes.
ZipEntry UnixFile(std::string name, std::string data, unsigned perm = 0644);
ZipEntry UnixDir(std::string name, unsigned perm = 0755);
ZipEntry UnixLink(std::string name, std::string linkText);
// An MS-DOS entry with the read-only (0x01) or directory (0x10) attribute.
ZipEntry DosFile(std::string name, std::string data, bool readOnly);

// Writes the archive with libzip; aborts the test on failure.
void BuildZipOrDie(const std::string& path, const std::vector<ZipEntry>& entries);

// Rewrites the uncompressed size an archive written by BuildZipOrDie declares
// for its entry `name`, in the local header and the central directory, as a
// damaged or hostile archive would; the CRC-32 stays right. Aborts the test
// when the entry is not found.
void SetDeclaredSizeOrDie(const std::string& path, const std::string& name, uint32_t size);

}  // namespace dh::test
