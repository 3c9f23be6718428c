/*
 * Writes ZIP archives with chosen names, modes and system bytes, and can falsify the size an entry
 * declares. The entry makers only fill in ZipEntry; BuildZipOrDie passes the entries to libzip,
 * and SetDeclaredSizeOrDie then edits the finished file as raw bytes.
 */
#include "support/zip_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <tuple>

namespace dh::test {

ZipEntry UnixFile(std::string name, std::string data, unsigned perm) {
  // With perm 0644 the mode is 0100644, or 0x81A4, and the attributes become 0x81A40000.
  return {std::move(name), std::move(data), ZIP_OPSYS_UNIX, (S_IFREG | perm) << 16};
}

ZipEntry UnixDir(std::string name, unsigned perm) {
  return {std::move(name), "", ZIP_OPSYS_UNIX, ((S_IFDIR | perm) << 16) | 0x10};
}

ZipEntry UnixLink(std::string name, std::string linkText) {
  return {std::move(name), std::move(linkText), ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16};
}

ZipEntry DosFile(std::string name, std::string data, bool readOnly) {
  return {std::move(name), std::move(data), ZIP_OPSYS_DOS, readOnly ? 0x01u : 0x20u};
}

void BuildZipOrDie(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << "zip_open " << path << ": " << err;
  for (const auto& e : entries) {
    // The buffers stay alive until zip_close: entries outlives this call.
    zip_source_t* src = zip_source_buffer(za, e.Data.data(), e.Data.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t idx = zip_file_add(za, e.Name.c_str(), src, ZIP_FL_ENC_UTF_8);
    // libzip takes over the source only when the add succeeds, so after a failure it is freed
    // here, before the assertion returns.
    if (idx < 0) zip_source_free(src);
    ASSERT_GE(idx, 0) << e.Name << ": " << zip_strerror(za);
    auto i = static_cast<zip_uint64_t>(idx);
    ASSERT_EQ(zip_set_file_compression(za, i, e.Deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0), 0);
    ASSERT_EQ(zip_file_set_external_attributes(za, i, 0, e.Opsys, e.Attributes), 0);
  }
  // libzip reads the buffers and writes the archive here, so errors in either show up only now.
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

namespace {

uint32_t le16(const std::string& b, size_t at) {
  // Without the casts a byte from 0x80 up could be sign-extended and spoil the other half.
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

void putLe32(std::string& b, size_t at, uint32_t v) {
  // Lowest byte first: 0x00012345 is stored as 45 23 01 00.
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<char>(v >> (8 * k));
}

}  // namespace

void SetDeclaredSizeOrDie(const std::string& path, const std::string& name, uint32_t size) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Local header: signature, 22 bytes to the uncompressed size, name length at
  // 26 and the name at 30. Central header: size at 24, name length at 28,
  // name at 46.
  int patched = 0;
  for (const auto& [sig, sizeAt, nameLenAt, nameAt] :
       {std::tuple<std::string, size_t, size_t, size_t>{"PK\x03\x04", 22, 26, 30},
        std::tuple<std::string, size_t, size_t, size_t>{"PK\x01\x02", 24, 28, 46}}) {
    for (size_t p = bytes.find(sig); p != std::string::npos; p = bytes.find(sig, p + 1)) {
      if (p + nameAt > bytes.size()) break;
      // Comparing the name alone would also accept "a.txt.bak" for "a.txt", so the recorded length
      // has to agree too.
      if (bytes.compare(p + nameAt, name.size(), name) != 0 ||
          le16(bytes, p + nameLenAt) != name.size()) {
        continue;
      }
      putLe32(bytes, p + sizeAt, size);
      ++patched;
      break;
    }
  }
  // One local and one central header must have been changed. The file is rewritten only after
  // this, so a name that is not found leaves the archive as it was.
  ASSERT_EQ(patched, 2) << name << " in " << path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

}  // namespace dh::test
