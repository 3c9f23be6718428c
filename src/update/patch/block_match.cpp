#include "update/patch/block_match.h"

// Finding the blocks of a new pack in local files: in place first, then by a
// rolling search where that failed.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <compare>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "platform/files.h"

namespace dh {
namespace {

// Bytes read per step; whole blocks, so in-place checks never straddle reads.
constexpr int64_t kReadStep = 1 << 20;
// A bitmap over the weak checksums of the blocks still missing, so that most
// positions of a rolling search are rejected by one bit test: about this many
// bits per block, within these sizes (8 KiB to 2 MiB), so that a search for a
// few blocks tests bits that stay in the core's nearest cache.
constexpr size_t kFilterBitsPerBlock = 64;
constexpr int kMinFilterBits = 16;
constexpr int kMaxFilterBits = 24;
// How far before block FirstBlock's offset a source is searched.
constexpr int64_t kSearchBehind = 8 << 20;

// A block still missing, under its sums: the search table is sorted by weak
// sum, then strong hash, so that a window finds the blocks with its very
// bytes without walking every block that merely shares its weak sum.
struct Wanted {
  uint32_t Weak = 0;
  uint64_t Strong = 0;
  int64_t Block = 0;

  auto operator<=>(const Wanted&) const = default;
};

class Matcher {
 public:
  Matcher(const Context& ctx, const BlockIndex& index, const MatchOptions& options)
      : ctx_(ctx),
        index_(index),
        options_(options),
        blockSize_(index.BlockSize),
        readStep_(std::max<int64_t>(kReadStep, index.BlockSize)) {
    result_.Blocks.resize(static_cast<size_t>(index.BlockCount()));
    first_ = std::clamp<int64_t>(options.FirstBlock, 0, index.BlockCount());
  }

  Result<BlockMatches> run(const std::vector<LocalSource>& sources) {
    buf_.reset(new char[static_cast<size_t>(readStep_ + blockSize_)]);
    for (size_t s = 0; s < sources.size() && missing() > 0; ++s) {
      if (auto r = inPlace(static_cast<int32_t>(s), sources[s]); !r) return Fail(r.error());
      if (missing() == 0) break;
      if (auto r = search(static_cast<int32_t>(s), sources[s]); !r) return Fail(r.error());
    }
    for (int64_t i = first_; i < index_.BlockCount(); ++i) {
      if (result_.Blocks[i].Source >= 0) result_.MatchedBytes += index_.BlockLength(i);
    }
    {
      MutexLock lock(progressMu_);
      result_.BytesRead = bytesRead_;
    }
    return std::move(result_);
  }

 private:
  int64_t missing() const { return index_.BlockCount() - first_ - found_; }
  bool isMissing(int64_t i) const { return result_.Blocks[i].Source < 0; }

  void assign(int64_t block, int32_t source, int64_t offset) {
    result_.Blocks[block] = BlockLocation{source, offset};
    ++found_;
  }

  // Safe from several threads.
  Result<void> progressed(int64_t bytes) DH_EXCLUDES(progressMu_) {
    if (auto err = ctx_.Err()) return Fail(*err);
    MutexLock lock(progressMu_);
    bytesRead_ += bytes;
    if (options_.KeepGoing && !options_.KeepGoing(bytesRead_)) {
      return Fail("block scan stopped");
    }
    return Ok();
  }

  // Every missing block whose bytes lie within [from, to) of the source at
  // its own offset (from and to on block boundaries, or to at the end).
  // Touches only those blocks' entries; returns how many it found.
  Result<int64_t> inPlaceStretch(int32_t s, const LocalSource& src, int64_t from, int64_t to,
                                 char* buf, const std::atomic<bool>& stop) {
    int64_t found = 0;
    for (int64_t at = from; at < to; at += readStep_) {
      if (stop.load(std::memory_order_relaxed)) break;
      auto got =
          PreadFull(src.Fd, buf, static_cast<size_t>(std::min(readStep_, to - at)), at, src.Path);
      if (!got) return Fail(got.error());
      if (auto r = progressed(static_cast<int64_t>(*got)); !r) return Fail(r.error());
      for (int64_t off = 0; off < static_cast<int64_t>(*got); off += blockSize_) {
        const int64_t block = (at + off) / blockSize_;
        const int64_t len = index_.BlockLength(block);
        if (!isMissing(block) || off + len > static_cast<int64_t>(*got)) continue;
        if (StrongBlockHash(buf + off, static_cast<size_t>(len)) == index_.Strong[block]) {
          result_.Blocks[block] = BlockLocation{s, at + off};
          ++found;
        }
      }
      if (static_cast<int64_t>(*got) < std::min(readStep_, to - at)) break;  // file shrank
    }
    return found;
  }

  // Every missing block whose bytes lie within the source at its own offset:
  // the range is cut into a few stretches of whole read steps, read at once.
  Result<void> inPlace(int32_t s, const LocalSource& src) {
    const int64_t start = index_.BlockOffset(first_);
    const int64_t end = std::min(src.Size, index_.PackSize);
    if (start >= end) return Ok();
    const int64_t steps = (end - start + readStep_ - 1) / readStep_;
    const int64_t parts = std::clamp<int64_t>(options_.Threads, 1, steps);
    std::vector<Result<int64_t>> results(static_cast<size_t>(parts), int64_t{0});
    std::atomic<bool> stop{false};
    auto run = [&](int64_t part, char* buf) {
      const int64_t from = start + steps * part / parts * readStep_;
      const int64_t to = std::min(end, start + steps * (part + 1) / parts * readStep_);
      results[part] = inPlaceStretch(s, src, from, to, buf, stop);
      if (!results[part]) stop = true;
    };
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<char[]>> bufs;
    for (int64_t part = 1; part < parts; ++part) {
      bufs.emplace_back(new char[static_cast<size_t>(readStep_)]);
      try {
        threads.emplace_back(run, part, bufs.back().get());
      } catch (const std::system_error&) {
        run(part, bufs.back().get());  // no thread to be had: read it here
      }
    }
    run(0, buf_.get());
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
      if (!r) return Fail(r.error());
      found_ += *r;
    }
    return Ok();
  }

  // The sums of the full-length blocks still missing, sorted, and a filter
  // over their weak sums.
  void buildTable() {
    table_.clear();
    for (int64_t i = first_; i < index_.BlockCount(); ++i) {
      if (!isMissing(i) || index_.BlockLength(i) != blockSize_) continue;
      table_.push_back(Wanted{index_.Weak[i], index_.Strong[i], i});
    }
    std::sort(table_.begin(), table_.end());
    filterBits_ = kMinFilterBits;
    while (filterBits_ < kMaxFilterBits &&
           (size_t{1} << filterBits_) < table_.size() * kFilterBitsPerBlock) {
      ++filterBits_;
    }
    filter_.assign(size_t{1} << (filterBits_ - 6), 0);
    for (const auto& entry : table_) {
      uint32_t bit = entry.Weak >> (32 - filterBits_);
      filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
    }
  }

  bool mayHold(uint32_t weak) const {
    uint32_t bit = weak >> (32 - filterBits_);
    return (filter_[bit >> 6] >> (bit & 63)) & 1;
  }

  // The stretches of the source that the in-place pass did not account for:
  // everything except the blocks it found there at their own offsets. A
  // window may start up to a block before a stretch, so that a block
  // straddling its start is found too.
  std::vector<std::pair<int64_t, int64_t>> stretches(int32_t s, const LocalSource& src) const {
    std::vector<std::pair<int64_t, int64_t>> out;
    auto add = [&](int64_t from, int64_t to) {
      from = std::max<int64_t>(0, from - (blockSize_ - 1));
      to = std::min(to, src.Size);
      if (from >= to) return;
      if (!out.empty() && from <= out.back().second) {
        out.back().second = std::max(out.back().second, to);
      } else {
        out.emplace_back(from, to);
      }
    };
    // From block FirstBlock on, the blocks wanted are looked for from a
    // little before where they would lie on: the source's bytes further back
    // held the blocks already in place, and rolling over all of them would
    // cost a continued patch the time a fresh one saves. A block moved
    // further back than that travels.
    int64_t covered = first_ > 0 ? std::max<int64_t>(0, index_.BlockOffset(first_) - kSearchBehind)
                                 : 0;  // end of the last block found in place
    for (int64_t i = first_; i < index_.BlockCount(); ++i) {
      const BlockLocation& at = result_.Blocks[i];
      if (at.Source != s || at.Offset != index_.BlockOffset(i)) continue;
      if (at.Offset > covered) add(covered, at.Offset);
      covered = at.Offset + index_.BlockLength(i);
    }
    if (src.Size > covered) add(covered, src.Size);
    return out;
  }

  // A view of the source's bytes [at, at + len), read into the buffer when
  // they are not there yet.
  Result<const char*> view(const LocalSource& src, int64_t at, int64_t len) {
    if (at < bufStart_ || at + len > bufStart_ + bufLen_) {
      auto got =
          PreadFull(src.Fd, buf_.get(), static_cast<size_t>(readStep_ + blockSize_), at, src.Path);
      if (!got) return Fail(got.error());
      bufStart_ = at;
      bufLen_ = static_cast<int64_t>(*got);
      if (auto r = progressed(bufLen_); !r) return Fail(r.error());
      if (at + len > bufStart_ + bufLen_) return static_cast<const char*>(nullptr);
    }
    return buf_.get() + (at - bufStart_);
  }

  // After block `block` matched right before `at`, the blocks that follow it
  // are tried at the offsets that follow. Returns where the run ended.
  Result<int64_t> followRun(int32_t s, const LocalSource& src, int64_t block, int64_t at) {
    for (int64_t next = block + 1; next < index_.BlockCount() && isMissing(next); ++next) {
      const int64_t len = index_.BlockLength(next);
      if (at + len > src.Size) break;
      auto v = view(src, at, len);
      if (!v) return Fail(v.error());
      if (*v == nullptr) break;
      if (StrongBlockHash(*v, static_cast<size_t>(len)) != index_.Strong[next]) break;
      assign(next, s, at);
      at += len;
    }
    return at;
  }

  Result<void> search(int32_t s, const LocalSource& src) {
    buildTable();
    bufStart_ = 0;
    bufLen_ = 0;
    const int64_t B = blockSize_;
    int64_t cursor = 0;  // everything before it has been searched
    for (auto [from, to] : stretches(s, src)) {
      int64_t p = std::max(from, cursor);
      RollingChecksum roll;
      bool rolling = false;
      while (p < to && p + B <= src.Size && !table_.empty() && missing() > 0) {
        auto v = view(src, p, B + 1 <= src.Size - p ? B + 1 : B);
        if (!v) return Fail(v.error());
        if (*v == nullptr) break;
        const char* w = *v;
        if (!rolling) {
          roll.Reset(w, static_cast<size_t>(B));
          rolling = true;
        }
        const uint32_t weak = roll.Value();
        int64_t matched = -1;
        if (mayHold(weak)) {
          auto sameWeak =
              std::equal_range(table_.begin(), table_.end(), Wanted{.Weak = weak},
                               [](const Wanted& x, const Wanted& y) { return x.Weak < y.Weak; });
          if (sameWeak.first != sameWeak.second) {
            const uint64_t strong = StrongBlockHash(w, static_cast<size_t>(B));
            auto same = std::equal_range(
                sameWeak.first, sameWeak.second, Wanted{.Weak = weak, .Strong = strong},
                [](const Wanted& x, const Wanted& y) { return x.Strong < y.Strong; });
            // Every missing block with these bytes is served by this window;
            // their entries are dropped, so that a run of equal blocks (runs
            // of zeros) is not looked up again at every position.
            for (auto it = same.first; it != same.second; ++it) {
              if (!isMissing(it->Block)) continue;
              assign(it->Block, s, p);
              matched = std::max(matched, it->Block);
            }
            table_.erase(same.first, same.second);
            // Windows that are candidates at every position (their weak sum
            // is a missing block's, their bytes are not) cost a block's
            // hashing each without a read: the scan is asked whether to go
            // on after about a read's worth of them as well.
            hashedUnread_ += B;
            if (hashedUnread_ >= readStep_) {
              hashedUnread_ = 0;
              if (auto r = progressed(0); !r) return Fail(r.error());
            }
          }
        }
        if (matched >= 0) {
          auto end = followRun(s, src, matched, p + B);
          if (!end) return Fail(end.error());
          p = *end;
          rolling = false;
          continue;
        }
        if (p + B >= src.Size) break;
        roll.Roll(static_cast<unsigned char>(w[0]), static_cast<unsigned char>(w[B]));
        ++p;
      }
      cursor = std::max(cursor, p);
    }
    // A short last block sits at the end of the file it came from.
    const int64_t last = index_.BlockCount() - 1;
    if (last >= first_ && isMissing(last) && index_.BlockLength(last) < B) {
      const int64_t len = index_.BlockLength(last);
      if (src.Size >= len) {
        auto v = view(src, src.Size - len, len);
        if (!v) return Fail(v.error());
        if (*v != nullptr && StrongBlockHash(*v, static_cast<size_t>(len)) == index_.Strong[last]) {
          assign(last, s, src.Size - len);
        }
      }
    }
    return Ok();
  }

  const Context& ctx_;
  const BlockIndex& index_;
  const MatchOptions& options_;
  const int64_t blockSize_;
  const int64_t readStep_;
  int64_t first_ = 0;
  int64_t found_ = 0;
  BlockMatches result_;
  std::unique_ptr<char[]> buf_;
  int64_t bufStart_ = 0;
  int64_t bufLen_ = 0;
  std::vector<Wanted> table_;
  int64_t hashedUnread_ = 0;  // bytes hashed by the search since the scan was last asked
  std::vector<uint64_t> filter_;
  int filterBits_ = kMaxFilterBits;
  Mutex progressMu_;
  int64_t bytesRead_ DH_GUARDED_BY(progressMu_) = 0;  // becomes result_.BytesRead
};

}  // namespace

double SampleInPlace(const BlockIndex& index, const std::vector<LocalSource>& sources,
                     int64_t firstBlock, int samples) {
  const int64_t first = std::clamp<int64_t>(firstBlock, 0, index.BlockCount());
  const int64_t left = index.BlockCount() - first;
  const int64_t n = std::min<int64_t>(std::max(samples, 0), left);
  if (n == 0) return 0;
  std::unique_ptr<char[]> buf(new char[index.BlockSize]);
  int64_t held = 0;
  for (int64_t k = 0; k < n; ++k) {
    // The middle of each of n equal stretches of the blocks left.
    const int64_t block = first + (2 * k + 1) * left / (2 * n);
    const int64_t len = index.BlockLength(block);
    for (const LocalSource& src : sources) {
      if (index.BlockOffset(block) + len > src.Size) continue;
      auto got = PreadFull(src.Fd, buf.get(), static_cast<size_t>(len), index.BlockOffset(block),
                           src.Path);
      if (got && static_cast<int64_t>(*got) == len &&
          StrongBlockHash(buf.get(), static_cast<size_t>(len)) == index.Strong[block]) {
        ++held;
        break;
      }
    }
  }
  return static_cast<double>(held) / static_cast<double>(n);
}

Result<BlockMatches> MatchLocalBlocks(const Context& ctx, const BlockIndex& index,
                                      const std::vector<LocalSource>& sources,
                                      const MatchOptions& options) {
  Matcher m(ctx, index, options);
  return m.run(sources);
}

}  // namespace dh
