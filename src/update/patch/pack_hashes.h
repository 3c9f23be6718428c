#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dh {

// The SHA-256 of every piece of a game pack, published beside its block index
// ("pck_hashes" in the manifest, inside the signed bytes) and kept in the
// install directory beside the pack it describes. With the hashes of the
// installed pack and of the new one, a patch knows which pieces did not
// change without reading them: equal SHA-256 means equal bytes. The pieces
// are larger than the index's blocks (the file stays near 0.003 % of the
// pack), and a piece's hash is checked whole.
//
// File format, version 1, all integers little-endian:
//   offset  size  field
//        0     8  magic "DHPCKSHA"
//        8     4  format version (1)
//       12     4  piece size in bytes (a power of two, 64 KiB .. 64 MiB)
//       16     8  pack size in bytes
//       24    32  SHA-256 of the whole pack
//       56     8  piece count: pack size ÷ piece size, rounded up
//       64  32×n  per piece: its SHA-256
// The file is exactly 64 + 32 × piece count bytes long.
struct PackHashes {
  uint32_t PieceSize = 0;
  int64_t PackSize = 0;
  std::string PackSHA256;           // 64 lower-case hex characters
  std::vector<std::string> Pieces;  // per piece, 64 lower-case hex characters

  int64_t PieceCount() const { return static_cast<int64_t>(Pieces.size()); }
  int64_t PieceOffset(int64_t i) const { return i * static_cast<int64_t>(PieceSize); }
  // PieceSize, or less for the last piece.
  int64_t PieceLength(int64_t i) const;
};

inline constexpr std::string_view kPackHashesMagic = "DHPCKSHA";
inline constexpr uint32_t kPackHashesVersion = 1;
inline constexpr size_t kPackHashesHeaderSize = 64;
inline constexpr uint32_t kMinPieceSize = 64 * 1024;
inline constexpr uint32_t kMaxPieceSize = 64u << 20;

// The piece size for a pack whose block index has blocks of blockSize: one
// MiB, or the block size when that is larger, so that pieces hold whole blocks.
uint32_t ChoosePieceSize(uint32_t blockSize);

std::string EncodePackHashes(const PackHashes& hashes);

// Reads a hashes file. Fails with "pack hashes: %s" when the bytes are not a
// well-formed version-1 file (magic, version, piece size, count, length).
Result<PackHashes> ParsePackHashes(std::string_view bytes);

// The piece hashes in bytes when they are a well-formed hashes file of the
// pack of packSize bytes whose SHA-256 is packSHA256 (hex in either case);
// nothing otherwise.
std::optional<PackHashes> PackHashesFor(std::string_view bytes, int64_t packSize,
                                        std::string_view packSHA256);

}  // namespace dh
