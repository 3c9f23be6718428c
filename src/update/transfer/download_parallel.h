#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "update/fetch/download_sources.h"
#include "update/fetch/range_fetch.h"
#include "update/fetch/range_scheduler.h"
#include "update/fetch/retry_policy.h"
#include "update/patch/block_index.h"
#include "update/transfer/download_file.h"
#include "update/transfer/download_job.h"
#include "update/transfer/download_plan.h"
#include "update/transfer/download_reports.h"
#include "update/transfer/download_segments.h"

namespace dh {

// The size of the ranges parallel connections fetch (whole blocks of the
// index, when there is one).
int64_t ParallelRangeBytes(const DownloadJob& job, const BlockIndex* index);

// One remote segment fetched over req.Connections connections at once, each
// taking ranges that start at most ParallelWindow past the written end of
// the file (what arrives ahead of it waits in memory) and spreading over the
// sources that work. Each connection keeps a retry schedule of its own; the
// announcements (retries, sources set aside) are made on the caller's
// thread. The file, the sources and the runner's failure are used under the
// connections' mutex while they run.
class ParallelFetch {
 public:
  ParallelFetch(const DownloadJob& job, const DownloadPlanner& planner, DownloadFile& file,
                TransferSources& sources, TransferReports& reports, SegmentRunner& runner)
      : job_(job),
        planner_(planner),
        file_(file),
        sources_(sources),
        reports_(reports),
        runner_(runner) {}

  // The segment's bytes after the written end. Stop::kOneStream when the
  // first answer was not a range: the segment goes as one stream.
  Stop Run(const TransferSegment& seg);

 private:
  // The part of the artifact one range brings: its bytes arrive in order;
  // those not yet written (the range lies ahead of the written end) wait in
  // buf, the last `buf.size()` of the `have` received.
  struct Piece {
    int64_t start = 0;
    int64_t have = 0;
    std::string buf;
    bool open = true;  // a connection is still filling it
  };

  // What the connections of one segment share, under mu. The transfer's
  // file, sources and failure are used under mu too while they run.
  struct Shared {
    Shared(int64_t start, int64_t end, int64_t chunk, int64_t align, int64_t window)
        : sched(start, end, chunk, align, window), end(end) {}
    Mutex mu;
    CondVar cv;
    RangeScheduler sched DH_GUARDED_BY(mu);
    const int64_t end;
    std::map<int64_t, Piece> pieces DH_GUARDED_BY(mu);
    std::atomic<int64_t> fetched{0};
    bool started DH_GUARDED_BY(mu) = false;    // an answer came: the file exists
    bool rangesOK DH_GUARDED_BY(mu) = false;   // and it was a range
    bool oneStream DH_GUARDED_BY(mu) = false;  // it was not: the segment goes as one stream
    int active DH_GUARDED_BY(mu) = 0;          // connections with a request out
    int exited DH_GUARDED_BY(mu) = 0;
    // The first failure that ends them all.
    std::optional<Stop> stop DH_GUARDED_BY(mu);
    // To be announced on the caller's thread.
    std::vector<std::string> lines DH_GUARDED_BY(mu);
    // Bytes of a block begun before a pause, by the block's offset: the range
    // that continues there goes on after them, so no byte travels twice.
    std::map<int64_t, std::string> held DH_GUARDED_BY(mu);
  };

  // How one range request ended, as a connection sees it.
  enum class RangeEnd { kDone, kRetry, kSourceFailed, kFatal, kHeld };

  // One range request of a connection, and what its handlers saw.
  struct RangeAttempt {
    size_t src = 0;
    ByteRange range;
    std::string url;
    std::string pending;  // bytes of a block not yet complete
    int64_t at = 0;       // the next byte to accept
    bool badBlock = false;
    bool fatal = false;
  };

  // What a connection does after a range that failed: take the next range,
  // wait out a retry's pause first, or end.
  struct Then {
    enum Kind { kNext, kPause, kEnd } What = kEnd;
    std::optional<RetryStep> Step{};
  };

  // A connection's source and that source's retries.
  struct Link {
    std::optional<size_t> src;
    std::optional<RetrySchedule> retries;
  };

  void follow(Shared& par, size_t connections, int64_t before);
  void connection(Shared& par, const Context& wctx, size_t slot);
  std::optional<ByteRange> nextRange(Shared& par, const Context& wctx, size_t slot, MutexLock& lock)
      DH_REQUIRES(par.mu);
  Then afterFailure(Shared& par, const Context& wctx, Link& link, RangeEnd end, bool first,
                    const std::optional<Error>& why, const FetchOutcome& got) DH_REQUIRES(par.mu);
  RangeEnd fetchRange(Shared& par, const Context& wctx, RangeAttempt& a, std::optional<Error>& why,
                      FetchOutcome& got);
  Result<void> rangeHead(Shared& par, RangeAttempt& a, const HttpResponseHead& h);
  Result<void> rangeBody(Shared& par, RangeAttempt& a, const char* data, size_t len);
  // Writes the pieces that now continue the file.
  Result<void> drain(Shared& par) DH_REQUIRES(par.mu);
  // Accepted bytes of the piece at `start`: written at once when they
  // continue the file, else kept until the bytes before them are.
  Result<void> deliver(Shared& par, int64_t start, const char* data, size_t len)
      DH_REQUIRES(par.mu);
  // Ends every connection of par with s (the failure in the runner).
  void stopAll(Shared& par, Stop s, const Context& wctx) DH_REQUIRES(par.mu);
  // The source a connection uses: connection `slot` of those on the working
  // sources, so that they spread over them.
  std::optional<size_t> sourceFor(size_t slot) const;

  const DownloadJob& job_;
  const DownloadPlanner& planner_;
  DownloadFile& file_;
  TransferSources& sources_;
  TransferReports& reports_;
  SegmentRunner& runner_;
};

}  // namespace dh
