#include "update/patch/transfer_plan.h"

#include <algorithm>

namespace dh {

TransferPlan PlanTransfer(const BlockIndex& index, const std::vector<BlockLocation>& blocks,
                          int64_t firstBlock, const PlanOptions& options) {
  TransferPlan plan;
  firstBlock = std::clamp<int64_t>(firstBlock, 0, index.BlockCount());
  plan.From = std::min(index.BlockOffset(firstBlock), index.PackSize);

  // Runs first: consecutive blocks that are all missing, or all local and
  // contiguous in one source.
  std::vector<TransferSegment> runs;
  for (int64_t i = firstBlock; i < index.BlockCount(); ++i) {
    const BlockLocation at = i < static_cast<int64_t>(blocks.size()) ? blocks[i] : BlockLocation{};
    TransferSegment seg;
    seg.Offset = index.BlockOffset(i);
    seg.Length = index.BlockLength(i);
    if (at.Source >= 0) {
      seg.What = TransferSegment::Kind::kLocal;
      seg.Source = at.Source;
      seg.SourceOffset = at.Offset;
    }
    if (!runs.empty()) {
      TransferSegment& last = runs.back();
      bool joins =
          last.What == seg.What &&
          (seg.What == TransferSegment::Kind::kRemote ||
           (last.Source == seg.Source && last.SourceOffset + last.Length == seg.SourceOffset));
      if (joins) {
        last.Length += seg.Length;
        continue;
      }
    }
    runs.push_back(seg);
  }

  // Short local runs between two remote ones are fetched with them.
  for (size_t r = 0; r < runs.size(); ++r) {
    const TransferSegment& seg = runs[r];
    const bool between = r > 0 && r + 1 < runs.size() &&
                         runs[r - 1].What == TransferSegment::Kind::kRemote &&
                         runs[r + 1].What == TransferSegment::Kind::kRemote;
    const bool swallow =
        seg.What == TransferSegment::Kind::kLocal && between && seg.Length < options.CoalesceGap;
    const bool remote = seg.What == TransferSegment::Kind::kRemote || swallow;
    if (remote && !plan.Segments.empty() &&
        plan.Segments.back().What == TransferSegment::Kind::kRemote) {
      plan.Segments.back().Length += seg.Length;
      continue;
    }
    TransferSegment out = seg;
    if (remote)
      out = TransferSegment{
          .What = TransferSegment::Kind::kRemote, .Offset = seg.Offset, .Length = seg.Length};
    plan.Segments.push_back(out);
  }
  for (const auto& seg : plan.Segments) {
    if (seg.What == TransferSegment::Kind::kRemote) {
      plan.RemoteBytes += seg.Length;
      ++plan.Ranges;
    } else {
      plan.LocalBytes += seg.Length;
    }
  }
  return plan;
}

TransferPlan WholeTransfer(int64_t from, int64_t packSize) {
  TransferPlan plan;
  plan.From = from;
  if (packSize > from) {
    plan.Segments.push_back(TransferSegment{
        .What = TransferSegment::Kind::kRemote, .Offset = from, .Length = packSize - from});
    plan.RemoteBytes = packSize - from;
    plan.Ranges = 1;
  }
  return plan;
}

}  // namespace dh
