/*
 * Builds the progress reports of one transfer and hands them to the job's sink. First marks the
 * start of the body and starts the rate meter, Body sends throttled updates from Fetched, and
 * Final averages over the time since First. The plan is held by reference and read at each report,
 * so a plan replaced midway changes the next total.
 */
#include "update/transfer/download_reports.h"

// The throttled progress reports of one transfer.

#include <algorithm>
#include <chrono>

#include "base/saturating.h"
#include "update/fetch/transfer_gate.h"

namespace dh {
namespace {

// Below this elapsed time a speed figure would be noise; report 0 instead.
constexpr double kMinElapsedFinal = 0.005;

}  // namespace

// With no known size, the server's length stands in once it is positive; before that, an empty
// plan counts as 0 bytes.
int64_t TransferReports::travel() const {
  const int64_t size = job_.Req.ExpectedSize;
  if (plan_.Segments.empty() && size <= 0) return std::max<int64_t>(LengthHint, 0);
  if (size <= 0 && LengthHint > 0) return LengthHint;
  return plan_.RemoteBytes;
}

int64_t TransferReports::BaseTotal() const {
  const DownloadRequest& req = job_.Req;
  int64_t size = req.ExpectedSize > 0 ? req.ExpectedSize : travel();
  int64_t saved = std::max<int64_t>(size - travel(), 0);
  // With size 100, 30 to travel, OverallTotal 500 and BytesDone 450, 70 is saved; 430 would fall
  // short of 450 + 30, so the total is 480.
  return std::max(req.OverallTotal - saved, SaturatingAdd(req.BytesDone, travel()));
}

void TransferReports::Send(Progress p) const {
  if (job_.Sink) job_.Sink(std::move(p));
}

void TransferReports::First() {
  if (reportedFirst_) return;
  reportedFirst_ = true;
  fetchStart_ = job_.Time.Now();
  lastReport_ = fetchStart_;
  // Bytes already in Fetched become the baseline and do not count towards the rate.
  meter_.Restart(fetchStart_, Fetched);
  const DownloadRequest& req = job_.Req;
  Progress first;
  first.Stage = req.DownloadStage;
  first.Component = req.Component;
  first.BytesDownloaded = req.BytesDone;
  first.TotalBytes = BaseTotal();
  first.Percent = ProgressPercent(req.BytesDone, first.TotalBytes);
  first.Message = ReuseMessage;
  Send(std::move(first));
}

void TransferReports::Body(bool force, const std::string& message) {
  Clock::time_point now = job_.Time.Now();
  // Until reportedChunk_ is set, the interval is ignored, so the first piece after First or
  // Resumed reports at once.
  if (!force && reportedChunk_ && now - lastReport_ < job_.Timings.ReportInterval) return;
  reportedChunk_ = true;
  lastReport_ = now;
  const DownloadRequest& req = job_.Req;
  // Zero elapsed time leaves the average speed unset; the recent rate fills it in below.
  Progress p = MakeDownloadProgress(req.DownloadStage, req.Component, req.BytesDone, Fetched,
                                    BaseTotal(), 0.0, 0.0);
  // Speed and time left from the recent rate (not the average since the
  // start), so that a stall shows as one and a pause does not linger.
  meter_.Add(now, Fetched);
  const double rate = meter_.BytesPerSecond(now);
  p.SpeedMBps = rate / (1024.0 * 1024.0);
  p.EtaSeconds = SecondsLeft(p.TotalBytes - p.BytesDownloaded, rate);
  p.Message = message.empty() ? ReuseMessage : message;
  Send(std::move(p));
}

void TransferReports::Announce(const std::string& text) {
  if (reportedFirst_) return Body(true, text);
  const DownloadRequest& req = job_.Req;
  const int64_t total = BaseTotal();
  Send(Progress{.Stage = req.DownloadStage,
                .Component = req.Component,
                .BytesDownloaded = req.BytesDone,
                .TotalBytes = total,
                .Percent = ProgressPercent(req.BytesDone, total),
                .Message = text});
}

Progress TransferReports::Final() const {
  const DownloadRequest& req = job_.Req;
  // Resumed does not move fetchStart_, so time spent paused lowers this average.
  return MakeDownloadProgress(req.VerifyStage, req.Component, req.BytesDone, Fetched, BaseTotal(),
                              SecondsBetween(fetchStart_, job_.Time.Now()), kMinElapsedFinal);
}

void TransferReports::Resumed() {
  if (!reportedFirst_) return;
  meter_.Restart(job_.Time.Now(), Fetched);
  reportedChunk_ = false;
}

bool WaitAtGate(const DownloadJob& job, TransferReports& reports) {
  TransferGate* gate = job.Timings.Gate;
  // Without a wait the meter keeps its samples; only a real pause restarts it.
  if (gate == nullptr || !gate->Paused()) return !job.Ctx.Err();
  if (!gate->WaitOpen(job.Ctx)) return false;
  reports.Resumed();
  return true;
}

}  // namespace dh
