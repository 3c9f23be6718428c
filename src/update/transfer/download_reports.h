#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "update/patch/transfer_plan.h"
#include "update/transfer/download_job.h"
#include "update/transfer/download_progress.h"
#include "update/transfer/progress.h"

namespace dh {

// The progress reports of one transfer: one when the body starts, body
// reports at most every ReportInterval (unless forced), announcements of
// what the transfer does (a retry, a source set aside), and the final report
// in the verify stage. The totals are the bytes that travel: those of the
// plan, or the length a server gave for an artifact of unknown size. Used
// from the transfer's own thread only.
class TransferReports {
 public:
  TransferReports(const DownloadJob& job, const TransferPlan& plan) : job_(job), plan_(plan) {}

  // Bytes received in this call.
  int64_t Fetched = 0;
  // The Content-Length of a whole-file answer when the manifest gives no
  // size; -1: none.
  int64_t LengthHint = -1;
  // What the reports say while nothing else is to be said (what is reused).
  std::string ReuseMessage;

  bool Started() const { return reportedFirst_; }
  // The first report, once: the body is about to start. The rate is
  // measured from here.
  void First();
  // A report of the body so far; unless forced, only once ReportInterval has
  // passed since the last one. message: instead of ReuseMessage.
  void Body(bool force, const std::string& message = "");
  // Says something the transfer does: a body report once the body has
  // begun, else a report of its own (the body's first report still comes
  // when it starts), so that nothing goes unannounced.
  void Announce(const std::string& text);
  // The report of the verify stage, with the average speed of the body.
  Progress Final() const;
  void Send(Progress p) const;
  // The transfer waited (at the gate): the rate is measured afresh and the
  // next piece reports at once.
  void Resumed();

  // The operation's total, less what this artifact no longer has to fetch.
  int64_t BaseTotal() const;

 private:
  int64_t travel() const;

  const DownloadJob& job_;
  const TransferPlan& plan_;
  bool reportedFirst_ = false;
  bool reportedChunk_ = false;
  RateMeter meter_;
  Clock::time_point fetchStart_{}, lastReport_{};
};

// Waits while the player's gate is closed; false when the context ended the
// wait. After a wait the rate is measured afresh.
bool WaitAtGate(const DownloadJob& job, TransferReports& reports);

}  // namespace dh
