/*
 * Checks the block index of a pack, which holds a weak sum and a strong hash for each block.
 * BuildBlockIndex makes it from a pack file, EncodeBlockIndex turns it into bytes, and
 * ParseBlockIndex reads those bytes back or returns an error. The tests cover the choice of block
 * size, the rolling form of the weak sum, a round trip through all three functions, fixed expected
 * bytes, and damaged input.
 */
#include "update/patch/block_index.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "support/test_util.h"

namespace dh {
namespace {

using test::PatternedBytes;
using test::Sha256Hex;
using test::TempDir;
using test::WriteFileOrDie;

constexpr int64_t kGiB = int64_t{1} << 30;

TEST(BlockIndexFormat, BlockSizeKeepsTheIndexSmall) {
  struct Case {
    int64_t pack;
    uint32_t want;
  };
  // The block size doubles once a pack would need more than 524288 blocks. 8 GiB at 16384 is
  // exactly that many, so one byte more moves to 32768; 20 GiB would still need 655360 blocks at
  // that size and moves to 65536. The last row shows the growth stopping at kMaxBlockSize.
  const Case cases[] = {
      {0, 16384},
      {1, 16384},
      {kGiB, 16384},
      {8 * kGiB, 16384},
      {8 * kGiB + 1, 32768},
      {20 * kGiB, 65536},
      {int64_t{1} << 50, kMaxBlockSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pack);
    uint32_t b = ChooseBlockSize(c.pack);
    EXPECT_EQ(b, c.want);
    // Small packs are left out because the fixed header outweighs them: a 1-byte pack has a
    // 76-byte index. At 1 MiB there are 64 blocks and 832 index bytes, which is within the limit.
    if (c.pack >= (int64_t{1} << 20) && c.pack <= 64 * kGiB) {
      // Rounds up so that a partial last block counts: 8 GiB + 1 at 32768 gives 262145 blocks.
      int64_t blocks = (c.pack + b - 1) / b;
      int64_t indexBytes = static_cast<int64_t>(kBlockIndexHeaderSize) +
                           blocks * static_cast<int64_t>(kBlockIndexEntrySize);
      EXPECT_LE(indexBytes * 1000, c.pack) << "index above 0.1 % of the pack";
    }
  }
}

TEST(BlockIndexFormat, RollingChecksumEqualsTheChecksumOfEveryWindow) {
  // The zero run gives windows whose bytes are all equal to zero, and the closing bytes above 0x7f
  // would expose a sum that treats char as signed.
  const std::string data = PatternedBytes(5000, 7) + std::string(300, '\0') + "\xff\xfe\x80";
  for (size_t window : {1u, 2u, 17u, 1024u}) {
    SCOPED_TRACE(window);
    RollingChecksum r;
    r.Reset(data.data(), window);
    for (size_t at = 0;; ++at) {
      ASSERT_EQ(r.Value(), WeakChecksum(data.data() + at, window)) << "at " << at;
      // The check comes before the roll because the last window has no following byte to take in.
      // With 5303 bytes and a window of 1024, the loop ends at 4279.
      if (at + window >= data.size()) break;
      // Takes the byte leaving at the front first, then the one entering at the back. The casts
      // keep bytes from 0x80 up from turning negative where char is signed.
      r.Roll(static_cast<unsigned char>(data[at]), static_cast<unsigned char>(data[at + window]));
    }
  }
  EXPECT_NE(WeakChecksum("ab", 2), WeakChecksum("ba", 2)) << "order matters";
}

TEST(BlockIndexFormat, BuildsEncodesAndReadsBack) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string pack;
    uint32_t blockSize;
    int64_t blocks;
  };
  // A partial block counts as a block: 5000 bytes are four blocks of 1024 and one of 904. A block
  // size of 0 asks for the default, so 40000 bytes become two blocks of 16384 and one of 7232.
  const Case cases[] = {
      {"empty pack", "", 1024, 0},
      {"shorter than a block", "tiny", 1024, 1},
      {"whole blocks", PatternedBytes(4096, 1), 1024, 4},
      {"short last block", PatternedBytes(5000, 2), 1024, 5},
      {"default block size", PatternedBytes(40000, 3), 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / "pack";
    WriteFileOrDie(path, c.pack);
    auto built = BuildBlockIndex(path, c.blockSize);
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    EXPECT_EQ(built->BlockCount(), c.blocks);
    EXPECT_EQ(built->PackSize, static_cast<int64_t>(c.pack.size()));
    EXPECT_EQ(built->PackSHA256, Sha256Hex(c.pack));
    // Recomputes both sums from the pack's own bytes, which also checks BlockOffset and
    // BlockLength, including the short last block.
    for (int64_t i = 0; i < built->BlockCount(); ++i) {
      const std::string block = c.pack.substr(built->BlockOffset(i), built->BlockLength(i));
      EXPECT_EQ(built->Weak[i], WeakChecksum(block.data(), block.size()));
      EXPECT_EQ(built->Strong[i], StrongBlockHash(block.data(), block.size()));
    }
    const std::string encoded = EncodeBlockIndex(*built);
    // An empty pack encodes to the 64-byte header alone; five blocks add 12 bytes each, making
    // 124.
    EXPECT_EQ(encoded.size(), kBlockIndexHeaderSize + kBlockIndexEntrySize * c.blocks);
    auto back = ParseBlockIndex(encoded);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->BlockSize, built->BlockSize);
    EXPECT_EQ(back->PackSize, built->PackSize);
    EXPECT_EQ(back->PackSHA256, built->PackSHA256);
    EXPECT_EQ(back->Weak, built->Weak);
    EXPECT_EQ(back->Strong, built->Strong);
  }
  EXPECT_FALSE(BuildBlockIndex(tmp / "missing").has_value());
  // The pack exists here, so the refusal can only come from the block size and not from a missing
  // file.
  WriteFileOrDie(tmp / "pack", "x");
  EXPECT_FALSE(BuildBlockIndex(tmp / "pack", 3000).has_value()) << "not a power of two";
}

// Fixed bytes written out, so that the format cannot drift with the code that
// both writes and reads it: the weak sum and strong hash of fixed blocks, and
// the whole index of a fixed three-block pack (1024-byte blocks, 2500 bytes).
TEST(BlockIndexFormat, GoldenVectors) {
  std::string pack(2500, '\0');
  for (size_t i = 0; i < pack.size(); ++i) {
    // The i * 7 part repeats every 256 bytes, so on its own it would make the first two blocks
    // identical. The i >> 10 term shifts each 1024-byte block: they start with 3, 32 and 61.
    pack[i] = static_cast<char>((i * 7 + (i >> 10) * 29 + 3) & 0xff);
  }
  struct Block {
    size_t offset, length;
    uint32_t weak;
    uint64_t strong;
  } blocks[] = {
      {0, 1024, 0x769dc0e2u, 0x9b81661c641c72b1ull},
      {1024, 1024, 0xf2449fe3u, 0x9c61c247eef582a6ull},
      {2048, 452, 0x39ebdf36u, 0x8f6598eef4ee5aa9ull},
  };
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.offset);
    EXPECT_EQ(WeakChecksum(pack.data() + b.offset, b.length), b.weak);
    EXPECT_EQ(StrongBlockHash(pack.data() + b.offset, b.length), b.strong);
    // Reset over a whole block must agree with WeakChecksum, so one constant pins both.
    RollingChecksum rolling;
    rolling.Reset(pack.data() + b.offset, b.length);
    EXPECT_EQ(rolling.Value(), b.weak);
  }
  EXPECT_EQ(StrongBlockHash("", 0), 0x2d06800538d394c2ull) << "XXH3-64 of nothing";

  // Integers are little-endian: 2500 is 0x9c4 and appears as c409 followed by zeros, and weak sum
  // 0x769dc0e2 appears as e2c09d76. The SHA-256 keeps its usual byte order.
  const std::string want =
      "4448424c4b494458"                                                  // magic
      "01000000"                                                          // version 1
      "00040000"                                                          // block size 1024
      "c409000000000000"                                                  // pack size 2500
      "77bf32be720d47847012d7a8a3af38da7903c0f2f49c8d31b55d0e1510fa5b36"  // pack SHA-256
      "0300000000000000"                                                  // 3 blocks
      "e2c09d76b1721c641c66819b"   // block 0: weak sum, strong hash
      "e39f44f2a682f5ee47c2619c"   // block 1
      "36dfeb39a95aeef4ee98658f";  // block 2
  TempDir tmp;
  WriteFileOrDie(tmp / "pack", pack);
  auto built = BuildBlockIndex(tmp / "pack", 1024);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  EXPECT_EQ(built->PackSHA256, "77bf32be720d47847012d7a8a3af38da7903c0f2f49c8d31b55d0e1510fa5b36");
  const std::string encoded = EncodeBlockIndex(*built);
  EXPECT_EQ(HexEncode(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size()),
            want);

  auto read = ParseBlockIndex(encoded);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->BlockSize, 1024u);
  EXPECT_EQ(read->PackSize, 2500);
  EXPECT_EQ(read->Weak, (std::vector<uint32_t>{blocks[0].weak, blocks[1].weak, blocks[2].weak}));
  EXPECT_EQ(read->Strong,
            (std::vector<uint64_t>{blocks[0].strong, blocks[1].strong, blocks[2].strong}));
}

TEST(BlockIndexFormat, RefusesMalformedFiles) {
  TempDir tmp;
  // 5000 bytes in blocks of 1024 give five entries, so the valid index is 64 + 5 * 12 = 124 bytes
  // long. Each case below damages a copy of it.
  WriteFileOrDie(tmp / "pack", PatternedBytes(5000, 4));
  auto built = BuildBlockIndex(tmp / "pack", 1024);
  ASSERT_TRUE(built.has_value());
  const std::string good = EncodeBlockIndex(*built);
  // Overwrites bytes in place, so the length stays the same. The offsets used are 0 for the magic,
  // 8 for the version, 12 for the block size, 16 for the pack size and 56 for the block count.
  // Values with zero bytes need an explicit length, since a plain literal would end at the first
  // zero.
  auto patched = [&](size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // Most rows break one field and leave the rest valid. Pack size 0x1401 is 5121, one byte more
  // than five blocks hold, so a count of 5 no longer fits. 512 is a power of two but below the
  // minimum. The largest int64 must be refused as a size, since adding 1023 to round up to blocks
  // would overflow.
  const Case cases[] = {
      {"empty", "", "block index: too short for a header (0 bytes)"},
      {"header cut short", good.substr(0, 63), "block index: too short for a header (63 bytes)"},
      {"wrong magic", patched(0, "DHBLKIDY"), "block index: not a block index"},
      {"another version", patched(8, std::string("\2\0\0\0", 4)),
       "block index: unsupported format version 2"},
      {"block size not a power of two", patched(12, std::string("\x01\x04\0\0", 4)),
       "block index: invalid block size 1025"},
      {"block size too small", patched(12, std::string("\0\2\0\0", 4)),
       "block index: invalid block size 512"},
      {"block count for another size", patched(56, std::string("\6\0\0\0\0\0\0\0", 8)),
       "block index: block count 6 does not match pack size 5000 and block size 1024"},
      {"pack size beyond the blocks", patched(16, std::string("\x01\x14\0\0\0\0\0\0", 8)),
       "block index: block count 5 does not match pack size 5121 and block size 1024"},
      {"entry missing", good.substr(0, good.size() - 12),
       "block index: length 112 does not hold 5 blocks"},
      {"bytes after the entries", good + "x", "block index: length 125 does not hold 5 blocks"},
      {"huge pack size", patched(16, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8)),
       "block index: invalid pack size 9223372036854775807"},
      // 2^62 bytes in 2^52 blocks of 1 KiB: a consistent header whose
      // entries are not there.
      {"count of a huge pack without its entries",
       patched(16, std::string("\0\0\0\0\0\0\0\x40", 8))
           .replace(56, 8, std::string("\0\0\0\0\0\0\x10\0", 8)),
       "block index: length 124 does not hold 4503599627370496 blocks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseBlockIndex(c.bytes);
    ASSERT_FALSE(r.has_value());
    // Comparing the full message shows which check refused the input, so a case cannot pass
    // because some other check fired first.
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace dh
