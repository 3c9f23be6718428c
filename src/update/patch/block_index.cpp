/*
 * Builds, stores and reloads the per-block sums by which a launcher recognises pack bytes it
 * already holds. BuildBlockIndex reads a pack in large chunks and lets up to three threads work on
 * each one: block sums, piece hashes and the whole-pack SHA-256. All of them share one buffer, so
 * both helpers are joined before the next read overwrites it. WeakChecksum and RollingChecksum
 * reach the same value by different routes, and a search by rolling window works only while they
 * agree.
 */
#include "update/patch/block_index.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/c_handle.h"
#include "base/text.h"
#include "platform/files.h"
#include "update/digest/sha256.h"
#include "update/patch/pack_file_header.h"

namespace dh {
namespace {

constexpr int64_t kBlockCountLimit = int64_t{1} << 19;
constexpr uint32_t kDefaultMinBlock = 16 * 1024;
// Must equal RollingChecksum::kOffset, or rolled sums would no longer match those stored in an
// index. Being nonzero, it makes zero bytes count too.
constexpr uint32_t kWeakOffset = 31;

constexpr PackFileKind kBlockIndexKind{
    .What = "block index",
    .Magic = kBlockIndexMagic,
    .NotMagic = "not a block index",
    .Version = kBlockIndexVersion,
    .Unit = "block",
    .MinUnitSize = kMinBlockSize,
    .MaxUnitSize = kMaxBlockSize,
    .EntrySize = kBlockIndexEntrySize,
};
// The header is written by the shared pack-file code, but entries are located with this file's own
// constant, so the two sizes have to stay equal.
static_assert(kBlockIndexHeaderSize == kPackFileHeaderSize);

// Multiplies both sums as one 64-bit number and keeps the upper half, so that the top bits depend
// on a and b alike; the block search picks its filter bit from those top bits. The result is
// stored in index files, so changing this makes existing indexes useless.
uint32_t mixWeak(uint32_t a, uint32_t b) {
  uint64_t v = (static_cast<uint64_t>(a) << 32) | b;
  return static_cast<uint32_t>((v * 0x9E3779B97F4A7C15ull) >> 32);
}

}  // namespace

// For 40 KiB in blocks of 16 KiB, block 2 starts at 32 KiB and is 8 KiB long. An index past the
// last block gives zero or a negative length.
int64_t BlockIndex::BlockLength(int64_t i) const {
  int64_t start = BlockOffset(i);
  return std::min<int64_t>(BlockSize, PackSize - start);
}

uint32_t ChooseBlockSize(int64_t packSize) {
  // A 20 GiB pack needs 655360 blocks at 32 KiB, above the limit of 524288, and 327680 at 64 KiB,
  // so 64 KiB is chosen. At kMaxBlockSize the doubling ends even if the count is still above the
  // limit.
  uint32_t size = kDefaultMinBlock;
  while (size < kMaxBlockSize && (packSize + size - 1) / size > kBlockCountLimit) size <<= 1;
  return size;
}

// a = Σ (x_j + K), b = Σ (n - j)(x_j + K) = n·a − Σ j·(x_j + K), all modulo
// 2^32. Written as two independent sums so that the compiler vectorises it.
uint32_t WeakChecksum(const char* data, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  // Fixed-width lanes of additions only, so the loop vectorises without a
  // multiply: lane k sees the bytes j = kLanes·t + k. After T groups,
  // sums[k] = Σ_t x and prefix[k] = Σ_t (T − t)·x, hence Σ_t t·x =
  // T·sums[k] − prefix[k].
  constexpr size_t kLanes = 32;
  uint32_t sums[kLanes] = {};
  uint32_t prefix[kLanes] = {};
  const size_t groups = len / kLanes;
  for (size_t t = 0; t < groups; ++t) {
    const unsigned char* g = p + t * kLanes;
    for (size_t k = 0; k < kLanes; ++k) {
      sums[k] += g[k];
      // Adding the running sum weights earlier groups more: after three groups a lane holds 3·x0 +
      // 2·x1 + x2. Taking that from 3·(x0 + x1 + x2) leaves x1 + 2·x2, the sum of t·x.
      prefix[k] += sums[k];
    }
  }
  uint32_t sum = 0;
  uint32_t weighted = 0;  // Σ j·x_j
  const auto T = static_cast<uint32_t>(groups);
  for (size_t k = 0; k < kLanes; ++k) {
    sum += sums[k];
    weighted += static_cast<uint32_t>(kLanes) * (T * sums[k] - prefix[k]) +
                static_cast<uint32_t>(k) * sums[k];
  }
  // The bytes after the last full group are weighted directly by their position; a buffer shorter
  // than 32 bytes is handled by this loop alone.
  for (size_t j = groups * kLanes; j < len; ++j) {
    sum += p[j];
    weighted += static_cast<uint32_t>(j) * p[j];
  }
  const auto n = static_cast<uint32_t>(len);
  uint32_t a = sum + n * kWeakOffset;
  // Σ j·K over j < n is K·n(n−1)/2; computed in 64 bits, then reduced.
  uint32_t jk = static_cast<uint32_t>(static_cast<uint64_t>(kWeakOffset) *
                                      (static_cast<uint64_t>(len) * (len - (len > 0)) / 2));
  // For the bytes 1 and 2: a = 3 + 2·31 = 65, weighted = 2, jk = 31, so b = 130 - 33 = 97.
  // RollingChecksum::Reset gets there stepwise, with a = 32, 65 and b = 32, 97.
  uint32_t b = n * a - (weighted + jk);
  return mixWeak(a, b);
}

// These values are stored in index files and compared with hashes of local blocks, so another hash
// function or seed would make existing indexes match nothing.
uint64_t StrongBlockHash(const char* data, size_t len) { return XXH3_64bits(data, len); }

void RollingChecksum::Reset(const char* data, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  a_ = 0;
  b_ = 0;
  len_ = static_cast<uint32_t>(len);
  for (size_t j = 0; j < len; ++j) {
    a_ += p[j] + kOffset;
    // Adding a_ after each byte counts the first byte len times and the last one once, the
    // weighting that Roll undoes for the byte that leaves.
    b_ += a_;
  }
}

uint32_t RollingChecksum::Value() const { return mixWeak(a_, b_); }

std::string EncodeBlockIndex(const BlockIndex& index) {
  std::string out;
  out.reserve(kBlockIndexHeaderSize + kBlockIndexEntrySize * index.Weak.size());
  EncodePackFileHeader(out, kBlockIndexKind, index.BlockSize, index.PackSize, index.PackSHA256,
                       index.Weak.size());
  for (size_t i = 0; i < index.Weak.size(); ++i) {
    PutLE(out, index.Weak[i], 4);
    // Weak alone sets the number of entries; a missing strong hash is written as zero so that each
    // entry keeps its 12 bytes.
    PutLE(out, i < index.Strong.size() ? index.Strong[i] : 0, 8);
  }
  return out;
}

Result<BlockIndex> ParseBlockIndex(std::string_view in) {
  auto header = ParsePackFileHeader(in, kBlockIndexKind);
  if (!header) return Fail(header.error());
  BlockIndex index;
  index.BlockSize = header->UnitSize;
  index.PackSize = header->PackSize;
  index.PackSHA256 = std::move(header->PackSHA256);
  // Both the allocation and the reads below rely on the header parser having matched Count to the
  // length of the input.
  index.Weak.resize(header->Count);
  index.Strong.resize(header->Count);
  size_t at = kBlockIndexHeaderSize;
  for (uint64_t i = 0; i < header->Count; ++i, at += kBlockIndexEntrySize) {
    index.Weak[i] = static_cast<uint32_t>(GetLE(in, at, 4));
    index.Strong[i] = GetLE(in, at + 4, 8);
  }
  return index;
}

std::optional<BlockIndex> BlockIndexFor(std::string_view bytes, int64_t packSize,
                                        std::string_view packSHA256) {
  auto parsed = ParseBlockIndex(bytes);
  // A well-formed index of a different pack is turned away as well, since its sums would describe
  // other bytes.
  if (!parsed || parsed->PackSize != packSize || parsed->PackSHA256 != ToLowerASCII(packSHA256)) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

Result<BlockIndex> BuildBlockIndex(const std::string& path, uint32_t blockSize,
                                   PackHashes* hashes) {
  // c_str() ends at the first NUL, so a path with one inside would open a different file than it
  // names.
  if (auto r = RefuseNul(path, "path"); !r) return Fail(r.error());
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return Fail(Error::FromErrno("open " + path, errno));
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  off_t end = ::lseek(f.get(), 0, SEEK_END);
  if (end < 0 || ::lseek(f.get(), 0, SEEK_SET) != 0) {
    return Fail(Error::FromErrno("seek " + path, errno));
  }
  BlockIndex index;
  index.BlockSize = blockSize != 0 ? blockSize : ChooseBlockSize(end);
  if (index.BlockSize < kMinBlockSize || index.BlockSize > kMaxBlockSize ||
      !std::has_single_bit(index.BlockSize)) {
    return Fail("block size " + std::to_string(index.BlockSize) + " is not a power of two from " +
                std::to_string(kMinBlockSize) + " to " + std::to_string(kMaxBlockSize));
  }
  // Whole blocks per read. The block sums of each read are computed on a
  // helper thread (and the piece hashes on another) while this one feeds the
  // same bytes to SHA-256.
  const size_t chunk = std::max<size_t>(index.BlockSize, 8u << 20);
  // With whole pieces in each chunk, no piece hash has to be carried over from one read to the
  // next.
  const size_t piece = ChoosePieceSize(index.BlockSize);  // divides chunk: both powers of two
  if (hashes != nullptr) {
    *hashes = PackHashes{};
    hashes->PieceSize = static_cast<uint32_t>(piece);
  }
  std::unique_ptr<char[]> buf(new char[chunk]);
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot initialise digest");
  }
  const int64_t expectedBlocks =
      (static_cast<int64_t>(end) + index.BlockSize - 1) / index.BlockSize;
  index.Weak.reserve(static_cast<size_t>(expectedBlocks));
  index.Strong.reserve(static_cast<size_t>(expectedBlocks));
  int64_t total = 0;
  for (;;) {
    size_t filled = 0;
    // read may return fewer bytes than asked for. Filling the chunk completely keeps block and
    // piece boundaries aligned, so only the last chunk can be short.
    while (filled < chunk) {
      ssize_t n = ::read(f.get(), buf.get() + filled, chunk - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno("read " + path, errno));
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    // Reached for an empty file, and when the size is an exact multiple of the chunk: 16 MiB in
    // chunks of 8 MiB ends on the third pass.
    if (filled == 0) break;
    const size_t first = index.Weak.size();
    const size_t blocks = (filled + index.BlockSize - 1) / index.BlockSize;
    // The vectors grow before the helper starts, so it writes into settled storage and no
    // reallocation happens under it.
    index.Weak.resize(first + blocks);
    index.Strong.resize(first + blocks);
    auto sums = [&, first, blocks, filled] {
      for (size_t b = 0; b < blocks; ++b) {
        size_t at = b * index.BlockSize;
        size_t len = std::min<size_t>(index.BlockSize, filled - at);
        index.Weak[first + b] = WeakChecksum(buf.get() + at, len);
        index.Strong[first + b] = StrongBlockHash(buf.get() + at, len);
      }
    };
    // Pieces is appended to by one thread at a time, and the join in each round keeps the hashes
    // in pack order.
    auto pieces = [&, filled] {
      if (hashes == nullptr) return;
      for (size_t at = 0; at < filled; at += piece) {
        Sha256 h;
        h.Update(buf.get() + at, std::min(piece, filled - at));
        hashes->Pieces.push_back(h.FinishHex());
      }
    };
    std::optional<std::thread> helper, second;
    try {
      helper.emplace(sums);
    } catch (const std::system_error&) {
      sums();  // no thread to be had: the same work, in turn
    }
    try {
      second.emplace(pieces);
    } catch (const std::system_error&) {
      pieces();
    }
    // The outcome is checked only after both joins: leaving the function with a joinable
    // std::thread would terminate the process.
    int hashed = EVP_DigestUpdate(sha.get(), buf.get(), filled);
    if (helper) helper->join();
    if (second) second->join();
    if (hashed != 1) return Fail("compute SHA-256 of " + path);
    total += static_cast<int64_t>(filled);
    if (filled < chunk) break;
  }
  // Taken from the bytes actually hashed, not from the size found by seeking, so that it belongs
  // to the same bytes as the digest.
  index.PackSize = total;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_DigestFinal_ex(sha.get(), md, &mdLen) != 1) return Fail("compute SHA-256 of " + path);
  index.PackSHA256 = HexEncode(md, mdLen);
  // Size and digest are filled in only on success; after a failure, hashes may already hold some
  // of the pieces.
  if (hashes != nullptr) {
    hashes->PackSize = index.PackSize;
    hashes->PackSHA256 = index.PackSHA256;
  }
  return index;
}

}  // namespace dh
