#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/patch/pack_hashes.h"

namespace dh {

// The block index of a game pack: the pack cut into blocks of one size (the
// last one may be shorter), and per block a weak checksum that can be rolled
// byte by byte and a strong 64-bit hash. A launcher that holds some of the
// pack's bytes already (an older pack, a partial download, a damaged pack)
// finds them with it and fetches only the rest. The whole-pack SHA-256 stays
// the authority: a block hash only decides which bytes are worth keeping.
//
// File format, version 1, all integers little-endian:
//   offset  size  field
//        0     8  magic "DHBLKIDX"
//        8     4  format version (1)
//       12     4  block size in bytes (a power of two, 1 KiB .. 64 MiB)
//       16     8  pack size in bytes
//       24    32  SHA-256 of the whole pack
//       56     8  block count: pack size ÷ block size, rounded up
//       64  12×n  per block: weak checksum (4 bytes), strong hash (8 bytes)
// The file is exactly 64 + 12 × block count bytes long.
struct BlockIndex {
  uint32_t BlockSize = 0;
  int64_t PackSize = 0;
  std::string PackSHA256;  // 64 lower-case hex characters
  std::vector<uint32_t> Weak;
  std::vector<uint64_t> Strong;

  int64_t BlockCount() const { return static_cast<int64_t>(Weak.size()); }
  int64_t BlockOffset(int64_t i) const { return i * static_cast<int64_t>(BlockSize); }
  // BlockSize, or less for the last block.
  int64_t BlockLength(int64_t i) const;
};

inline constexpr std::string_view kBlockIndexMagic = "DHBLKIDX";
inline constexpr uint32_t kBlockIndexVersion = 1;
inline constexpr size_t kBlockIndexHeaderSize = 64;
inline constexpr size_t kBlockIndexEntrySize = 12;
inline constexpr uint32_t kMinBlockSize = 1024;
inline constexpr uint32_t kMaxBlockSize = 64u << 20;

// The block size the release tool picks for a pack: the smallest power of two
// of at least 16 KiB that keeps the pack within 2^19 blocks. Entries then
// take at most 12 ÷ 16384 (0.074 %) of the pack, and a launcher's tables for
// a 20 GiB pack stay within a few MiB.
uint32_t ChooseBlockSize(int64_t packSize);

// The weak checksum of one block (see RollingChecksum).
uint32_t WeakChecksum(const char* data, size_t len);
// The strong hash of one block (XXH3, 64 bits).
uint64_t StrongBlockHash(const char* data, size_t len);

// The weak checksum of a window of fixed length that slides over a buffer one
// byte at a time: two running sums (of the bytes, and of the bytes weighted by
// their distance from the window's end), mixed into 32 bits.
class RollingChecksum {
 public:
  // Starts over on the window data[0, len).
  void Reset(const char* data, size_t len);
  // Slides the window one byte: `out` leaves at the front, `in` enters at the end.
  void Roll(unsigned char out, unsigned char in) {
    a_ += static_cast<uint32_t>(in) - static_cast<uint32_t>(out);
    b_ += a_ - len_ * (static_cast<uint32_t>(out) + kOffset);
  }
  uint32_t Value() const;

 private:
  static constexpr uint32_t kOffset = 31;
  uint32_t a_ = 0;
  uint32_t b_ = 0;
  uint32_t len_ = 0;
};

// The encoded file.
std::string EncodeBlockIndex(const BlockIndex& index);

// Reads an index file. Fails with "block index: %s" when the bytes are not a
// well-formed version-1 index: wrong magic, another version, a block size
// out of range or not a power of two, a block count that does not match the
// pack size and block size, or a length other than the entries need.
Result<BlockIndex> ParseBlockIndex(std::string_view bytes);

// The index in bytes when they are a well-formed index of the pack of
// packSize bytes whose SHA-256 is packSHA256 (hex in either case); nothing
// otherwise.
std::optional<BlockIndex> BlockIndexFor(std::string_view bytes, int64_t packSize,
                                        std::string_view packSHA256);

// Reads the pack at path once, computing its SHA-256 and every block's sums.
// blockSize 0: ChooseBlockSize of the pack's size. With `hashes`, the same
// read fills it with the pack's piece hashes (ChoosePieceSize of the block
// size). Fails with the read error.
Result<BlockIndex> BuildBlockIndex(const std::string& path, uint32_t blockSize = 0,
                                   PackHashes* hashes = nullptr);

}  // namespace dh
