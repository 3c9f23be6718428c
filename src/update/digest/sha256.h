#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dh {

struct FileDigest {
  std::string SHA256;  // 64 lower-case hex characters
  int64_t Size = 0;    // bytes read
};
// Streams the file through SHA-256 in bounded memory.
Result<FileDigest> hashFile(const std::string& path);
// The same for a file open for reading as fd, from its first byte to its end
// (the descriptor's position is left alone); pathForErrors names it in
// messages.
Result<FileDigest> HashOpenFile(int fd, const std::string& pathForErrors);

// The lower-case hex SHA-256 of bytes held in memory (empty if it cannot be
// computed).
std::string Sha256Hex(std::string_view data);

// An SHA-256 computation fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(const void* data, size_t len);
  // The lower-case hex digest of everything fed, or an empty text when it
  // could not be computed. Call once.
  std::string FinishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dh
