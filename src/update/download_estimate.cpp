/*
 * Predicts how many bytes an update still has to fetch, counting what partial downloads and the
 * installed pack already supply. The engine share is its size less the bytes kept from an earlier
 * attempt. The pack share starts the same way and drops to a patch figure when the installed index
 * and the fetched index of the new pack both pass their checks and agree on block size. Failures
 * are not reported: an index that cannot be used leaves the whole remaining pack as the figure.
 */
#include "update/download_estimate.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/paths.h"
#include "base/saturating.h"
#include "base/text.h"
#include "net/url_redaction.h"
#include "platform/files.h"
#include "update/block_index.h"
#include "update/check.h"
#include "update/file_names.h"
#include "update/installation.h"
#include "update/range_fetch.h"
#include "update/resume_record.h"
#include "update/sha256.h"
#include "update/transfer_plan.h"

namespace dh {
namespace {

// The same limits the downloader keeps to.
constexpr int64_t kMaxIndexBytes = 64 << 20;
constexpr double kMostlyRemote = 0.9;

// Bytes of a partial download at path that the next attempt would keep.
int64_t keptBytes(const std::string& path, const std::string& url, const std::string& sha256,
                  int64_t size) {
  auto record = LoadResumeRecord(path);
  struct stat st {};
  if (!record || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // The record is matched against the redacted URL, so URLs that differ only in what redaction
  // removes count as the same download.
  if (record->URL != RedactURL(url) || ToLowerASCII(record->SHA256) != ToLowerASCII(sha256) ||
      record->Size != std::max<int64_t>(size, 0)) {
    return 0;
  }
  // Capped at the artifact's size so that the caller's subtraction cannot go below zero: 120 bytes
  // on disk for a size of 100 count as 100.
  return size > 0 ? std::min<int64_t>(st.st_size, size) : 0;
}

std::optional<BlockIndex> fetchIndex(const Context& ctx, HttpClient& client,
                                     const PackIndexRef& ref, const PlatformArtifact& art) {
  // A declared size can only lower the limit: 5 MiB caps the body at 5 MiB, while 100 MiB or no
  // size gives 64 MiB.
  const int64_t cap = ref.Size > 0 ? std::min(ref.Size, kMaxIndexBytes) : kMaxIndexBytes;
  std::string body;
  FetchOutcome got = FetchRange(
      ctx, client, RangeRequest{.URL = ref.URL},
      [&](const HttpResponseHead& h) -> Result<void> {
        if (h.ContentLength > cap) return Fail("too large");
        return Ok();
      },
      [&](const char* data, size_t len) -> Result<void> {
        // Tested before each append, because the body can outgrow the announced length or come
        // without one.
        if (static_cast<int64_t>(body.size() + len) > cap) return Fail("too large");
        body.append(data, len);
        return Ok();
      });
  if (got.End != FetchEnd::kDone || Sha256Hex(body) != ref.SHA256) return std::nullopt;
  auto parsed = ParseBlockIndex(body);
  // An intact index may still describe another pack, so it must name this artifact's size and
  // digest.
  if (!parsed || parsed->PackSize != art.PCKSize ||
      parsed->PackSHA256 != ToLowerASCII(art.PCKSHA256)) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

// The kept index of the installed pack, when it describes the pack on disk.
std::optional<BlockIndex> installedIndex(const Installation& inst, const CheckResult& check) {
  if (check.LocalPCKSHA256.empty()) return std::nullopt;
  auto bytes = ReadRecordFile(JoinPath(inst.Settings.InstallDir, file_name::kInstalledPackIndex),
                              kMaxIndexBytes);
  if (!bytes) return std::nullopt;
  auto parsed = ParseBlockIndex(*bytes);
  if (!parsed || parsed->PackSHA256 != check.LocalPCKSHA256 ||
      parsed->PackSize != check.LocalPCKSize) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

// The bytes of the new pack from block firstBlock on that the installed
// pack, as its index describes it, does not hold; planned as the download
// plans its ranges.
int64_t patchBytes(const BlockIndex& next, const BlockIndex& installed, int64_t firstBlock) {
  // A multimap, because blocks can share a strong hash and the first one found may fail the checks
  // below.
  std::unordered_multimap<uint64_t, int64_t> have;  // strong hash -> block offset
  have.reserve(installed.Strong.size());
  for (int64_t i = 0; i < installed.BlockCount(); ++i) {
    have.emplace(installed.Strong[static_cast<size_t>(i)], i);
  }
  // Indexed by absolute block number; blocks without a match keep the default location.
  std::vector<BlockLocation> blocks(static_cast<size_t>(next.BlockCount()));
  for (int64_t i = firstBlock; i < next.BlockCount(); ++i) {
    const size_t k = static_cast<size_t>(i);
    auto [from, to] = have.equal_range(next.Strong[k]);
    for (auto it = from; it != to; ++it) {
      const size_t j = static_cast<size_t>(it->second);
      if (installed.Weak[j] == next.Weak[k] &&
          installed.BlockLength(it->second) == next.BlockLength(i)) {
        blocks[k] = BlockLocation{.Source = 0, .Offset = installed.BlockOffset(it->second)};
        break;
      }
    }
  }
  return PlanTransfer(next, blocks, firstBlock).RemoteBytes;
}

}  // namespace

DownloadEstimate EstimateDownload(const Context& ctx, HttpClient& client, const Installation& inst,
                                  const CheckResult& check) {
  DownloadEstimate e;
  const PlatformArtifact& art = check.Artifact;
  const std::string& dir = inst.Settings.InstallDir;
  if (check.NeedsEngine && art.EngineSize > 0) {
    e.Bytes = art.EngineSize - keptBytes(JoinPath(dir, file_name::kEngineDownload), art.EngineURL,
                                         art.EngineSHA256, art.EngineSize);
  }
  if (!check.NeedsPCK || art.PCKSize <= 0) return e;

  const std::string partial = inst.PCKPath() + std::string(file_name::kTempSuffix);
  const int64_t kept = keptBytes(partial, art.PCKURL, art.PCKSHA256, art.PCKSize);
  const int64_t rest = art.PCKSize - kept;
  int64_t pack = rest;
  if (!art.PCKIndex.URL.empty() && check.LocalPCKSize > 0) {
    // Without an index of what is installed a patch may fetch anything from
    // a few blocks to the whole pack.
    e.UpperBound = true;
    // The local index comes first, so no request is made when it is unusable.
    if (auto installed = installedIndex(inst, check)) {
      if (auto next = fetchIndex(ctx, client, art.PCKIndex, art);
          next && next->BlockSize == installed->BlockSize) {
        // Rounds down, so a partly kept block is planned again in full: 10000 kept bytes in
        // 4096-byte blocks give block 2, which starts at byte 8192.
        const int64_t firstBlock = kept / next->BlockSize;
        const int64_t remote = patchBytes(*next, *installed, firstBlock);
        // With 1000 bytes left, a patch of 899 is counted as 899, but one of 950 as the full 1000.
        if (static_cast<double>(remote) < kMostlyRemote * static_cast<double>(rest)) pack = remote;
        e.UpperBound = false;
      }
    }
  }
  e.Bytes = SaturatingAdd(e.Bytes, pack);
  return e;
}

}  // namespace dh
