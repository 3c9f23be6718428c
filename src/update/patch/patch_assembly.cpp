#include "update/patch/patch_assembly.h"

// A patch that costs what changed: the installed pack cloned (or copied)
// where its pieces did not change, the changed pieces rebuilt
// from the installed bytes that still fit and the blocks fetched for the
// rest, each piece checked whole before it lands.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/file_clone.h"
#include "platform/file_writers.h"
#include "platform/files.h"
#include "update/digest/hashed_writer.h"
#include "update/digest/sha256.h"
#include "update/patch/block_index.h"
#include "update/patch/pack_file_header.h"

namespace dh {
namespace {

// Changed pieces are rebuilt this many at a time (bounded memory).
constexpr int64_t kRunPieces = 16;
// Two fetched stretches of one run fewer local bytes apart than this are one
// request.
constexpr int64_t kCoalesceGap = 64 * 1024;
// Unchanged runs are copied in steps of this size (without a clone).
constexpr int64_t kCopyStep = 8 << 20;
constexpr int64_t kReadAhead = 4 * kCopyStep;

// All len bytes of fd from `at`: a file that ends before them fails.
Result<void> preadAll(int fd, char* buf, int64_t len, int64_t at, const std::string& path) {
  if (len <= 0) return Ok();
  auto got = PreadFull(fd, buf, static_cast<size_t>(len), at, path);
  if (!got) return Fail(got.error());
  if (static_cast<int64_t>(*got) < len) return Fail("read " + path + ": the file ended early");
  return Ok();
}

// The installed pack is still the file the record's entry holds for: the same
// identity, and nobody writing it.
Result<void> stillVouched(int fd, const InstalledPack& installed) {
  auto now = FileIdentityOf(fd, installed.Path);
  if (!now || *now != installed.Vouched.Identity || FileWritersOf(fd) != FileWriters::kNone) {
    return Fail(installed.Path + " changed since its digest was recorded");
  }
  return Ok();
}

class Assembler {
 public:
  Assembler(const Context& ctx, const AssemblyRequest& req)
      : ctx_(ctx), req_(req), index_(req.Index), hashes_(req.Hashes) {}

  Result<AssembledPack> run() {
    const InstalledPack& old = req_.Installed;
    src_ = UniqueFd(::open(old.Path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src_.valid()) return Fail(Error::FromErrno("open " + old.Path, errno));
    if (auto r = stillVouched(src_.get(), old); !r) return Fail(r.error());
    auto created = CreateFreshFile(req_.DestPath, 0644);
    if (!created) return Fail(created.error());
    dst_ = std::move(*created);

    if (req_.MayClone) {
      out_.Cloned = CloneWholeFile(src_.get(), dst_.get(), old.Path, req_.DestPath).has_value();
      // What was cloned is the vouched content only if the file had not moved
      // on by the time the clone was made.
      if (out_.Cloned) {
        if (auto r = stillVouched(src_.get(), old); !r) return Fail(r.error());
      }
    }
    if (out_.Cloned) {
      if (::ftruncate(dst_.get(), index_.PackSize) != 0) {
        return Fail(Error::FromErrno("truncate " + req_.DestPath, errno));
      }
      // The clone's own bytes are read back through a descriptor of its own,
      // checked to be the file being made.
      reader_ = UniqueFd(::open(req_.DestPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      auto mine = FileIdentityOf(dst_.get(), req_.DestPath);
      auto read = reader_.valid() ? FileIdentityOf(reader_.get(), req_.DestPath) : mine;
      if (!reader_.valid() || !mine || !read || mine->Device != read->Device ||
          mine->Inode != read->Inode) {
        return Fail("open " + req_.DestPath + ": another file took its name");
      }
    } else {
      // Without a clone the whole file is written in order and hashed from
      // the very buffers it is written from, with direct I/O where the
      // volume allows it: one pass, as a download.
      writer_ = std::make_unique<HashedFileWriter>(dst_.get(), req_.DestPath);
    }

    const int64_t pieces = hashes_.PieceCount();
    for (int64_t j = 0; j < pieces;) {
      if (auto err = ctx_.Err()) return Fail(*err);
      const bool same = req_.Plan.Unchanged[static_cast<size_t>(j)];
      int64_t k = j + 1;
      while (k < pieces && req_.Plan.Unchanged[static_cast<size_t>(k)] == same &&
             (same || k - j < kRunPieces)) {
        ++k;
      }
      const int64_t from = hashes_.PieceOffset(j);
      const int64_t to = hashes_.PieceOffset(k - 1) + hashes_.PieceLength(k - 1);
      if (same) {
        out_.UnchangedBytes += to - from;
        if (!out_.Cloned) {
          if (auto r = copyUnchanged(from, to); !r) return Fail(r.error());
        }
      } else if (auto r = rebuild(j, k); !r) {
        return Fail(r.error());
      }
      j = k;
    }

    if (out_.Cloned) {
      out_.SHA256 = index_.PackSHA256;
    } else {
      auto digest = writer_->Finish();
      writer_.reset();
      if (!digest) return Fail(digest.error());
      if (*digest != index_.PackSHA256) {
        return Fail("SHA-256 mismatch for the assembled pack: got " + *digest + ", want " +
                    index_.PackSHA256);
      }
      out_.SHA256 = *digest;
    }
    if (auto r = SyncFileDescriptor(dst_.get(), req_.DestPath); !r) return Fail(r.error());
    auto identity = FileIdentityOf(dst_.get(), req_.DestPath);
    if (!identity) return Fail(identity.error());
    out_.Identity = *identity;
    if (auto r = dst_.close(req_.DestPath); !r) return Fail(r.error());
    return out_;
  }

 private:
  // Pieces [j, k), none unchanged: the installed bytes of each block that
  // still has them at its offset, fetched bytes for the others; every piece
  // checked against its SHA-256 before anything of it is written.
  Result<void> rebuild(int64_t j, int64_t k) {
    const int64_t from = hashes_.PieceOffset(j);
    const int64_t to = hashes_.PieceOffset(k - 1) + hashes_.PieceLength(k - 1);
    const int64_t len = to - from;
    if (static_cast<int64_t>(bufSize_) < len) {
      buf_.reset(new char[static_cast<size_t>(len)]);
      bufSize_ = static_cast<size_t>(len);
    }
    char* buf = buf_.get();
    const int64_t oldSize = req_.Installed.Vouched.Identity.Size;
    const int64_t local = std::clamp<int64_t>(oldSize - from, 0, len);
    // A clone's own bytes are read (they are what stays in the new file,
    // whatever happens to the installed pack meanwhile); a copy's come from
    // the installed pack.
    if (local > 0) {
      auto r = out_.Cloned ? preadAll(reader_.get(), buf, local, from, req_.DestPath)
                           : preadAll(src_.get(), buf, local, from, req_.Installed.Path);
      if (!r) return r;
    }
    // Blocks that still hold their bytes at their own offset stay; moved ones
    // are read from where the installed release's index puts them; the rest
    // are fetched, neighbours less than kCoalesceGap apart in one request.
    const int64_t B = index_.BlockSize;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // offsets in the pack
    std::vector<Move> moves;
    for (int64_t b = from / B; b * B < to; ++b) {
      const int64_t at = b * B;
      const int64_t blen = index_.BlockLength(b);
      const bool kept = at + blen <= from + local &&
                        StrongBlockHash(buf + (at - from), static_cast<size_t>(blen)) ==
                            index_.Strong[static_cast<size_t>(b)];
      if (kept) continue;
      if (auto was = movedFrom(b, buf + (at - from)); was && *was) {
        out_.MovedBytes += blen;
        if (!moves.empty() && moves.back().To + moves.back().Length == at &&
            moves.back().From + moves.back().Length == **was) {
          moves.back().Length += blen;
        } else {
          moves.push_back(Move{**was, at, blen});
        }
        continue;
      } else if (!was) {
        return Fail(was.error());
      }
      // A moved block between two fetched ones is not fetched with them.
      const bool movedBetween =
          !moves.empty() && !ranges.empty() && moves.back().To > ranges.back().second;
      if (!ranges.empty() && at - ranges.back().second < kCoalesceGap && !movedBetween) {
        ranges.back().second = at + blen;
      } else {
        ranges.emplace_back(at, at + blen);
      }
    }
    for (const auto& range : ranges) {
      // Named copies: lambdas may not capture structured bindings in every
      // compiler the project builds with.
      const int64_t a = range.first;
      const int64_t e = range.second;
      int64_t at = a;
      auto r = req_.Fetch(a, e - a, [&](const char* data, size_t n) -> Result<void> {
        if (auto err = ctx_.Err()) return Fail(*err);
        const int64_t take = std::min<int64_t>(static_cast<int64_t>(n), e - at);
        std::copy(data, data + take, buf + (at - from));
        at += take;
        return Ok();
      });
      if (!r) return r;
      if (at != e) return Fail("range of the new pack ended early");
      out_.FetchedBytes += e - a;
      if (req_.Fetched) req_.Fetched(out_.FetchedBytes);
    }
    for (int64_t p = j; p < k; ++p) {
      Sha256 sha;
      sha.Update(buf + (hashes_.PieceOffset(p) - from),
                 static_cast<size_t>(hashes_.PieceLength(p)));
      if (sha.FinishHex() != hashes_.Pieces[static_cast<size_t>(p)]) {
        return Fail("piece " + std::to_string(p) + " failed its check");
      }
    }
    // A clone already holds the kept blocks and takes the moved ones by range
    // clones where it can; a copy needs the whole run.
    if (out_.Cloned) {
      for (auto [a, e] : ranges) {
        if (auto r = PwriteAll(dst_.get(), buf + (a - from), static_cast<size_t>(e - a), a,
                               req_.DestPath);
            !r)
          return r;
        out_.WrittenBytes += e - a;
      }
      for (const Move& m : moves) {
        if (CloneRange(src_.get(), m.From, dst_.get(), m.To, m.Length)) {
          out_.MovedClonedBytes += m.Length;
          continue;
        }
        if (auto r = PwriteAll(dst_.get(), buf + (m.To - from), static_cast<size_t>(m.Length), m.To,
                               req_.DestPath);
            !r) {
          return r;
        }
        out_.WrittenBytes += m.Length;
      }
      // The moved bytes were checked as read from the installed pack; what
      // was cloned is those bytes only if the pack did not change since.
      if (!moves.empty()) {
        if (auto r = stillVouched(src_.get(), req_.Installed); !r) return r;
      }
    } else {
      if (auto r = writer_->Append(buf, static_cast<size_t>(len)); !r) return r;
      out_.WrittenBytes += len;
    }
    return Ok();
  }

  struct Move {
    int64_t From = 0;  // in the installed pack
    int64_t To = 0;    // in the new one
    int64_t Length = 0;
  };

  // Where new block b lay in the installed pack, when its old index holds a
  // block with b's hashes: the installed bytes there are read into `into`
  // and must match b's. Nothing when it is not there.
  Result<std::optional<int64_t>> movedFrom(int64_t b, char* into) {
    const auto& old = req_.Installed.Index;
    if (!old || old->BlockSize != index_.BlockSize) return std::optional<int64_t>{};
    if (oldBlocks_.empty()) {
      for (int64_t i = 0; i < old->BlockCount(); ++i) {
        if (old->BlockLength(i) == old->BlockSize) {
          oldBlocks_.emplace(old->Strong[static_cast<size_t>(i)], i);
        }
      }
    }
    const int64_t blen = index_.BlockLength(b);
    auto it = oldBlocks_.find(index_.Strong[static_cast<size_t>(b)]);
    if (blen != old->BlockSize || it == oldBlocks_.end()) return std::optional<int64_t>{};
    const int64_t at = old->BlockOffset(it->second);
    if (auto r = preadAll(src_.get(), into, blen, at, req_.Installed.Path); !r)
      return Fail(r.error());
    if (WeakChecksum(into, static_cast<size_t>(blen)) != index_.Weak[static_cast<size_t>(b)] ||
        StrongBlockHash(into, static_cast<size_t>(blen)) != index_.Strong[static_cast<size_t>(b)]) {
      return std::optional<int64_t>{};
    }
    return std::optional<int64_t>{at};
  }

  // Copies [from, to) of the installed pack into the new file (no clone):
  // read in steps, appended to the writer, which writes and hashes them.
  Result<void> copyUnchanged(int64_t from, int64_t to) {
    if (!copyBuf_) copyBuf_.reset(new char[kCopyStep]);
    for (int64_t at = from; at < to;) {
      if (auto err = ctx_.Err()) return Fail(*err);
      const int64_t n = std::min<int64_t>(kCopyStep, to - at);
#ifdef POSIX_FADV_WILLNEED
      // The disk reads the steps ahead while this one is written.
      ::posix_fadvise(src_.get(), at + n, kReadAhead, POSIX_FADV_WILLNEED);
#endif
      if (auto r = preadAll(src_.get(), copyBuf_.get(), n, at, req_.Installed.Path); !r) return r;
      if (auto r = writer_->Append(copyBuf_.get(), static_cast<size_t>(n)); !r) return r;
      at += n;
    }
    return Ok();
  }

  const Context& ctx_;
  const AssemblyRequest& req_;
  const BlockIndex& index_;
  const PackHashes& hashes_;
  UniqueFd src_;
  UniqueFd dst_;
  UniqueFd reader_;
  // Declared after dst_: destroyed first, while its descriptor is still open.
  std::unique_ptr<HashedFileWriter> writer_;
  std::unique_ptr<char[]> copyBuf_;
  std::unique_ptr<char[]> buf_;
  size_t bufSize_ = 0;
  // The installed release's full blocks by strong hash (built when first
  // needed).
  std::unordered_map<uint64_t, int64_t> oldBlocks_;
  AssembledPack out_;
};

}  // namespace

std::optional<InstalledPack> InstalledPackOf(const std::string& packPath,
                                             const std::string& hashesPath,
                                             const std::string& knownDigestsPath,
                                             const std::string& indexPath) {
  KnownDigests digests(knownDigestsPath);
  auto vouched = digests.Holding(packPath);
  if (!vouched) return std::nullopt;
  // A hashes file is 0.003 % of its pack: 64 MiB stands for a 2 TiB pack.
  auto bytes = ReadRecordFile(hashesPath, static_cast<size_t>(kMaxPackFileBytes));
  if (!bytes) return std::nullopt;
  auto hashes = PackHashesFor(*bytes, vouched->Identity.Size, vouched->SHA256);
  if (!hashes) return std::nullopt;
  InstalledPack out{.Path = packPath, .Vouched = *vouched, .Hashes = std::move(*hashes)};
  if (!indexPath.empty()) {
    auto kept = ReadRecordFile(indexPath, static_cast<size_t>(kMaxPackFileBytes));
    if (kept) out.Index = BlockIndexFor(*kept, vouched->Identity.Size, vouched->SHA256);
  }
  return out;
}

std::optional<AssemblyPlan> PlanPieces(const PackHashes& hashes, const InstalledPack& installed) {
  const PackHashes& old = installed.Hashes;
  if (hashes.PieceSize == 0 || hashes.PieceSize != old.PieceSize ||
      old.PackSHA256 != installed.Vouched.SHA256 ||
      old.PackSize != installed.Vouched.Identity.Size) {
    return std::nullopt;
  }
  AssemblyPlan plan;
  plan.Unchanged.resize(static_cast<size_t>(hashes.PieceCount()));
  for (int64_t j = 0; j < hashes.PieceCount(); ++j) {
    const bool same = j < old.PieceCount() && old.PieceLength(j) == hashes.PieceLength(j) &&
                      old.Pieces[static_cast<size_t>(j)] == hashes.Pieces[static_cast<size_t>(j)];
    plan.Unchanged[static_cast<size_t>(j)] = same;
    (same ? plan.UnchangedBytes : plan.ChangedBytes) += hashes.PieceLength(j);
  }
  if (plan.UnchangedBytes == 0) return std::nullopt;
  return plan;
}

std::optional<AssemblyPlan> PlanAssembly(const BlockIndex& index, const PackHashes& hashes,
                                         const InstalledPack& installed) {
  if (hashes.PieceSize == 0 || hashes.PieceSize % index.BlockSize != 0 ||
      hashes.PackSize != index.PackSize || hashes.PackSHA256 != index.PackSHA256) {
    return std::nullopt;
  }
  return PlanPieces(hashes, installed);
}

Result<AssembledPack> AssemblePack(const Context& ctx, const AssemblyRequest& req) {
  Assembler a(ctx, req);
  return a.run();
}

}  // namespace dh
