#pragma once

#include <cstdint>
#include <vector>

#include "update/patch/block_index.h"
#include "update/patch/block_match.h"

namespace dh {

// One piece of the new pack, in the order the pack is assembled: bytes copied
// from a local source, or bytes fetched from the server with one range
// request.
struct TransferSegment {
  enum class Kind { kLocal, kRemote };
  Kind What = Kind::kRemote;
  int64_t Offset = 0;  // in the new pack
  int64_t Length = 0;
  int32_t Source = -1;       // kLocal: index of the local source
  int64_t SourceOffset = 0;  // kLocal: where the bytes start in it

  bool operator==(const TransferSegment&) const = default;
};

struct TransferPlan {
  std::vector<TransferSegment> Segments;  // in pack order, covering [From, pack size)
  int64_t From = 0;                       // bytes before this are already in place
  int64_t RemoteBytes = 0;                // bytes that will travel
  int64_t LocalBytes = 0;                 // bytes reused from local sources
  int64_t Ranges = 0;                     // remote segments

  bool operator==(const TransferPlan&) const = default;
};

struct PlanOptions {
  // Two remote stretches separated by fewer local bytes than this are fetched
  // as one range: a request costs a round trip and headers, a few blocks of
  // bytes cost less than that.
  int64_t CoalesceGap = 64 * 1024;
};

// The plan for assembling the pack from block `firstBlock` on, given where the
// matcher found each block. Neighbouring local blocks that are neighbours in
// their source too become one copy; missing blocks become remote ranges,
// merged across local gaps shorter than CoalesceGap.
TransferPlan PlanTransfer(const BlockIndex& index, const std::vector<BlockLocation>& blocks,
                          int64_t firstBlock, const PlanOptions& options = {});

// The plan of a plain download of [from, packSize): one remote segment (none
// when nothing is left).
TransferPlan WholeTransfer(int64_t from, int64_t packSize);

}  // namespace dh
