#include "update/transfer/download_in_place.h"

// A pack patched from the installed one's unchanged pieces.

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "base/text.h"
#include "platform/file_clone.h"
#include "platform/file_identity.h"
#include "platform/files.h"
#include "update/fetch/range_fetch.h"
#include "update/fetch/transfer_gate.h"
#include "update/installation/disk_space.h"
#include "update/patch/patch_assembly.h"

namespace dh {
namespace {

using Consumer = std::function<Result<void>(const char*, size_t)>;

// Bytes [offset, offset + length) of the artifact from the source in use.
Result<void> fetchPiece(const DownloadJob& job, TransferSources& sources, TransferReports& reports,
                        int64_t offset, int64_t length, const Consumer& consume) {
  DownloadSources& all = sources.All;
  const size_t cur = sources.Current;
  int64_t got = 0;
  for (;;) {
    if (!WaitAtGate(job, reports)) return Fail(job.Ctx.Err().value_or(CanceledError()));
    RangeRequest r{.URL = all.URL(cur),
                   .Ranged = true,
                   .Start = offset + got,
                   .Length = length - got,
                   .Validator = all.Validator(cur),
                   .TotalSize = job.Req.ExpectedSize};
    TransferGate::Watch watch(job.Timings.Gate, job.Ctx);
    FetchOutcome out = FetchRange(
        watch.Context(), job.Client, r,
        [&](const HttpResponseHead& h) -> Result<void> {
          std::string v = ValidatorOf(h);
          const std::string& known = all.Validator(cur);
          if (!known.empty() && !v.empty() && v != known) {
            return Fail("the server's file changed (validator " + Quote(v) + ")");
          }
          if (known.empty()) all.SetValidator(cur, v);
          reports.First();
          return Ok();
        },
        [&](const char* data, size_t len) -> Result<void> {
          len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), length - got));
          if (auto c = consume(data, len); !c) return c;
          got += static_cast<int64_t>(len);
          reports.Fetched += static_cast<int64_t>(len);
          reports.Body(false);
          return Ok();
        });
    if (out.End == FetchEnd::kDone) return Ok();
    if (job.Ctx.Err()) return Fail(*job.Ctx.Err());
    if (watch.Interrupted()) continue;  // paused: on once the gate opens
    if (out.End != FetchEnd::kTransient) return Fail(*out.Failure);
    std::optional<RetryStep> step = sources.Retries->Next(out.RetryAfter);
    if (!step) return Fail(*out.Failure);
    if (!AwaitRetry(job.Ctx, *sources.Retries, *step, out.Failure->Message(),
                    [&reports](const std::string& text) { reports.Announce(text); })) {
      return Fail(*job.Ctx.Err());
    }
  }
}

// The final report of a patched pack: what was written and what stayed.
Progress patchedReport(const TransferReports& reports, const AssembledPack& built,
                       int64_t packSize) {
  Progress last = reports.Final();
  const int64_t patched = built.WrittenBytes;
  last.Patch = PatchFigures{.Path = built.Cloned ? "in_place" : "copied",
                            .WrittenBytes = patched,
                            .UnchangedBytes = built.UnchangedBytes};
  last.Message = built.Cloned ? "patched " + FormatMegabytes(patched) + " in place; " +
                                    FormatMegabytes(packSize - patched) + " unchanged"
                              : "patched " + FormatMegabytes(patched) + "; " +
                                    FormatMegabytes(built.UnchangedBytes) + " copied unchanged";
  return last;
}

}  // namespace

std::optional<DownloadOutcome> AssembleFromInstalled(const DownloadJob& job,
                                                     DownloadPlanner& planner,
                                                     TransferSources& sources,
                                                     TransferReports& reports) {
  const DownloadRequest& req = job.Req;
  const BlockIndex& index = *planner.Index();
  auto plan = PlanAssembly(index, *planner.Hashes(), *req.Installed);
  if (!plan) return std::nullopt;
  const bool clone = VolumeMayClone(req.Installed->Path);
  reports.ReuseMessage = std::string(clone ? "patching in place: " : "patching: ") + "up to " +
                         FormatMegabytes(plan->ChangedBytes) + " to fetch, " +
                         FormatMegabytes(plan->UnchangedBytes) + " unchanged";
  planner.Plan().RemoteBytes = plan->ChangedBytes;
  auto built =
      AssemblePack(job.Ctx, AssemblyRequest{.Index = index,
                                            .Hashes = *planner.Hashes(),
                                            .Installed = *req.Installed,
                                            .Plan = *plan,
                                            .DestPath = req.DestPath,
                                            .Fetch = [&](int64_t o, int64_t l, const auto& c) {
                                              return fetchPiece(job, sources, reports, o, l, c);
                                            }});
  if (!built) {
    (void)::unlink(req.DestPath.c_str());
    if (job.Ctx.Err()) return DownloadOutcome{reports.Fetched, *job.Ctx.Err()};
    // The ordinary path decides now, from a clean slate.
    reports.ReuseMessage.clear();
    sources.All.ClearValidators();
    planner.Plan() = TransferPlan{};
    return std::nullopt;
  }
  planner.Plan().RemoteBytes = reports.Fetched;
  reports.First();
  reports.Send(patchedReport(reports, *built, index.PackSize));
  planner.KeepIndexAt();
  if (req.Written != nullptr) {
    // As for any download: watched from here on, and only if nobody changed
    // the file since it was flushed and closed.
    std::shared_ptr<WriterWatch> watch = WriterWatch::Start(
        UniqueFd(::open(req.DestPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)));
    if (auto now = watch ? FileIdentityOf(watch->Fd(), req.DestPath) : built->Identity;
        watch && now && *now == built->Identity) {
      *req.Written =
          WrittenDigest{.SHA256 = built->SHA256, .Size = index.PackSize, .Watch = std::move(watch)};
    }
  }
  if (req.HashesFile != nullptr) *req.HashesFile = planner.HashesBytes();
  return DownloadOutcome{reports.Fetched, std::nullopt};
}

}  // namespace dh
