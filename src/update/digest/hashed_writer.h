#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace dh {

struct HashedWriterOptions {
  // Size of one buffer; a multiple of kDirectIOAlignment (platform/direct_io.h).
  size_t BufferBytes = 2 << 20;
  // Buffers in flight: one being filled, the others being written and hashed.
  size_t Buffers = 4;
  // Write with direct I/O where the file system allows it; otherwise, and
  // when it refuses, through the page cache.
  bool Direct = true;
};

// Writes a stream into a file and computes the SHA-256 of the file's whole
// content on the way, in one pass over the bytes: the caller's thread copies
// each piece into one of a few buffers; a writer thread writes each full
// buffer at its offset (with direct I/O, from the buffer to the disk without a
// copy in the page cache), and a hash thread hashes the same buffers, in file
// order, while the caller fills the next one. Memory stays at Buffers ×
// BufferBytes whatever the file size.
//
// The digest is that of the file from its first byte: the kept prefix handed
// to HashKept, then every appended byte, each hashed from the very buffer it
// was written from. What the writes put in the file is therefore exactly what
// was hashed, with no second read.
//
// One thread calls every member. The first failed write is kept and returned
// by the next Append, Flush or Finish; nothing is written after it. If no
// thread can be started, buffers are written and hashed on the caller's
// thread.
class HashedFileWriter {
 public:
  // fd is open for writing (and for reading, when a kept prefix does not end
  // at a multiple of kDirectIOAlignment), stays owned by the caller and must
  // outlive this object. path names the file in messages.
  HashedFileWriter(int fd, std::string path, HashedWriterOptions options = {});
  // Waits for the threads; data not yet written is dropped. Direct I/O is
  // left off on fd.
  ~HashedFileWriter();
  HashedFileWriter(const HashedFileWriter&) = delete;
  HashedFileWriter& operator=(const HashedFileWriter&) = delete;

  // Hashes the next bytes of a prefix the file already holds (a download
  // being continued), on the caller's thread. Only before the first Append.
  void HashKept(const char* data, size_t len);
  // Appends data after everything kept or appended so far: copies it and
  // returns, waiting only while every buffer is busy.
  Result<void> Append(const char* data, size_t len);
  // Returns once everything appended so far is in the file (not necessarily
  // on stable storage yet).
  Result<void> Flush();
  // Flushes and returns the digest of the file's content; direct I/O is left
  // off on fd. Call once; nothing may be appended afterwards.
  Result<std::string> Finish();
  // The file's length once everything appended is in it.
  int64_t End() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dh
