#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dh {

// The 64-byte header that the block index and the pack hashes file share,
// all integers little-endian:
//   offset  size  field
//        0     8  magic
//        8     4  format version
//       12     4  unit size in bytes (a block or a piece; a power of two)
//       16     8  pack size in bytes
//       24    32  SHA-256 of the whole pack
//       56     8  unit count: pack size ÷ unit size, rounded up
// followed by one fixed-size entry per unit.
inline constexpr size_t kPackFileHeaderSize = 64;

// A block index or piece-hashes file is never larger than this, whatever the
// manifest says.
inline constexpr int64_t kMaxPackFileBytes = 64 << 20;

// How one file kind fills in the header, and how its errors read.
struct PackFileKind {
  std::string_view What;      // error prefix: "block index"
  std::string_view Magic;     // 8 bytes
  std::string_view NotMagic;  // error when the magic differs: "not a block index"
  uint32_t Version = 0;
  std::string_view Unit;  // "block"; the error messages add "s" for more
  uint64_t MinUnitSize = 0;
  uint64_t MaxUnitSize = 0;
  size_t EntrySize = 0;  // bytes per unit after the header
};

struct PackFileHeader {
  uint32_t UnitSize = 0;
  int64_t PackSize = 0;
  std::string PackSHA256;  // 64 lower-case hex characters
  uint64_t Count = 0;
};

inline void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline uint64_t GetLE(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  }
  return v;
}

// 32 bytes from 64 hex digits (zeros for what is missing).
void PutHexDigest(std::string& out, const std::string& hex);

// Appends the header; the caller appends `count` entries after it.
void EncodePackFileHeader(std::string& out, const PackFileKind& kind, uint32_t unitSize,
                          int64_t packSize, const std::string& packSHA256, uint64_t count);

// Checks and reads the header of `in`, and that `in` holds exactly Count
// entries after it. Fails with "<What>: %s" for a short input, wrong magic,
// another version, a unit size out of range or not a power of two, a pack
// size too large, a count that does not match the sizes, or a length other
// than the entries need.
Result<PackFileHeader> ParsePackFileHeader(std::string_view in, const PackFileKind& kind);

}  // namespace dh
