#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace dh {

struct FileDigest {
  std::string sha256;  // 64 lower-case hex characters
  int64_t size = 0;    // bytes read
};
// Streams the file through SHA-256 in bounded memory.
Result<FileDigest> hashFile(const std::string& path);

}  // namespace dh
