#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "update/patch/block_index.h"

namespace dh {

// A local file whose bytes may hold blocks of the new pack: the installed
// pack, or an earlier partial download. Read only, by offset.
struct LocalSource {
  std::string Path;
  int Fd = -1;       // open for reading; owned by the caller
  int64_t Size = 0;  // bytes in the file when the scan starts
};

// Where one block of the new pack was found: source index and offset, or
// Source -1 when no local bytes match it.
struct BlockLocation {
  int32_t Source = -1;
  int64_t Offset = 0;

  bool operator==(const BlockLocation&) const = default;
};

struct MatchOptions {
  // Blocks before this one are not looked for (they are already in place),
  // and the rolling search reads the sources only from 8 MiB before this
  // block's offset on (those bytes before held the blocks already in place).
  int64_t FirstBlock = 0;
  // Called after every piece read with the bytes read so far, and after
  // about a piece's worth of hashing by a search that reads nothing new;
  // returning false stops the scan (the caller then downloads instead). May
  // be empty. Calls come from the scanning threads, one at a time. The
  // context is looked at on the same occasions.
  std::function<bool(int64_t bytesRead)> KeepGoing{};
  // The pass at the blocks' own offsets reads this many stretches of a
  // source at once, each on a thread of its own (at least 1 MiB each).
  int Threads = 4;
};

struct BlockMatches {
  std::vector<BlockLocation> Blocks;  // one per block of the index
  int64_t MatchedBytes = 0;           // of the blocks from FirstBlock on
  int64_t BytesRead = 0;              // read from the sources
};

// Finds the blocks of `index` in the local sources, in two passes per source:
// first every block at its own offset (the common case of a patch that
// rewrites bytes in place costs one read, spread over a few threads), then,
// only in the
// stretches of the source where that failed, a search with the rolling weak
// checksum that finds blocks at any offset (bytes inserted or removed before
// them). A weak match counts only when the strong hash agrees; after a match
// the following blocks are tried right behind it before rolling again.
// Sources are tried in order; a block found in an earlier one is not looked
// for again. Fails with a read error, "block scan stopped" when KeepGoing
// said so, or the context's error when it is cancelled.
Result<BlockMatches> MatchLocalBlocks(const Context& ctx, const BlockIndex& index,
                                      const std::vector<LocalSource>& sources,
                                      const MatchOptions& options = {});

// The share, from 0 to 1, of up to `samples` blocks spread evenly over the
// blocks from firstBlock on whose bytes one of the sources holds at the
// block's own offset: a few small reads that tell, before any scan, whether
// the local copies hold most of what is still wanted where the index puts it
// (a patch that rewrote the pack in place, a repair, a continued patch). 0
// when no block is left to sample; a read error counts as a miss.
double SampleInPlace(const BlockIndex& index, const std::vector<LocalSource>& sources,
                     int64_t firstBlock, int samples = 32);

}  // namespace dh
