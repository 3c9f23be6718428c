/*
 * Converts PackHashes to and from the file form: the shared header code handles the first 64
 * bytes, and the digests follow as 32 raw bytes each, in piece order. PackHashesFor adds the check
 * that a parsed file describes one particular pack.
 */
#include "update/patch/pack_hashes.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "update/patch/pack_file_header.h"

namespace dh {
namespace {

constexpr PackFileKind kPackHashesKind{
    .What = "pack hashes",
    .Magic = kPackHashesMagic,
    .NotMagic = "not a hashes file",
    .Version = kPackHashesVersion,
    .Unit = "piece",
    .MinUnitSize = kMinPieceSize,
    .MaxUnitSize = kMaxPieceSize,
    .EntrySize = 32,
};
// Entries are located with one constant and the header is written with the other, so they must
// agree.
static_assert(kPackHashesHeaderSize == kPackFileHeaderSize);

}  // namespace

// Needs i below PieceCount(): with 1 MiB pieces, piece 2 of a 2,500,000-byte pack has 402,848
// bytes.
int64_t PackHashes::PieceLength(int64_t i) const {
  return std::min<int64_t>(PieceSize, PackSize - PieceOffset(i));
}

uint32_t ChoosePieceSize(uint32_t blockSize) { return std::max<uint32_t>(blockSize, 1u << 20); }

std::string EncodePackHashes(const PackHashes& h) {
  std::string out;
  out.reserve(kPackHashesHeaderSize + 32 * h.Pieces.size());
  EncodePackFileHeader(out, kPackHashesKind, h.PieceSize, h.PackSize, h.PackSHA256,
                       h.Pieces.size());
  for (const std::string& p : h.Pieces) PutHexDigest(out, p);
  return out;
}

Result<PackHashes> ParsePackHashes(std::string_view in) {
  auto header = ParsePackFileHeader(in, kPackHashesKind);
  if (!header) return Fail(header.error());
  PackHashes h;
  h.PieceSize = header->UnitSize;
  h.PackSize = header->PackSize;
  h.PackSHA256 = std::move(header->PackSHA256);
  // Count already matches the input's length, so a forged count cannot cause a huge reservation.
  h.Pieces.reserve(header->Count);
  for (uint64_t i = 0; i < header->Count; ++i) {
    h.Pieces.push_back(HexEncode(
        reinterpret_cast<const unsigned char*>(in.data()) + kPackHashesHeaderSize + 32 * i, 32));
  }
  return h;
}

std::optional<PackHashes> PackHashesFor(std::string_view bytes, int64_t packSize,
                                        std::string_view packSHA256) {
  auto parsed = ParsePackHashes(bytes);
  // Parsed digests are lower-case, so only the caller's needs folding.
  if (!parsed || parsed->PackSize != packSize || parsed->PackSHA256 != ToLowerASCII(packSHA256)) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace dh
