/*
 * Converts a pack's piece hashes to and from a compact binary file: a fixed header, then 32 raw
 * bytes per piece. In memory the digests are hex strings, so encoding packs the digits into bytes
 * and parsing expands them again. The parser checks each header field before a later step relies
 * on it, and accepts only a length that fits the piece count exactly.
 */
#include "update/pack_hashes.h"

#include <algorithm>
#include <bit>

#include "base/text.h"

namespace dh {
namespace {

void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller must have checked that at + bytes lies within the input; nothing is checked here.
uint64_t getLE(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  }
  return v;
}

// 32 bytes from 64 hex digits (zeros for what is missing).
void putHex(std::string& out, const std::string& hex) {
  const size_t at = out.size();
  // Digits are taken in pairs, so an odd last digit is dropped, and digits past the 64th are
  // ignored. The resize keeps each entry at 32 bytes, which the fixed offsets of the format depend
  // on.
  for (size_t i = 0; i + 1 < hex.size() && i < 64; i += 2) {
    out.push_back(static_cast<char>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
  }
  out.resize(at + 32, '\0');
}

}  // namespace

int64_t PackHashes::PieceLength(int64_t i) const {
  return std::min<int64_t>(PieceSize, PackSize - PieceOffset(i));
}

uint32_t ChoosePieceSize(uint32_t blockSize) { return std::max<uint32_t>(blockSize, 1u << 20); }

// Nothing here compares the number of pieces with PackSize and PieceSize; if they disagree,
// ParsePackHashes rejects the result.
std::string EncodePackHashes(const PackHashes& h) {
  std::string out;
  out.reserve(kPackHashesHeaderSize + 32 * h.Pieces.size());
  out.append(kPackHashesMagic);
  putLE(out, kPackHashesVersion, 4);
  putLE(out, h.PieceSize, 4);
  putLE(out, static_cast<uint64_t>(h.PackSize), 8);
  putHex(out, h.PackSHA256);
  putLE(out, h.Pieces.size(), 8);
  for (const std::string& p : h.Pieces) putHex(out, p);
  return out;
}

Result<PackHashes> ParsePackHashes(std::string_view in) {
  auto bad = [](const std::string& why) { return Fail(Error::Wrap("pack hashes", Error(why))); };
  if (in.size() < kPackHashesHeaderSize) {
    return bad("too short for a header (" + std::to_string(in.size()) + " bytes)");
  }
  if (in.substr(0, kPackHashesMagic.size()) != kPackHashesMagic) return bad("not a hashes file");
  uint64_t version = getLE(in, 8, 4);
  if (version != kPackHashesVersion) {
    return bad("unsupported format version " + std::to_string(version));
  }
  PackHashes h;
  uint64_t piece = getLE(in, 12, 4);
  if (piece < kMinPieceSize || piece > kMaxPieceSize || !std::has_single_bit(piece)) {
    return bad("invalid piece size " + std::to_string(piece));
  }
  h.PieceSize = static_cast<uint32_t>(piece);
  uint64_t packSize = getLE(in, 16, 8);
  // The margin of one largest piece keeps the rounding up below from overflowing and lets the size
  // fit a signed 64-bit integer.
  if (packSize > static_cast<uint64_t>(INT64_MAX - kMaxPieceSize)) {
    return bad("invalid pack size " + std::to_string(packSize));
  }
  h.PackSize = static_cast<int64_t>(packSize);
  h.PackSHA256 = HexEncode(reinterpret_cast<const unsigned char*>(in.data()) + 24, 32);
  uint64_t count = getLE(in, 56, 8);
  // Rounded up, so a short last piece counts: 2.5 MiB in pieces of 1 MiB needs 3, and an empty
  // pack needs 0.
  if (count != (packSize + piece - 1) / piece) {
    return bad("piece count " + std::to_string(count) + " does not match pack size " +
               std::to_string(packSize) + " and piece size " + std::to_string(piece));
  }
  // Dividing the length, rather than multiplying the count by 32, cannot overflow. It also ties
  // count to bytes really present before memory is reserved for it.
  if ((in.size() - kPackHashesHeaderSize) % 32 != 0 ||
      (in.size() - kPackHashesHeaderSize) / 32 != count) {
    return bad("length " + std::to_string(in.size()) + " does not hold " + std::to_string(count) +
               " pieces");
  }
  h.Pieces.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    h.Pieces.push_back(HexEncode(
        reinterpret_cast<const unsigned char*>(in.data()) + kPackHashesHeaderSize + 32 * i, 32));
  }
  return h;
}

}  // namespace dh
