#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/file_identity.h"
#include "update/digest/known_digest.h"
#include "update/patch/block_index.h"
#include "update/patch/pack_hashes.h"

namespace dh {

// Assembling a new pack from the installed one without scanning it: the
// piece hashes of both releases say which pieces did not change. The new
// file is a clone of the installed pack where its volume shares blocks, and
// only the blocks that differ are written into it; elsewhere the whole file
// is written in order (the unchanged pieces read from the installed pack, no
// scan needed) and hashed from the buffers it is written from.
//
// Proof of the result. On the clone path no byte is read again:
//  - the new index and piece hashes are the ones the signed manifest names
//    (their SHA-256 was compared by the caller) and describe the pack the
//    manifest names (size and SHA-256 in their headers);
//  - an unchanged piece is the installed pack's piece, whose SHA-256 the
//    installed release's piece hashes give; those describe the pack whose
//    SHA-256 the known-digest record vouches for, and the record holds for
//    the file that was cloned (its identity, taken on the open descriptor
//    before and right after the clone, is the recorded one, and nobody had it
//    open for writing);
//  - every other piece is checked whole against its SHA-256 before it is
//    written.
// So every piece of the file has the SHA-256 the new release publishes for
// it, and the file is the pack the manifest names. Without a clone the file
// is hashed whole as it is written, as any download is.

// What the installed pack brings: its path, the record's entry that holds
// for it, and its release's piece hashes (which must name the entry's digest).
struct InstalledPack {
  std::string Path;
  KnownDigest Vouched;
  PackHashes Hashes;
  // Its release's block index, when kept and describing the vouched pack:
  // it says where data that moved (bytes inserted or removed before it) lay
  // in the installed pack. It only points; what is taken from there is
  // checked against the new release's hashes like any other byte.
  std::optional<BlockIndex> Index{};
};

// The installed pack at packPath when the known-digest record at
// knownDigestsPath holds for it and the piece hashes kept at hashesPath
// describe the pack it vouches for; nothing otherwise. With indexPath, the
// block index kept there comes along when it describes that pack. Reads
// nothing of the pack.
std::optional<InstalledPack> InstalledPackOf(const std::string& packPath,
                                             const std::string& hashesPath,
                                             const std::string& knownDigestsPath,
                                             const std::string& indexPath = "");

// The pieces of the new pack that are the installed pack's, by index.
struct AssemblyPlan {
  std::vector<bool> Unchanged;  // one per piece of the new pack
  int64_t UnchangedBytes = 0;
  int64_t ChangedBytes = 0;
};

// The plan from the piece hashes alone (before the index is at hand), or
// nothing when they cannot be compared (other piece sizes, the installed
// hashes not the vouched pack's) or no piece is unchanged. A clone then
// writes at most ChangedBytes.
std::optional<AssemblyPlan> PlanPieces(const PackHashes& hashes, const InstalledPack& installed);

// The plan, or nothing when the two releases' hashes cannot be compared (other
// piece sizes, pieces not made of whole blocks, headers that do not describe
// the packs) or no piece is unchanged.
std::optional<AssemblyPlan> PlanAssembly(const BlockIndex& index, const PackHashes& hashes,
                                         const InstalledPack& installed);

// Fetches bytes [offset, offset + length) of the new pack, handing them to
// consume in order.
using RangeFetcher =
    std::function<Result<void>(int64_t offset, int64_t length,
                               const std::function<Result<void>(const char*, size_t)>& consume)>;

struct AssemblyRequest {
  const BlockIndex& Index;   // the new pack's
  const PackHashes& Hashes;  // the new pack's
  const InstalledPack& Installed;
  const AssemblyPlan& Plan;
  std::string DestPath;  // made afresh (whatever stands there is replaced)
  RangeFetcher Fetch;
  // Called with the bytes fetched so far, after each range. May be empty.
  std::function<void(int64_t)> Fetched{};
  // false: copy even where the volume could clone (tests of the copy path).
  bool MayClone = true;
};

struct AssembledPack {
  bool Cloned = false;       // the clone path ran: nothing unchanged was read or written
  int64_t WrittenBytes = 0;  // bytes written into the new file (not counting copies)
  int64_t UnchangedBytes = 0;
  int64_t FetchedBytes = 0;
  // Moved data found in the installed pack (its old index says where): on the
  // clone path shared with it by range clones where the move keeps the
  // volume's block alignment (not written), else written; read either way.
  int64_t MovedBytes = 0;
  int64_t MovedClonedBytes = 0;
  std::string SHA256;       // of the new file: proven (Cloned) or hashed
  FileIdentity Identity{};  // of the new file, flushed and closed
};

// Builds the new pack at req.DestPath, flushed to stable storage. Fails with
// a read, write, fetch or cancellation error, with "<path> changed since its
// digest was recorded" when the installed pack is not the vouched file any
// more, "piece N failed its check" when assembled bytes are not the piece the
// release publishes, or "SHA-256 mismatch" of a hashed copy; the caller then
// assembles the pack the ordinary way. The installed pack is only read.
Result<AssembledPack> AssemblePack(const Context& ctx, const AssemblyRequest& req);

}  // namespace dh
