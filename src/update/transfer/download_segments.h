#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/http_client.h"
#include "update/fetch/download_sources.h"
#include "update/fetch/range_fetch.h"
#include "update/patch/transfer_plan.h"
#include "update/transfer/download_file.h"
#include "update/transfer/download_job.h"
#include "update/transfer/download_plan.h"
#include "update/transfer/download_reports.h"

namespace dh {

// Why a transfer ended before its plan was done.
enum class Stop {
  kNone,
  kRestartWhole,  // the server or a local copy cannot be trusted: start again, plainly
  kFailed,        // give up; the runner's Failure says why
  kOneStream,     // parallel ranges are not served: fetch the segment as one stream
};

// How far a transfer still trusts what it combines.
struct TransferMode {
  bool Patched = false;    // local bytes or a kept prefix are part of the result
  bool PlainOnly = false;  // after a restart: one plain stream, no ranges
  bool Mismatch = false;   // the result failed its digest
  bool NoRanges = false;   // a first answer to parallel ranges was the whole file
};

// Executes a transfer's plan segment by segment: local blocks are copied
// (each checked on the way), remote ones fetched as one stream from the
// source in use, switching sources and retrying as the policy allows, or
// over parallel connections (download_parallel.h). A failure is kept here
// (Failure, Resumable) for the caller to end the transfer with.
class SegmentRunner {
 public:
  SegmentRunner(const DownloadJob& job, DownloadPlanner& planner, DownloadFile& file,
                TransferSources& sources, TransferReports& reports)
      : job_(job), planner_(planner), file_(file), sources_(sources), reports_(reports) {}

  TransferMode Mode;

  // Every segment of the plan after the bytes already written.
  Stop Execute();
  // Back to nothing: the file and record removed, one plain stream planned.
  void StartOverPlainly();

  // Ends the transfer with e.
  Stop FailWith(Error e, bool resumable);
  // Starts over with one plain stream after `why` showed that the server or
  // a local copy cannot be trusted; once that happened already, gives up.
  Stop Restart(Error why);
  // The failure of the last working source: every source's own, named.
  Stop FailAll(Error why, bool resumable);
  // The source in use failed because of why: when another one works it is
  // set aside, said so, and the transfer goes on from the next with the
  // bytes already good (true). Otherwise false, and the caller does what a
  // transfer with one source does; with several, the source counts as
  // failed too, so that a final error names each.
  bool SwitchSource(const Error& why);

  const Error& Failure() const { return *failure_; }
  bool Resumable() const { return resumable_; }

 private:
  // One request of fetchRemote and what its handlers saw.
  struct RemoteAttempt {
    std::string& pending;  // bytes of a block not yet complete (checked mode)
    RangeRequest r;
    int64_t end = -1;       // of the segment; -1: the end of the body
    bool checking = false;  // fetched blocks are checked against the index
    std::optional<Error> setupError{};
    bool badBlock = false;
    bool overrun = false;  // the body went on past the published size
  };
  // What fetchRemote does after a request ended.
  struct Then {
    enum Kind { kAgain, kRetry, kStop } What = kStop;
    Stop Stopped = Stop::kNone;
  };

  Stop copyLocal(const TransferSegment& seg);
  Stop fetchSegment(const TransferSegment& seg);
  Stop fetchRemote(const TransferSegment& seg);
  RangeRequest remoteRequest(int64_t pos, int64_t end) const;
  Result<void> remoteHead(RemoteAttempt& a, const HttpResponseHead& h);
  Result<void> remoteBody(RemoteAttempt& a, const char* data, size_t len);
  Then afterRemote(RemoteAttempt& a, FetchOutcome& got);
  // The server answered a range with its whole file: what is in the file so
  // far is dropped and the body is taken from its first byte.
  Result<void> restartFromBody();
  bool parallelWorthIt(const TransferSegment& seg) const;

  const DownloadJob& job_;
  DownloadPlanner& planner_;
  DownloadFile& file_;
  TransferSources& sources_;
  TransferReports& reports_;
  std::unique_ptr<char[]> copyBuf_;
  std::optional<Error> failure_;
  bool resumable_ = false;
};

}  // namespace dh
