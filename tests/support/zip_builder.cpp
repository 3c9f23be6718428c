#include "support/zip_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

namespace dh::test {

ZipEntry UnixFile(std::string name, std::string data, unsigned perm) {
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
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) zip_source_free(src);
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    auto i = static_cast<zip_uint64_t>(idx);
    ASSERT_EQ(zip_set_file_compression(za, i, ZIP_CM_STORE, 0), 0);
    ASSERT_EQ(zip_file_set_external_attributes(za, i, 0, e.opsys, e.attributes), 0);
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

}  // namespace dh::test
