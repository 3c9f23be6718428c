#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_writers.h"
#include "update/patch/block_index.h"
#include "update/patch/block_match.h"
#include "update/patch/pack_hashes.h"
#include "update/patch/transfer_plan.h"
#include "update/transfer/download_job.h"
#include "update/transfer/download_reports.h"

namespace dh {

// When at least this share of the remaining bytes must travel anyway, one
// plain stream is fetched instead of ranges.
inline constexpr double kMostlyRemote = 0.9;

// What one transfer will do: the artifact's block index (fetched, or kept
// beside an earlier partial file) and piece hashes, the local copies whose
// blocks it reuses, and the plan of segments that assembles the file from
// them and from ranges of the remote artifact.
class DownloadPlanner {
 public:
  explicit DownloadPlanner(const DownloadJob& job) : job_(job) {}

  // The index from where an earlier call kept it, else from the first of
  // its places that gives one that checks out; none when none does.
  void LoadIndex(TransferReports& reports);
  // The piece hashes that belong to the index, when there are any.
  void LoadHashes();
  // Keeps the fetched index beside the partial file while the download is
  // incomplete (once its folder exists); a failure to keep it costs only a
  // second fetch. The bytes stay in memory only for req.KeepIndexAt.
  void KeepIndex();
  // Writes the index where the request asked for it (a failure does not
  // fail the download).
  void KeepIndexAt() const;
  std::string KeptIndexPath() const { return job_.Req.DestPath + ".idx"; }

  // The plan of the rest of the artifact after `kept` bytes: one stream.
  void PlanWhole(int64_t kept) { plan_ = wholePlan(kept); }
  // With an index: local blocks where the local copies hold them and ranges
  // for the rest, when that saves enough of the transfer.
  void PlanPatch(int64_t kept);
  // "reusing 1.0 MB of local data, fetching 2.0 MB in 3 ranges".
  std::string DescribeReuse() const;
  // Back to one plain stream of the whole artifact, without local copies.
  void PlanWholeAgain();

  const BlockIndex* Index() const { return index_ ? &*index_ : nullptr; }
  const PackHashes* Hashes() const { return hashes_ ? &*hashes_ : nullptr; }
  const std::string& HashesBytes() const { return hashesBytes_; }
  TransferPlan& Plan() { return plan_; }
  const TransferPlan& Plan() const { return plan_; }
  const LocalSource& Local(size_t i) const { return local_[i]; }

 private:
  std::optional<BlockIndex> checkedIndex(const std::string& body) const;
  bool loadIndexFrom(const std::string& url, TransferReports& reports);
  TransferPlan wholePlan(int64_t from) const;

  const DownloadJob& job_;
  std::optional<BlockIndex> index_;
  std::string indexBytes_;  // the index as fetched, when req.KeepIndexAt is set
  std::optional<PackHashes> hashes_;
  std::string hashesBytes_;
  double rateSeen_ = 0;  // bytes per second of the index fetch
  std::vector<UniqueFd> localFds_;
  std::vector<LocalSource> local_;
  TransferPlan plan_;
};

}  // namespace dh
