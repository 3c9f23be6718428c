#include "update/transfer/download_segments.h"

// The execution of a transfer's plan: local blocks, one remote stream with
// its retries and source switches, or parallel ranges.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/text.h"
#include "net/url_redaction.h"
#include "platform/files.h"
#include "update/digest/sha256.h"
#include "update/fetch/transfer_gate.h"
#include "update/transfer/download_parallel.h"

namespace dh {
namespace {

// Local blocks to reuse are read in pieces of at least this size (whole
// blocks, so that each is checked).
constexpr int64_t kLocalCopyChunk = 1 << 20;

}  // namespace

Stop SegmentRunner::FailWith(Error e, bool resumable) {
  failure_ = std::move(e);
  resumable_ = resumable;
  return Stop::kFailed;
}

Stop SegmentRunner::Restart(Error why) {
  failure_ = Mode.PlainOnly && sources_.All.Count() > 1 ? sources_.All.AllFailed() : std::move(why);
  resumable_ = false;
  return Mode.PlainOnly ? Stop::kFailed : Stop::kRestartWhole;
}

Stop SegmentRunner::FailAll(Error why, bool resumable) {
  return FailWith(sources_.All.Count() > 1 ? sources_.All.AllFailed() : std::move(why), resumable);
}

bool SegmentRunner::SwitchSource(const Error& why) {
  DownloadSources& all = sources_.All;
  if (!all.NextWorking(sources_.Current)) {
    if (all.Count() > 1) (void)all.SetAside(sources_.Current, why);
    return false;
  }
  std::string line = all.SetAside(sources_.Current, why);
  sources_.Current = *all.NextWorking(sources_.Current);
  sources_.Retries.emplace(job_.Timings.Retry, job_.Time);
  reports_.Announce(line);
  return true;
}

void SegmentRunner::StartOverPlainly() {
  Mode.PlainOnly = true;
  Mode.Patched = false;
  Mode.Mismatch = false;
  reports_.ReuseMessage.clear();
  file_.Remove();
  sources_.All.ClearValidators();
  planner_.PlanWholeAgain();
}

Result<void> SegmentRunner::restartFromBody() {
  if (auto r = file_.Truncate(); !r) return r;
  Mode.PlainOnly = true;
  Mode.Patched = false;
  reports_.ReuseMessage.clear();
  planner_.PlanWhole(0);
  return Ok();
}

Stop SegmentRunner::Execute() {
  // A copy: an answer with the whole file replaces the plan on the way.
  const std::vector<TransferSegment> segments = planner_.Plan().Segments;
  for (const TransferSegment& seg : segments) {
    if (seg.Length >= 0 && seg.Offset + seg.Length <= file_.Written()) continue;
    Stop s = seg.What == TransferSegment::Kind::kLocal ? copyLocal(seg) : fetchSegment(seg);
    if (s != Stop::kNone) return s;
  }
  return Stop::kNone;
}

Stop SegmentRunner::copyLocal(const TransferSegment& seg) {
  if (auto r = file_.Ensure(); !r) return FailWith(r.error(), false);
  reports_.First();
  const LocalSource& src = planner_.Local(seg.Source);
  const BlockIndex& index = *planner_.Index();
  const int64_t block = index.BlockSize;
  // Whole blocks per read and write, each block checked on the way.
  const int64_t chunk = std::max<int64_t>(block, kLocalCopyChunk / block * block);
  if (!copyBuf_) copyBuf_.reset(new char[static_cast<size_t>(chunk)]);
  const int64_t segEnd = seg.Offset + seg.Length;
  for (int64_t at = std::max(seg.Offset, file_.Written()); at < segEnd;) {
    if (!WaitAtGate(job_, reports_))
      return FailWith(job_.Ctx.Err().value_or(CanceledError()), true);
    if (auto err = job_.Ctx.Err()) return FailWith(*err, true);
    const int64_t len = std::min(chunk, segEnd - at);
    const int64_t from = seg.SourceOffset + (at - seg.Offset);
    auto got = PreadFull(src.Fd, copyBuf_.get(), static_cast<size_t>(len), from, src.Path);
    // The local file changed since it was scanned.
    bool same = got && static_cast<int64_t>(*got) == len;
    for (int64_t off = 0; same && off < len;) {
      const int64_t i = (at + off) / block;
      const int64_t blen = index.BlockLength(i);
      same = StrongBlockHash(copyBuf_.get() + off, static_cast<size_t>(blen)) == index.Strong[i];
      off += blen;
    }
    if (!same) return Restart(Error(src.Path + " changed while it was being reused"));
    if (auto r = file_.Put(copyBuf_.get(), static_cast<size_t>(len)); !r) {
      return FailWith(r.error(), false);
    }
    at += len;
  }
  return Stop::kNone;
}

bool SegmentRunner::parallelWorthIt(const TransferSegment& seg) const {
  const DownloadRequest& req = job_.Req;
  if (req.Connections <= 1 || req.ExpectedSize <= 0 || seg.Length <= 0 || Mode.PlainOnly ||
      Mode.NoRanges) {
    return false;
  }
  const int64_t left = seg.Offset + seg.Length - std::max(seg.Offset, file_.Written());
  return left > ParallelRangeBytes(job_, planner_.Index());
}

Stop SegmentRunner::fetchSegment(const TransferSegment& seg) {
  if (parallelWorthIt(seg)) {
    Stop s = ParallelFetch(job_, planner_, file_, sources_, reports_, *this).Run(seg);
    if (s != Stop::kOneStream) return s;
    Mode.NoRanges = true;
  }
  return fetchRemote(seg);
}

RangeRequest SegmentRunner::remoteRequest(int64_t pos, int64_t end) const {
  const DownloadSources& all = sources_.All;
  const size_t cur = sources_.Current;
  RangeRequest r{.URL = all.URL(cur),
                 .Ranged = pos > 0 || (end >= 0 && end < job_.Req.ExpectedSize),
                 .Start = pos,
                 .Length = end < 0 ? -1 : end - pos,
                 .Validator = all.Validator(cur),
                 .TotalSize = std::max<int64_t>(job_.Req.ExpectedSize, 0),
                 // A plain stream being continued may start over with the
                 // whole file the server sends instead, unless another
                 // source may serve the range; a patch that reuses local
                 // blocks starts over with a request of its own.
                 .AcceptWhole = planner_.Plan().LocalBytes == 0 && !all.NextWorking(cur)};
  if (!r.Ranged) r.Length = -1;
  r.OnIdle = [this] {
    if (reports_.Started()) reports_.Body(false);
  };
  return r;
}

Stop SegmentRunner::fetchRemote(const TransferSegment& seg) {
  const BlockIndex* index = planner_.Index();
  std::string pending;  // bytes of a block not yet complete (checked mode)
  if (index != nullptr) pending.reserve(index->BlockSize);
  bool held = false;  // the last fetch was stopped by the gate
  for (;;) {
    // Bytes of a block begun before a pause are kept: the request goes on
    // after them, so no byte travels twice.
    if (!held) pending.clear();
    held = false;
    if (!WaitAtGate(job_, reports_)) {
      return FailWith(job_.Ctx.Err().value_or(CanceledError()), file_.Open());
    }
    const int64_t pos =
        std::max(seg.Offset, file_.Written()) + static_cast<int64_t>(pending.size());
    const int64_t end = seg.Length < 0 ? -1 : seg.Offset + seg.Length;
    if (end >= 0 && pos >= end) return Stop::kNone;
    RemoteAttempt a{.pending = pending,
                    .r = remoteRequest(pos, end),
                    .end = end,
                    .checking = index != nullptr && !Mode.PlainOnly};
    TransferGate::Watch watch(job_.Timings.Gate, job_.Ctx);
    FetchOutcome got = FetchRange(
        watch.Context(), job_.Client, a.r,
        [&](const HttpResponseHead& h) { return remoteHead(a, h); },
        [&](const char* data, size_t len) { return remoteBody(a, data, len); });
    if (a.setupError) return FailWith(*a.setupError, false);
    if (got.End != FetchEnd::kDone && !job_.Ctx.Err() && watch.Interrupted()) {
      // The player paused: keep what arrived and wait at the gate.
      if (file_.Open()) file_.Checkpoint();
      held = true;
      continue;
    }
    const Then then = afterRemote(a, got);
    if (then.What == Then::kAgain) continue;
    if (then.What == Then::kStop) return then.Stopped;
    // The pause runs from the failure, the flush below included.
    std::optional<RetryStep> step = sources_.Retries->Next(got.RetryAfter);
    if (file_.Open()) file_.Checkpoint();
    if (!step) {
      if (SwitchSource(*got.Failure)) continue;
      return FailAll(*got.Failure, file_.Open());
    }
    if (!AwaitRetry(job_.Ctx, *sources_.Retries, *step, got.Failure->Message(),
                    [this](const std::string& text) { reports_.Announce(text); })) {
      return FailWith(*job_.Ctx.Err(), file_.Open());
    }
  }
}

Result<void> SegmentRunner::remoteHead(RemoteAttempt& a, const HttpResponseHead& h) {
  DownloadSources& all = sources_.All;
  const size_t cur = sources_.Current;
  std::string v = ValidatorOf(h);
  const std::string& known = all.Validator(cur);
  // A server that now names another validator has another file.
  if (h.Status == 206 && !known.empty() && !v.empty() && v != known) {
    a.badBlock = true;
    return Fail("the server's file changed (validator " + Quote(v) + ")");
  }
  const bool fresh = !file_.Open();
  const std::string recorded = known;
  auto setup = [&a](Result<void> e) {
    if (!e) a.setupError = e.error();
    return e;
  };
  if (auto e = setup(file_.Ensure(false)); !e) return e;
  if (h.Status == 200 && a.r.Ranged) {
    a.pending.clear();
    if (auto e = setup(restartFromBody()); !e) return e;
    all.SetValidator(cur, v);
  }
  if (all.Validator(cur).empty()) all.SetValidator(cur, v);
  // The record names the file these bytes come from before the first of
  // them lands, so that a launcher killed in the middle leaves nothing a
  // changed file could be spliced onto.
  if (fresh || all.Validator(cur) != recorded) {
    if (auto e = setup(file_.SaveRecord()); !e) return e;
  }
  if (job_.Req.ExpectedSize <= 0 && h.Status == 200 && h.ContentLength > 0) {
    reports_.LengthHint = h.ContentLength;
  }
  reports_.First();
  return Ok();
}

Result<void> SegmentRunner::remoteBody(RemoteAttempt& a, const char* data, size_t len) {
  const int64_t size = job_.Req.ExpectedSize;
  std::string& pending = a.pending;
  // Nothing past the published size is written or checked: a server that
  // sends more is not sending this artifact.
  const int64_t room =
      size > 0 ? size - file_.Written() - static_cast<int64_t>(pending.size()) : -1;
  const bool over = room >= 0 && static_cast<int64_t>(len) > room;
  if (over) len = static_cast<size_t>(room);
  reports_.Fetched += static_cast<int64_t>(len);
  if (!a.checking || Mode.PlainOnly) {
    if (auto w = file_.Put(data, len); !w) return w;
    len = 0;
  }
  const BlockIndex* index = planner_.Index();
  while (len > 0) {
    const int64_t at = file_.Written() + static_cast<int64_t>(pending.size());
    const int64_t i = at / index->BlockSize;
    const size_t need = static_cast<size_t>(index->BlockLength(i)) - pending.size();
    size_t take = std::min(need, len);
    pending.append(data, take);
    data += take;
    len -= take;
    if (take == need) {
      if (StrongBlockHash(pending.data(), pending.size()) != index->Strong[i]) {
        a.badBlock = true;
        return Fail("block " + std::to_string(i) + " failed its check");
      }
      if (auto w = file_.Put(pending.data(), pending.size()); !w) return w;
      pending.clear();
    }
  }
  reports_.Body(false);
  if (over) {
    a.overrun = true;
    return Fail("body of " + RedactURL(a.r.URL) + " is longer than its published size of " +
                std::to_string(size) + " bytes");
  }
  return Ok();
}

SegmentRunner::Then SegmentRunner::afterRemote(RemoteAttempt& a, FetchOutcome& got) {
  const Then again{.What = Then::kAgain};
  const Then retry{.What = Then::kRetry};
  auto stop = [](Stop s) { return Then{.What = Then::kStop, .Stopped = s}; };
  switch (got.End) {
    case FetchEnd::kDone:
      if (!a.pending.empty()) {
        Error why("range of " + RedactURL(a.r.URL) + " ended inside a block");
        if (SwitchSource(why)) return again;
        return stop(Restart(std::move(why)));
      }
      // A whole-file answer ends where the server says; only a range must
      // end where it was asked to.
      if (a.r.Ranged && a.end >= 0 && file_.Written() < a.end) {
        // Shorter than asked without an error: treat as a drop.
        got.End = FetchEnd::kTransient;
        got.Failure = Error("range of " + RedactURL(a.r.URL) + " ended early");
        return retry;
      }
      return stop(Stop::kNone);
    case FetchEnd::kUntrusted:
      if (SwitchSource(*got.Failure)) return again;
      return stop(Restart(*got.Failure));
    case FetchEnd::kConsumer:
      // A source that sends bytes other than the artifact's is set aside
      // while another one works.
      if ((a.badBlock || a.overrun) && SwitchSource(*got.Failure)) return again;
      // An overlong body is refused like a bad block; without local bytes in
      // play there is nothing a second stream would decide.
      if (a.overrun && !Mode.Patched) return stop(FailAll(*got.Failure, false));
      if (a.badBlock || a.overrun) return stop(Restart(*got.Failure));
      // A write that failed (a full disk) leaves nothing worth keeping.
      return stop(FailWith(*got.Failure, false));
    case FetchEnd::kRefused:
      if (job_.Ctx.Err()) return stop(FailWith(*got.Failure, file_.Open()));
      // Another source may still have the release.
      if (SwitchSource(*got.Failure)) return again;
      // Before a byte arrived the status decides alone (nothing is kept for
      // a release that is gone).
      return stop(FailAll(*got.Failure, false));
    case FetchEnd::kTransient:
      // A source that gave no answer at all (refused, unresolved, timed out)
      // is not waited for while another one works.
      if (got.Head.Status == 0 && got.Received == 0 && SwitchSource(*got.Failure)) return again;
      return retry;
  }
  return retry;
}

}  // namespace dh
