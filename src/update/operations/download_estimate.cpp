#include "update/operations/download_estimate.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/paths.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "net/url_redaction.h"
#include "platform/files.h"
#include "update/installation/file_names.h"
#include "update/installation/installation.h"
#include "update/operations/check.h"
#include "update/patch/block_index.h"
#include "update/patch/block_match.h"
#include "update/patch/pack_file_header.h"
#include "update/patch/transfer_plan.h"
#include "update/transfer/download.h"
#include "update/transfer/download_plan.h"
#include "update/transfer/resume_record.h"

namespace dh {
namespace {

// Bytes of a partial download at path that the next attempt would keep.
int64_t keptBytes(const std::string& path, const std::string& url, const std::string& sha256,
                  int64_t size) {
  auto record = LoadResumeRecord(path);
  struct stat st {};
  if (!record || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (record->URL != RedactURL(url) || ToLowerASCII(record->SHA256) != ToLowerASCII(sha256) ||
      record->Size != std::max<int64_t>(size, 0)) {
    return 0;
  }
  return size > 0 ? std::min<int64_t>(st.st_size, size) : 0;
}

std::optional<BlockIndex> fetchIndex(const Context& ctx, HttpClient& client,
                                     const PackIndexRef& ref, const PlatformArtifact& art) {
  std::optional<std::string> body = FetchPackFile(ctx, client, ref);
  if (!body) return std::nullopt;
  return BlockIndexFor(*body, art.PCKSize, art.PCKSHA256);
}

// The kept index of the installed pack.
std::optional<BlockIndex> keptIndex(const Installation& inst) {
  auto bytes = ReadRecordFile(JoinPath(inst.Settings.InstallDir, file_name::kInstalledPackIndex),
                              static_cast<size_t>(kMaxPackFileBytes));
  if (!bytes) return std::nullopt;
  auto parsed = ParseBlockIndex(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A repair: the pack on disk should be the published one but is not. The
// blocks that are still right are found as the download will find them, at
// their own offsets in the pack; the rest travels.
std::optional<int64_t> repairBytes(const Context& ctx, const Installation& inst,
                                   const BlockIndex& published, int64_t firstBlock) {
  UniqueFd fd(::open(inst.PCKPath().c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::vector<LocalSource> sources{LocalSource{inst.PCKPath(), fd.get(), st.st_size}};
  auto matched = MatchLocalBlocks(ctx, published, sources, {.FirstBlock = firstBlock});
  if (!matched) return std::nullopt;
  return PlanTransfer(published, matched->Blocks, firstBlock).RemoteBytes;
}

// The bytes of the new pack from block firstBlock on that the installed
// pack, as its index describes it, does not hold; planned as the download
// plans its ranges.
int64_t patchBytes(const BlockIndex& next, const BlockIndex& installed, int64_t firstBlock) {
  std::unordered_multimap<uint64_t, int64_t> have;  // strong hash -> block offset
  have.reserve(installed.Strong.size());
  for (int64_t i = 0; i < installed.BlockCount(); ++i) {
    have.emplace(installed.Strong[static_cast<size_t>(i)], i);
  }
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
    auto installed = keptIndex(inst);
    if (installed && installed->PackSHA256 == check.LocalPCKSHA256 &&
        installed->PackSize == check.LocalPCKSize) {
      // The index describes the pack on disk: compared with the new one,
      // without reading the pack.
      if (auto next = fetchIndex(ctx, client, art.PCKIndex, art);
          next && next->BlockSize == installed->BlockSize) {
        const int64_t firstBlock = kept / next->BlockSize;
        const int64_t remote = patchBytes(*next, *installed, firstBlock);
        if (static_cast<double>(remote) < kMostlyRemote * static_cast<double>(rest)) pack = remote;
        e.UpperBound = false;
      }
    } else if (installed && installed->PackSHA256 == ToLowerASCII(art.PCKSHA256) &&
               installed->PackSize == art.PCKSize) {
      // The index of the very release the pack should be: a damaged pack,
      // whose good blocks only a read can tell.
      if (auto remote = repairBytes(ctx, inst, *installed, kept / installed->BlockSize)) {
        if (static_cast<double>(*remote) < kMostlyRemote * static_cast<double>(rest)) {
          pack = *remote;
        }
        e.UpperBound = false;
      }
    }
  }
  e.Bytes = SaturatingAdd(e.Bytes, pack);
  return e;
}

}  // namespace dh
