#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace dh {

struct FileDigest {
  std::string sha256;  // 64 lower-case hex characters
  int64_t size = 0;    // bytes read
};
// Streams the file through SHA-256 in bounded memory.
Result<FileDigest> hashFile(const std::string& path);

// SHA-256 of a byte stream, computed on a worker thread that is fed through a
// small ring of fixed buffers, so that hashing overlaps with the caller's own
// work (receiving and writing). Memory stays at a few 64 KiB buffers whatever
// the input size. If no thread can be started the data is hashed inline.
// One producer thread calls Feed and Finish.
class StreamHasher {
 public:
  StreamHasher();
  ~StreamHasher();
  StreamHasher(const StreamHasher&) = delete;
  StreamHasher& operator=(const StreamHasher&) = delete;

  // Copies the data into the ring; waits while the ring is full.
  void Feed(const char* data, size_t len);
  // Waits for everything fed so far and returns the lower-case hex digest,
  // or an empty text when the digest could not be computed. Call once.
  std::string Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dh
