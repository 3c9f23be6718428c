#include "update/transfer/download.h"

// The one downloader: streams an artifact to disk while hashing it, with
// throttled progress reports; continues a partial download; assembles a pack
// from local blocks and fetched ranges when the release has a block index.
// The bytes are written and hashed by a HashedFileWriter, off the thread that
// receives them. This unit runs a transfer's course over its parts: the
// partial file (download_file.h), the plan (download_plan.h), its execution
// (download_segments.h, download_parallel.h), the patch of the installed
// pack (download_in_place.h) and the reports (download_reports.h).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/file_identity.h"
#include "platform/files.h"
#include "update/fetch/download_sources.h"
#include "update/transfer/download_file.h"
#include "update/transfer/download_in_place.h"
#include "update/transfer/download_job.h"
#include "update/transfer/download_plan.h"
#include "update/transfer/download_reports.h"
#include "update/transfer/download_segments.h"
#include "update/transfer/resume_record.h"

namespace dh {
namespace {

std::vector<std::string> sourceURLs(const DownloadRequest& req) {
  std::vector<std::string> urls{req.URL};
  urls.insert(urls.end(), req.Mirrors.begin(), req.Mirrors.end());
  return urls;
}

// One call of the downloader: its parts, and the course that runs them.
class Transfer {
 public:
  Transfer(const Context& ctx, HttpClient& client, const DownloadRequest& req,
           const ProgressSink& sink, const DownloadTimings& timings)
      : job_(ctx, client, req, sink, timings),
        sources_(sourceURLs(req), timings.Retry, job_.Time),
        planner_(job_),
        reports_(job_, planner_.Plan()),
        file_(job_, sources_),
        runner_(job_, planner_, file_, sources_, reports_) {
    file_.OnCreated = [this] { planner_.KeepIndex(); };
  }

  DownloadOutcome run() {
    const DownloadRequest& req = job_.Req;
    if (req.Written != nullptr) req.Written->reset();

    int64_t kept = file_.Kept(sources_);
    if (!req.Index.URL.empty() && req.ExpectedSize > 0) planner_.LoadIndex(reports_);
    if (planner_.Index() != nullptr && !req.Hashes.URL.empty()) planner_.LoadHashes();
    if (kept == 0 && planner_.Hashes() != nullptr && req.Installed != nullptr) {
      if (auto done = AssembleFromInstalled(job_, planner_, sources_, reports_)) {
        return std::move(*done);
      }
    }
    if (req.RoomForWholeFile) {
      if (auto r = req.RoomForWholeFile(std::max<int64_t>(req.ExpectedSize - kept, 0)); !r) {
        return finishFailure(r.error(), false);
      }
    }
    if (kept > 0) kept = file_.Reopen(kept, planner_.Index(), sources_);
    if (job_.Ctx.Err()) return finishFailure(*job_.Ctx.Err(), true);

    planner_.PlanWhole(kept);
    if (planner_.Index() != nullptr && req.ExpectedSize > 0) planner_.PlanPatch(kept);
    const TransferPlan& plan = planner_.Plan();
    runner_.Mode.Patched = plan.LocalBytes > 0 || plan.From > 0;
    if (runner_.Mode.Patched) reports_.ReuseMessage = planner_.DescribeReuse();

    for (;;) {
      Stop stop = runner_.Execute();
      if (stop == Stop::kRestartWhole) {
        runner_.StartOverPlainly();
        continue;
      }
      if (stop != Stop::kNone) return finishFailure(runner_.Failure(), runner_.Resumable());
      auto done = complete();
      if (done.error && runner_.Mode.Patched && !runner_.Mode.PlainOnly && runner_.Mode.Mismatch) {
        // Something local or fetched was not what it claimed to be; the
        // plain stream alone decides now.
        runner_.StartOverPlainly();
        continue;
      }
      return done;
    }
  }

 private:
  DownloadOutcome finishFailure(Error e, bool resumable) {
    file_.CloseAfterFailure(resumable);
    if (!resumable) {
      RemoveResumeRecord(job_.Req.DestPath);
      (void)::unlink(planner_.KeptIndexPath().c_str());
    }
    return DownloadOutcome{reports_.Fetched, std::move(e)};
  }

  DownloadOutcome complete() {
    const DownloadRequest& req = job_.Req;
    if (!file_.Open()) {
      if (auto r = file_.Ensure(); !r) return DownloadOutcome{0, r.error()};
      reports_.First();
    }
    // The last buffers are written and hashed; a write that failed now
    // leaves nothing worth keeping, as one that failed earlier.
    auto digest = file_.FinishWriting();
    if (!digest) return finishFailure(digest.error(), false);
    if (auto r = SyncFileDescriptor(file_.Fd(), req.DestPath); !r) {
      return finishFailure(r.error(), true);
    }
    auto identity = FileIdentityOf(file_.Fd(), req.DestPath);
    UniqueFd reader;
    if (req.Written != nullptr && identity) {
      reader.reset(::open(req.DestPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (auto r = file_.Close(); !r) return DownloadOutcome{reports_.Fetched, r.error()};
    // From the watch on, nobody can write the file unseen; until then its
    // identity says whether anybody did.
    std::shared_ptr<WriterWatch> watch = WriterWatch::Start(std::move(reader));
    if (auto now = watch ? FileIdentityOf(watch->Fd(), req.DestPath) : identity;
        !now || !identity || *now != *identity) {
      watch.reset();
    }
    reports_.Send(reports_.Final());

    RemoveResumeRecord(req.DestPath);
    (void)::unlink(planner_.KeptIndexPath().c_str());
    const std::string& got = *digest;
    if (got != job_.ExpectedSHA) {
      runner_.Mode.Mismatch = true;
      return DownloadOutcome{reports_.Fetched,
                             Error("SHA-256 mismatch for " + req.Component + ": got " + got +
                                   ", want " + req.ExpectedSHA256)};
    }
    planner_.KeepIndexAt();
    const int64_t written = file_.Written();
    if (req.Written != nullptr && watch && identity->Size == written) {
      *req.Written = WrittenDigest{.SHA256 = got, .Size = written, .Watch = std::move(watch)};
    }
    if (req.HashesFile != nullptr) *req.HashesFile = planner_.HashesBytes();
    return DownloadOutcome{reports_.Fetched, std::nullopt};
  }

  DownloadJob job_;
  TransferSources sources_;
  DownloadPlanner planner_;
  TransferReports reports_;
  DownloadFile file_;
  SegmentRunner runner_;
};

}  // namespace

DownloadOutcome downloadAndVerifyWithStages(const Context& ctx, HttpClient& client,
                                            const DownloadRequest& dl, const ProgressSink& sink,
                                            const DownloadTimings& timings) {
  Transfer t(ctx, client, dl, sink, timings);
  return t.run();
}

}  // namespace dh
