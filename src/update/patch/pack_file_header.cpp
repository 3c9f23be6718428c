/*
 * Writes and reads the header shared by block index and piece hashes files, with a PackFileKind
 * supplying the magic, version, size limits and entry size. Encoding appends the fields in file
 * order and checks none of them. Parsing returns at the first field that does not fit, and success
 * means Count entries of EntrySize bytes follow the header exactly, so callers can index them
 * without further bounds checks.
 */
#include "update/patch/pack_file_header.h"

#include <bit>

#include "base/text.h"

namespace dh {

void PutHexDigest(std::string& out, const std::string& hex) {
  const size_t at = out.size();
  for (size_t i = 0; i + 1 < hex.size() && i < 64; i += 2) {
    out.push_back(static_cast<char>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
  }
  // Pads a short digest so that later fields keep their offsets: "ab" gives the byte 0xab and 31
  // zeros.
  out.resize(at + 32, '\0');
}

void EncodePackFileHeader(std::string& out, const PackFileKind& kind, uint32_t unitSize,
                          int64_t packSize, const std::string& packSHA256, uint64_t count) {
  out.append(kind.Magic);
  PutLE(out, kind.Version, 4);
  PutLE(out, unitSize, 4);
  PutLE(out, static_cast<uint64_t>(packSize), 8);
  PutHexDigest(out, packSHA256);
  PutLE(out, count, 8);
}

Result<PackFileHeader> ParsePackFileHeader(std::string_view in, const PackFileKind& kind) {
  auto bad = [&kind](const std::string& why) { return Fail(Error::Wrap(kind.What, Error(why))); };
  const std::string unit(kind.Unit);
  // Must come first, since GetLE indexes its input without a bounds check.
  if (in.size() < kPackFileHeaderSize) {
    return bad("too short for a header (" + std::to_string(in.size()) + " bytes)");
  }
  if (in.substr(0, kind.Magic.size()) != kind.Magic) return bad(std::string(kind.NotMagic));
  uint64_t version = GetLE(in, 8, 4);
  if (version != kind.Version) {
    return bad("unsupported format version " + std::to_string(version));
  }
  PackFileHeader h;
  uint64_t unitSize = GetLE(in, 12, 4);
  if (unitSize < kind.MinUnitSize || unitSize > kind.MaxUnitSize ||
      !std::has_single_bit(unitSize)) {
    return bad("invalid " + unit + " size " + std::to_string(unitSize));
  }
  h.UnitSize = static_cast<uint32_t>(unitSize);
  uint64_t packSize = GetLE(in, 16, 8);
  // Leaves room for one unit above the size, so the rounding below cannot wrap and the size fits
  // the signed PackSize.
  if (packSize > static_cast<uint64_t>(INT64_MAX) - kind.MaxUnitSize) {
    return bad("invalid pack size " + std::to_string(packSize));
  }
  h.PackSize = static_cast<int64_t>(packSize);
  h.PackSHA256 = HexEncode(reinterpret_cast<const unsigned char*>(in.data()) + 24, 32);
  uint64_t count = GetLE(in, 56, 8);
  // With 1 MiB units, 2,500,000 bytes need 3 units; an empty pack needs 0.
  if (count != (packSize + unitSize - 1) / unitSize) {
    return bad(unit + " count " + std::to_string(count) + " does not match pack size " +
               std::to_string(packSize) + " and " + unit + " size " + std::to_string(unitSize));
  }
  // count is bounded by the pack size here; the product cannot overflow for
  // any input of a size that fits in memory, and a mismatch is refused.
  if ((in.size() - kPackFileHeaderSize) % kind.EntrySize != 0 ||
      (in.size() - kPackFileHeaderSize) / kind.EntrySize != count) {
    return bad("length " + std::to_string(in.size()) + " does not hold " + std::to_string(count) +
               " " + unit + "s");
  }
  h.Count = count;
  return h;
}

}  // namespace dh
