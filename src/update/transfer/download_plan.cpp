#include "update/transfer/download_plan.h"

// The block index, piece hashes and plan of one transfer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/files.h"
#include "update/digest/sha256.h"
#include "update/fetch/range_fetch.h"
#include "update/fetch/transfer_gate.h"
#include "update/patch/pack_file_header.h"

namespace dh {
namespace {

// When at least this share of the sampled remaining blocks is in place in a
// local copy, that copy is scanned whatever the link's speed.
constexpr double kMostlyInPlace = 0.5;

std::string megabytes(int64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// The body at url when it arrives whole within cap bytes: a longer one is
// refused at its head or as soon as it goes past the cap.
FetchOutcome fetchCapped(const Context& ctx, HttpClient& client, const std::string& url,
                         int64_t cap, std::string& body) {
  return FetchRange(
      ctx, client, RangeRequest{.URL = url},
      [&](const HttpResponseHead& h) -> Result<void> {
        if (h.ContentLength > cap) return Fail("too large");
        return Ok();
      },
      [&](const char* data, size_t len) -> Result<void> {
        if (static_cast<int64_t>(body.size() + len) > cap) return Fail("too large");
        body.append(data, len);
        return Ok();
      });
}

// The most bytes a pack file described by ref may have.
int64_t packFileCap(const PackIndexRef& ref) {
  return ref.Size > 0 ? std::min(ref.Size, kMaxPackFileBytes) : kMaxPackFileBytes;
}

}  // namespace

std::optional<std::string> FetchPackFile(const Context& ctx, HttpClient& client,
                                         const PackIndexRef& ref) {
  std::string body;
  FetchOutcome got = fetchCapped(ctx, client, ref.URL, packFileCap(ref), body);
  if (got.End != FetchEnd::kDone || Sha256Hex(body) != ref.SHA256) return std::nullopt;
  return body;
}

void DownloadPlanner::KeepIndex() {
  if (indexBytes_.empty()) return;
  if (!atomicWriteFile(KeptIndexPath(), indexBytes_, 0644)) return;
  if (job_.Req.KeepIndexAt.empty()) std::string().swap(indexBytes_);
}

void DownloadPlanner::KeepIndexAt() const {
  if (!job_.Req.KeepIndexAt.empty() && index_ && !indexBytes_.empty()) {
    (void)atomicWriteFile(job_.Req.KeepIndexAt, indexBytes_, 0644);
  }
}

// The index as parsed, when body is the published one of this artifact.
std::optional<BlockIndex> DownloadPlanner::checkedIndex(const std::string& body) const {
  if (Sha256Hex(body) != job_.Req.Index.SHA256) return std::nullopt;
  return BlockIndexFor(body, job_.Req.ExpectedSize, job_.ExpectedSHA);
}

void DownloadPlanner::LoadIndex(TransferReports& reports) {
  const DownloadRequest& req = job_.Req;
  if (auto kept = ReadRecordFile(KeptIndexPath(), static_cast<size_t>(kMaxPackFileBytes))) {
    if (auto parsed = checkedIndex(*kept)) {
      index_ = std::move(*parsed);
      if (!req.KeepIndexAt.empty()) indexBytes_ = std::move(*kept);
      return;
    }
  }
  (void)::unlink(KeptIndexPath().c_str());
  if (loadIndexFrom(req.Index.URL, reports)) return;
  for (const std::string& url : req.IndexMirrors) {
    if (job_.Ctx.Err() || loadIndexFrom(url, reports)) return;
  }
}

bool DownloadPlanner::loadIndexFrom(const std::string& url, TransferReports& reports) {
  std::string body;
  if (!WaitAtGate(job_, reports)) return false;
  Clock::time_point started = job_.Time.Now();
  auto watch = std::make_unique<TransferGate::Watch>(job_.Timings.Gate, job_.Ctx);
  FetchOutcome got =
      fetchCapped(watch->Context(), job_.Client, url, packFileCap(job_.Req.Index), body);
  if (got.End != FetchEnd::kDone && !job_.Ctx.Err() && watch->Interrupted()) {
    // Paused while the index came: fetch it again once the gate opens.
    watch.reset();
    return loadIndexFrom(url, reports);
  }
  double seconds = SecondsBetween(started, job_.Time.Now());
  if (got.End != FetchEnd::kDone) return false;
  auto parsed = checkedIndex(body);
  if (!parsed) return false;
  if (seconds > 0.0005) rateSeen_ = static_cast<double>(body.size()) / seconds;
  index_ = std::move(*parsed);
  indexBytes_ = std::move(body);
  KeepIndex();
  return true;
}

void DownloadPlanner::LoadHashes() {
  const DownloadRequest& req = job_.Req;
  std::optional<std::string> fetched;
  if (req.FetchedHashes != nullptr && Sha256Hex(*req.FetchedHashes) == req.Hashes.SHA256) {
    fetched = *req.FetchedHashes;
  } else {
    fetched = FetchPackFile(job_.Ctx, job_.Client, req.Hashes);
  }
  if (!fetched) return;
  std::string body = std::move(*fetched);
  auto parsed = PackHashesFor(body, index_->PackSize, index_->PackSHA256);
  if (!parsed) return;
  hashes_ = std::move(*parsed);
  hashesBytes_ = std::move(body);
}

void DownloadPlanner::PlanPatch(int64_t kept) {
  std::vector<UniqueFd> fds;
  std::vector<LocalSource> sources;
  for (const std::string& path : job_.Req.LocalCopies) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    sources.push_back(LocalSource{path, fd.get(), st.st_size});
    fds.push_back(std::move(fd));
  }
  const int64_t firstBlock = kept / index_->BlockSize;
  if (sources.empty()) return;

  // Local copies that hold most of the remaining blocks where they belong (a
  // pack patched in place, a repair, a continued patch) are always scanned:
  // they save most of the transfer, whatever the link. Otherwise the scan
  // goes on only while it is expected to end before the whole remainder
  // would have arrived at the rate seen so far (that of the small index
  // fetch, a rough figure).
  const bool mostlyInPlace = SampleInPlace(*index_, sources, firstBlock) >= kMostlyInPlace;
  int64_t localBytes = 0;
  for (const auto& s : sources) localBytes += s.Size;
  const int64_t remaining = job_.Req.ExpectedSize - kept;
  Clock::time_point scanStart = job_.Time.Now();
  auto keepGoing = [&](int64_t read) {
    if (mostlyInPlace || rateSeen_ <= 0) return true;
    double elapsed = SecondsBetween(scanStart, job_.Time.Now());
    double scanRate = elapsed > 0.05 ? static_cast<double>(read) / elapsed
                                     : job_.Timings.AssumedScanBytesPerSecond;
    double scanLeft = static_cast<double>(std::max<int64_t>(2 * localBytes - read, 0)) / scanRate;
    double wholeLeft = static_cast<double>(remaining) / rateSeen_ - elapsed;
    return scanLeft < wholeLeft;
  };
  auto matched = MatchLocalBlocks(job_.Ctx, *index_, sources,
                                  {.FirstBlock = firstBlock, .KeepGoing = keepGoing});
  if (!matched) return;
  TransferPlan plan = PlanTransfer(*index_, matched->Blocks, firstBlock);
  if (static_cast<double>(plan.RemoteBytes) >= kMostlyRemote * static_cast<double>(remaining)) {
    return;
  }
  plan_ = std::move(plan);
  localFds_ = std::move(fds);
  local_ = std::move(sources);
}

std::string DownloadPlanner::DescribeReuse() const {
  int64_t reused = plan_.LocalBytes + plan_.From;
  std::string text =
      "reusing " + megabytes(reused) + " of local data, fetching " + megabytes(plan_.RemoteBytes);
  if (plan_.Ranges > 1 || plan_.LocalBytes > 0) {
    text += " in " + std::to_string(plan_.Ranges) + (plan_.Ranges == 1 ? " range" : " ranges");
  }
  return text;
}

void DownloadPlanner::PlanWholeAgain() {
  local_.clear();
  localFds_.clear();
  plan_ = wholePlan(0);
}

// The rest of the artifact from `from` as one stream; of unknown length when
// the manifest gives no size.
TransferPlan DownloadPlanner::wholePlan(int64_t from) const {
  if (job_.Req.ExpectedSize > 0) return WholeTransfer(from, job_.Req.ExpectedSize);
  TransferPlan plan;
  plan.From = from;
  plan.Segments.push_back(
      TransferSegment{.What = TransferSegment::Kind::kRemote, .Offset = from, .Length = -1});
  plan.Ranges = 1;
  return plan;
}

}  // namespace dh
