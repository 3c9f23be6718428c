#include "update/transfer/download_parallel.h"

// Parallel connections over the ranges of one remote segment.

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "net/url_redaction.h"
#include "update/digest/sha256.h"
#include "update/fetch/transfer_gate.h"

namespace dh {

int64_t ParallelRangeBytes(const DownloadJob& job, const BlockIndex* index) {
  return RangeBytes(job.Req.Connections, index != nullptr ? index->BlockSize : 1,
                    job.Timings.ParallelWindow);
}

Result<void> ParallelFetch::drain(Shared& par) {
  for (;;) {
    auto it = par.pieces.upper_bound(file_.Written());
    if (it == par.pieces.begin()) return Ok();
    Piece& p = std::prev(it)->second;
    const int64_t unwritten = p.start + p.have - static_cast<int64_t>(p.buf.size());
    if (unwritten != file_.Written()) return Ok();
    if (!p.buf.empty()) {
      if (auto r = file_.Put(p.buf.data(), p.buf.size()); !r) return r;
      std::string().swap(p.buf);
    }
    if (p.open) return Ok();
    par.pieces.erase(std::prev(it));
  }
}

Result<void> ParallelFetch::deliver(Shared& par, int64_t start, const char* data, size_t len) {
  Piece& p = par.pieces.at(start);
  const bool next = p.buf.empty() && p.start + p.have == file_.Written();
  p.have += static_cast<int64_t>(len);
  if (!next) {
    p.buf.append(data, len);
    return Ok();
  }
  if (auto r = file_.Put(data, len); !r) return r;
  par.cv.NotifyAll();
  return Ok();
}

void ParallelFetch::stopAll(Shared& par, Stop s, const Context& wctx) {
  if (!par.stop) par.stop = s;
  wctx.Cancel();
  par.cv.NotifyAll();
}

std::optional<size_t> ParallelFetch::sourceFor(size_t slot) const {
  std::vector<size_t> working;
  for (size_t i = 0; i < sources_.All.Count(); ++i) {
    if (sources_.All.Working(i)) working.push_back(i);
  }
  if (working.empty()) return std::nullopt;
  return working[slot % working.size()];
}

Result<void> ParallelFetch::rangeHead(Shared& par, RangeAttempt& a, const HttpResponseHead& h) {
  MutexLock lock(par.mu);
  DownloadSources& all = sources_.All;
  std::string v = ValidatorOf(h);
  const std::string known = all.Validator(a.src);
  if (!known.empty() && !v.empty() && v != known) {
    a.badBlock = true;
    return Fail("the server's file changed (validator " + Quote(v) + ")");
  }
  const bool fresh = !file_.Open();
  if (auto e = file_.Ensure(false); !e) {
    a.fatal = true;
    return e;
  }
  if (known.empty()) all.SetValidator(a.src, v);
  // The record names the source of the file's first bytes (and its
  // validator) before a byte of them lands.
  if (fresh) sources_.Current = a.src;
  if (fresh || (a.src == sources_.Current && known.empty() && !v.empty())) {
    if (auto e = file_.SaveRecord(); !e) {
      a.fatal = true;
      return e;
    }
  }
  if (!par.started) {
    par.started = true;
    par.rangesOK = true;
    par.cv.NotifyAll();
  }
  return Ok();
}

Result<void> ParallelFetch::rangeBody(Shared& par, RangeAttempt& a, const char* data, size_t len) {
  par.fetched += static_cast<int64_t>(len);
  std::string& pending = a.pending;
  const int64_t start = a.range.Start;
  if (static_cast<int64_t>(len) > a.range.End - a.at - static_cast<int64_t>(pending.size())) {
    a.badBlock = true;
    return Fail("range of " + RedactURL(a.url) + " is longer than asked");
  }
  const BlockIndex* index = planner_.Index();
  if (index == nullptr) {
    MutexLock lock(par.mu);
    if (auto w = deliver(par, start, data, len); !w) {
      a.fatal = true;
      return w;
    }
    a.at += static_cast<int64_t>(len);
    return Ok();
  }
  while (len > 0) {
    const int64_t i = (a.at + static_cast<int64_t>(pending.size())) / index->BlockSize;
    const size_t need = static_cast<size_t>(index->BlockLength(i)) - pending.size();
    const size_t take = std::min(need, len);
    pending.append(data, take);
    data += take;
    len -= take;
    if (take < need) break;
    if (StrongBlockHash(pending.data(), pending.size()) != index->Strong[i]) {
      a.badBlock = true;
      return Fail("block " + std::to_string(i) + " failed its check");
    }
    MutexLock lock(par.mu);
    if (auto w = deliver(par, start, pending.data(), pending.size()); !w) {
      a.fatal = true;
      return w;
    }
    a.at += static_cast<int64_t>(pending.size());
    pending.clear();
  }
  return Ok();
}

// Fetches the range a.range (its piece begun at a.range.Start) from source
// a.src; runs on a connection's thread without par.mu.
ParallelFetch::RangeEnd ParallelFetch::fetchRange(Shared& par, const Context& wctx, RangeAttempt& a,
                                                  std::optional<Error>& why, FetchOutcome& got) {
  std::string validator;
  {
    MutexLock lock(par.mu);
    a.url = sources_.All.URL(a.src);
    validator = sources_.All.Validator(a.src);
    if (auto it = par.held.find(a.range.Start); it != par.held.end()) {
      a.pending = std::move(it->second);
      par.held.erase(it);
    }
  }
  a.at = a.range.Start;
  const int64_t from = a.range.Start + static_cast<int64_t>(a.pending.size());
  RangeRequest r{.URL = a.url,
                 .Ranged = true,
                 .Start = from,
                 .Length = a.range.End - from,
                 .Validator = validator,
                 .TotalSize = job_.Req.ExpectedSize};
  TransferGate::Watch watch(job_.Timings.Gate, wctx);
  got = FetchRange(
      watch.Context(), job_.Client, r,
      [&](const HttpResponseHead& h) { return rangeHead(par, a, h); },
      [&](const char* data, size_t len) { return rangeBody(par, a, data, len); });
  // The player paused: the rest of the range waits for the gate.
  if (got.End != FetchEnd::kDone && !wctx.Done() && watch.Interrupted()) {
    if (!a.pending.empty()) {
      MutexLock lock(par.mu);
      par.held[a.at] = std::move(a.pending);
    }
    return RangeEnd::kHeld;
  }
  if (got.End == FetchEnd::kDone && a.at < a.range.End) {
    got.End = FetchEnd::kTransient;
    got.Failure = Error("range of " + RedactURL(a.url) + " ended early");
  }
  switch (got.End) {
    case FetchEnd::kDone:
      return RangeEnd::kDone;
    case FetchEnd::kConsumer:
      why = got.Failure;
      return a.fatal ? RangeEnd::kFatal : RangeEnd::kSourceFailed;
    case FetchEnd::kUntrusted:
    case FetchEnd::kRefused:
      why = got.Failure;
      return RangeEnd::kSourceFailed;
    case FetchEnd::kTransient:
      why = got.Failure;
      return RangeEnd::kRetry;
  }
  return RangeEnd::kSourceFailed;
}

// The next range for connection `slot`, waiting while none is to be had;
// nothing once the segment is done or stopped.
std::optional<ByteRange> ParallelFetch::nextRange(Shared& par, const Context& wctx, size_t slot,
                                                  MutexLock& lock) {
  for (;;) {
    if (par.stop || par.oneStream || wctx.Done()) return std::nullopt;
    // The first answer tells whether the sources serve ranges at all.
    if (slot == 0 || par.rangesOK) {
      std::optional<ByteRange> range = par.sched.Take(file_.Written());
      if (range || (par.sched.Empty() && par.active == 0)) return range;
    }
    par.cv.WaitFor(lock, std::chrono::milliseconds(50));
  }
}

// Called under par.mu after a range that neither arrived whole nor was held.
ParallelFetch::Then ParallelFetch::afterFailure(Shared& par, const Context& wctx, Link& link,
                                                RangeEnd end, bool first,
                                                const std::optional<Error>& why,
                                                const FetchOutcome& got) {
  DownloadSources& all = sources_.All;
  const Then next{.What = Then::kNext};
  const Then stop{.What = Then::kEnd};
  if (par.stop || wctx.Done()) {
    // A cancellation from outside ends it with the bytes kept.
    if (job_.Ctx.Err() && !par.stop) stopAll(par, runner_.FailWith(*job_.Ctx.Err(), true), wctx);
    return stop;
  }
  if (end == RangeEnd::kFatal) {
    stopAll(par, runner_.FailWith(*why, false), wctx);
    return stop;
  }
  // A first answer that was no range: the sources are fetched as one
  // stream, which decides what their answer means.
  if (first && !par.started && got.End == FetchEnd::kUntrusted && got.Head.Status == 200) {
    par.oneStream = true;
    par.cv.NotifyAll();
    return stop;
  }
  const size_t src = *link.src;
  const bool unreachable = got.Head.Status == 0 && got.Received == 0;
  if (end == RangeEnd::kRetry && !(unreachable && all.NextWorking(src))) {
    if (std::optional<RetryStep> step = link.retries->Next(got.RetryAfter)) {
      par.lines.push_back(all.Name(src) + ": " + DescribeRetry(*step, why->Message()));
      return Then{.What = Then::kPause, .Step = step};
    }
  }
  if (!all.Working(src)) return next;  // another connection set it aside
  if (all.NextWorking(src)) {
    par.lines.push_back(all.SetAside(src, *why));
    return next;
  }
  // The last source that worked: what one stream would do now.
  if (all.Count() > 1) (void)all.SetAside(src, *why);
  Stop s;
  if (end == RangeEnd::kSourceFailed && got.End != FetchEnd::kRefused) {
    s = runner_.Restart(*why);
  } else {
    s = runner_.FailAll(*why, got.End != FetchEnd::kRefused);
  }
  stopAll(par, s, wctx);
  return stop;
}

// One connection: takes ranges until none is left or the transfer stops.
void ParallelFetch::connection(Shared& par, const Context& wctx, size_t slot) {
  MutexLock lock(par.mu);
  Link link;
  for (;;) {
    std::optional<ByteRange> range = nextRange(par, wctx, slot, lock);
    if (!range) break;
    if (job_.Timings.Gate != nullptr && job_.Timings.Gate->Paused()) {
      par.sched.GiveBack(*range);
      lock.Unlock();
      (void)job_.Timings.Gate->WaitOpen(wctx);  // a cancellation is seen at the top
      lock.Lock();
      continue;
    }
    if (!link.src || !sources_.All.Working(*link.src)) {
      link.src = sourceFor(slot);
      link.retries.emplace(job_.Timings.Retry, job_.Time);
    }
    if (!link.src) {
      par.sched.GiveBack(*range);
      break;
    }
    par.pieces[range->Start] = Piece{.start = range->Start, .have = 0, .buf = {}, .open = true};
    ++par.active;
    const bool first = !par.started;
    lock.Unlock();
    std::optional<Error> why;
    FetchOutcome got;
    RangeAttempt attempt{.src = *link.src, .range = *range, .url = {}, .pending = {}};
    RangeEnd end = fetchRange(par, wctx, attempt, why, got);
    lock.Lock();
    --par.active;
    Piece& p = par.pieces.at(range->Start);
    p.open = false;
    if (end != RangeEnd::kDone) par.sched.GiveBack(ByteRange{range->Start + p.have, range->End});
    if (p.have == 0 && p.buf.empty()) par.pieces.erase(range->Start);
    if (auto w = drain(par); !w) {
      stopAll(par, runner_.FailWith(w.error(), false), wctx);
      break;
    }
    par.cv.NotifyAll();
    if (end == RangeEnd::kDone || end == RangeEnd::kHeld) continue;
    const Then then = afterFailure(par, wctx, link, end, first, why, got);
    if (then.What == Then::kEnd) break;
    if (then.What == Then::kPause) {
      lock.Unlock();
      (void)wctx.WaitFor(link.retries->Left(*then.Step));  // a cancellation is seen at the top
      lock.Lock();
    }
  }
  ++par.exited;
  par.cv.NotifyAll();
}

// The caller's thread while the connections run: the reports and the
// announcements the connections left.
void ParallelFetch::follow(Shared& par, size_t connections, int64_t before) {
  MutexLock lock(par.mu);
  for (;;) {
    const bool done = par.exited == static_cast<int>(connections);
    const bool started = par.started;
    std::vector<std::string> lines = std::move(par.lines);
    par.lines.clear();
    reports_.Fetched = before + par.fetched.load();
    lock.Unlock();
    if (started) reports_.First();
    for (const std::string& line : lines) reports_.Announce(line);
    if (started) reports_.Body(false);
    lock.Lock();
    if (done) break;
    par.cv.WaitFor(lock, std::chrono::milliseconds(20));
  }
}

Stop ParallelFetch::Run(const TransferSegment& seg) {
  const BlockIndex* index = planner_.Index();
  const int64_t from = std::max(seg.Offset, file_.Written());
  const int64_t end = seg.Offset + seg.Length;
  Shared par(from, end, ParallelRangeBytes(job_, index), index != nullptr ? index->BlockSize : 1,
             job_.Timings.ParallelWindow);
  const Context wctx = job_.Ctx.WithCancel();
  const size_t n = static_cast<size_t>(job_.Req.Connections);
  const int64_t before = reports_.Fetched;
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([this, &par, &wctx, i] { connection(par, wctx, i); });
  }
  follow(par, n, before);
  for (std::thread& t : threads) t.join();
  reports_.Fetched = before + par.fetched.load();
  {
    MutexLock lock(par.mu);
    if (par.stop) return *par.stop;
    if (par.oneStream) return Stop::kOneStream;
  }
  if (job_.Ctx.Err()) return runner_.FailWith(*job_.Ctx.Err(), file_.Open());
  if (file_.Written() < end) {
    return runner_.FailWith(Error("download of " + RedactURL(job_.Req.URL) + " stopped short"),
                            file_.Open());
  }
  return Stop::kNone;
}

}  // namespace dh
