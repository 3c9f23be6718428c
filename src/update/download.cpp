#include "update/download.h"

// The one downloader: streams an artifact to disk while hashing it, with
// throttled progress reports; continues a partial download; assembles a pack
// from local blocks and fetched ranges when the release has a block index.
// The bytes are written and hashed by a HashedFileWriter, off the thread that
// receives them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/paths.h"
#include "base/saturating.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/url_redaction.h"
#include "platform/file_clone.h"
#include "platform/file_identity.h"
#include "platform/files.h"
#include "update/block_index.h"
#include "update/block_match.h"
#include "update/disk_space.h"
#include "update/download_progress.h"
#include "update/download_sources.h"
#include "update/hashed_writer.h"
#include "update/range_fetch.h"
#include "update/range_scheduler.h"
#include "update/resume_record.h"
#include "update/sha256.h"
#include "update/transfer_gate.h"
#include "update/transfer_plan.h"

namespace dh {
namespace {

// Below these elapsed times a speed figure would be noise; report 0 instead.
constexpr double kMinElapsedIntermediate = 0.02;
constexpr double kMinElapsedFinal = 0.005;
// An index is never larger than this, whatever the manifest says.
constexpr int64_t kMaxIndexBytes = 64 << 20;
// When at least this share of the remaining bytes must travel anyway, one
// plain stream is fetched instead of ranges.
constexpr double kMostlyRemote = 0.9;
// When at least this share of the sampled remaining blocks is in place in a
// local copy, that copy is scanned whatever the link's speed.
constexpr double kMostlyInPlace = 0.5;
// Partial files are read back in pieces of this size, local blocks to reuse in
// pieces of at least kLocalCopyChunk (whole blocks, so that each is checked).
constexpr size_t kCopyChunk = 1 << 14;
constexpr int64_t kLocalCopyChunk = 1 << 20;

double secondsSince(Clock::time_point start, Clock::time_point now) {
  return std::chrono::duration<double>(now - start).count();
}

std::string megabytes(int64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// Why a transfer ended before its plan was done.
enum class Stop {
  kNone,
  kRestartWhole,  // the server or a local copy cannot be trusted: start again, plainly
  kFailed,        // give up; `failure` says why
  kOneStream,     // parallel ranges are not served: fetch the segment as one stream
};

class Transfer {
 public:
  Transfer(const Context& ctx, HttpClient& client, const DownloadRequest& req,
           const ProgressSink& sink, const DownloadTimings& timings)
      : ctx_(ctx),
        client_(client),
        req_(req),
        sink_(sink),
        timings_(timings),
        clock_(timings.TimeSource != nullptr ? *timings.TimeSource : SteadyClock()),
        expectedSHA_(ToLowerASCII(req.ExpectedSHA256)),
        remotes_(sourceURLs(req.URL, req.Mirrors)),
        retries_(std::in_place, timings.Retry, clock_) {}

  DownloadOutcome run() {
    if (req_.Written != nullptr) req_.Written->reset();

    int64_t kept = keptPartial();
    if (!req_.Index.URL.empty() && req_.ExpectedSize > 0) loadIndex();
    if (index_ && !req_.Hashes.URL.empty()) loadHashes();
    if (kept == 0 && hashes_ && req_.Installed != nullptr) {
      if (auto done = assembleInPlace()) return std::move(*done);
    }
    if (req_.RoomForWholeFile) {
      if (auto r = req_.RoomForWholeFile(std::max<int64_t>(req_.ExpectedSize - kept, 0)); !r) {
        return finishFailure(r.error(), false);
      }
    }
    if (kept > 0) kept = reopenPartial(kept);
    if (ctx_.Err()) return finishFailure(*ctx_.Err(), true);

    plan_ = wholePlan(kept);
    if (index_ && req_.ExpectedSize > 0) planPatch(kept);
    patched_ = plan_.LocalBytes > 0 || plan_.From > 0;
    if (patched_) reuseMessage_ = describeReuse();

    for (;;) {
      Stop stop = execute();
      if (stop == Stop::kRestartWhole) {
        restartWhole();
        continue;
      }
      if (stop != Stop::kNone) return finishFailure(*failure_, resumable_);
      auto done = complete();
      if (done.error && patched_ && !plainOnly_ && mismatch_) {
        // Something local or fetched was not what it claimed to be; the
        // plain stream alone decides now.
        restartWhole();
        continue;
      }
      return done;
    }
  }

 private:
  // ---- resume ----

  static std::vector<std::string> sourceURLs(const std::string& url,
                                             const std::vector<std::string>& mirrors) {
    std::vector<std::string> urls{url};
    urls.insert(urls.end(), mirrors.begin(), mirrors.end());
    return urls;
  }

  // The bytes of a partial file left by an earlier call for this very
  // artifact (the same digest and size, from whichever source); 0 (and
  // whatever was there removed) otherwise.
  int64_t keptPartial() {
    auto record = LoadResumeRecord(req_.DestPath);
    struct stat st {};
    bool isFile =
        ::lstat(req_.DestPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    // The digest and size name the artifact, whatever URL reaches it now.
    bool same = record && isFile && ToLowerASCII(record->SHA256) == expectedSHA_ &&
                record->Size == std::max<int64_t>(req_.ExpectedSize, 0);
    if (!same) {
      if (record) {
        RemoveResumeRecord(req_.DestPath);
        (void)::unlink(req_.DestPath.c_str());
      }
      return 0;
    }
    // A validator is the word of the source that gave it (the record keeps
    // its URL without credentials); another source's bytes are judged by
    // block checks and the digest instead.
    for (size_t i = 0; i < remotes_.Count(); ++i) {
      if (record->URL == RedactURL(remotes_.URL(i))) remotes_.SetValidator(i, record->Validator);
    }
    int64_t size = st.st_size;
    if (req_.ExpectedSize > 0) size = std::min(size, req_.ExpectedSize);
    return size;
  }

  // Opens the kept partial file and hashes its first `kept` bytes; with an
  // index, only the leading blocks that pass their check are kept. Returns
  // the bytes kept (0: the file was dropped).
  int64_t reopenPartial(int64_t kept) {
    UniqueFd fd(::open(req_.DestPath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return dropPartial();
    // What was opened is taken as it is now: a file with a second name, made
    // since it was looked at, is another file's content and never written.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      fd.reset();
      return dropPartial();
    }
    if (index_) kept -= kept % index_->BlockSize;
    startWriting(fd.get());
    std::unique_ptr<char[]> buf(
        new char[std::max<size_t>(kCopyChunk, index_ ? index_->BlockSize : 0)]);
    int64_t at = 0;
    while (at < kept) {
      size_t want = index_ ? index_->BlockSize : kCopyChunk;
      want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), kept - at));
      ssize_t n = ::pread(fd.get(), buf.get(), want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (index_) {
        int64_t block = at / index_->BlockSize;
        if (static_cast<size_t>(n) != want ||
            StrongBlockHash(buf.get(), want) != index_->Strong[block]) {
          break;
        }
      }
      writer_->HashKept(buf.get(), static_cast<size_t>(n));
      at += n;
    }
    if (at == 0 || ::ftruncate(fd.get(), at) != 0) {
      writer_.reset();
      fd.reset();
      return dropPartial();
    }
    out_ = std::move(fd);
    written_ = at;
    return at;
  }

  int64_t dropPartial() {
    RemoveResumeRecord(req_.DestPath);
    (void)::unlink(req_.DestPath.c_str());
    writer_.reset();
    written_ = 0;
    clearValidators();
    return 0;
  }

  Result<void> saveRecord() {
    return SaveResumeRecord(req_.DestPath,
                            ResumeRecord{.URL = remotes_.URL(current_),
                                         .SHA256 = expectedSHA_,
                                         .Size = std::max<int64_t>(req_.ExpectedSize, 0),
                                         .Validator = remotes_.Validator(current_),
                                         .GoodBytes = written_});
  }

  // Flushes what was written and records it. A later call continues after
  // the bytes in the file whatever the record says (they are hashed again,
  // and checked block by block when there is an index), so the record is
  // written when the file is made and when a transfer stops, not while the
  // bytes flow.
  void checkpoint() {
    if (!out_.valid()) return;
    if (writer_ && !writer_->Flush()) return;
    if (SyncFileDescriptor(out_.get(), req_.DestPath)) (void)saveRecord();
  }

  // ---- index and plan ----

  // The index from the first of its places that gives one that checks out.
  // Where the index of an incomplete download is kept, so that a download
  // continued later does not fetch it again.
  std::string keptIndexPath() const { return req_.DestPath + ".idx"; }

  // Keeps the fetched index beside the partial file while the download is
  // incomplete (once its folder exists); a failure to keep it costs only a
  // second fetch. The bytes stay in memory only for req.KeepIndexAt.
  void keepIndex() {
    if (indexBytes_.empty()) return;
    if (!atomicWriteFile(keptIndexPath(), indexBytes_, 0644)) return;
    if (req_.KeepIndexAt.empty()) std::string().swap(indexBytes_);
  }

  // The index as parsed, when body is the published one of this artifact.
  std::optional<BlockIndex> checkedIndex(const std::string& body) const {
    if (Sha256Hex(body) != req_.Index.SHA256) return std::nullopt;
    auto parsed = ParseBlockIndex(body);
    if (!parsed || parsed->PackSize != req_.ExpectedSize || parsed->PackSHA256 != expectedSHA_) {
      return std::nullopt;
    }
    return std::move(*parsed);
  }

  void loadIndex() {
    if (auto kept = ReadRecordFile(keptIndexPath(), static_cast<size_t>(kMaxIndexBytes))) {
      if (auto parsed = checkedIndex(*kept)) {
        index_ = std::move(*parsed);
        if (!req_.KeepIndexAt.empty()) indexBytes_ = std::move(*kept);
        return;
      }
    }
    (void)::unlink(keptIndexPath().c_str());
    if (loadIndexFrom(req_.Index.URL)) return;
    for (const std::string& url : req_.IndexMirrors) {
      if (ctx_.Err() || loadIndexFrom(url)) return;
    }
  }

  bool loadIndexFrom(const std::string& url) {
    const PackIndexRef& ref = req_.Index;
    int64_t cap = ref.Size > 0 ? std::min(ref.Size, kMaxIndexBytes) : kMaxIndexBytes;
    std::string body;
    bool tooLarge = false;
    if (!waitGate()) return false;
    Clock::time_point started = clock_.Now();
    RangeRequest r{.URL = url};
    auto watch = std::make_unique<TransferGate::Watch>(timings_.Gate, ctx_);
    FetchOutcome got = FetchRange(
        watch->Context(), client_, r,
        [&](const HttpResponseHead& h) -> Result<void> {
          if (h.ContentLength > cap) {
            tooLarge = true;
            return Fail("too large");
          }
          return Ok();
        },
        [&](const char* data, size_t len) -> Result<void> {
          if (static_cast<int64_t>(body.size() + len) > cap) {
            tooLarge = true;
            return Fail("too large");
          }
          body.append(data, len);
          return Ok();
        });
    if (got.End != FetchEnd::kDone && !ctx_.Err() && watch->Interrupted()) {
      // Paused while the index came: fetch it again once the gate opens.
      watch.reset();
      return loadIndexFrom(url);
    }
    double seconds = secondsSince(started, clock_.Now());
    if (got.End != FetchEnd::kDone || tooLarge) return false;
    auto parsed = checkedIndex(body);
    if (!parsed) return false;
    if (seconds > 0.0005) rateSeen_ = static_cast<double>(body.size()) / seconds;
    index_ = std::move(*parsed);
    indexBytes_ = std::move(body);
    keepIndex();
    return true;
  }

  void planPatch(int64_t kept) {
    std::vector<UniqueFd> fds;
    std::vector<LocalSource> sources;
    for (const std::string& path : req_.LocalCopies) {
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st {};
      if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      sources.push_back(LocalSource{path, fd.get(), st.st_size});
      fds.push_back(std::move(fd));
    }
    const int64_t firstBlock = kept / index_->BlockSize;
    if (sources.empty()) return;

    // Local copies that hold most of the remaining blocks where they belong
    // (a pack patched in place, a repair, a continued patch) are always
    // scanned: they save most of the transfer, whatever the link. Otherwise
    // the scan goes on only while it is expected to end before the whole
    // remainder would have arrived at the rate seen so far (that of the
    // small index fetch, a rough figure).
    const bool mostlyInPlace = SampleInPlace(*index_, sources, firstBlock) >= kMostlyInPlace;
    int64_t localBytes = 0;
    for (const auto& s : sources) localBytes += s.Size;
    const int64_t remaining = req_.ExpectedSize - kept;
    Clock::time_point scanStart = clock_.Now();
    auto keepGoing = [&](int64_t read) {
      if (mostlyInPlace || rateSeen_ <= 0) return true;
      double elapsed = secondsSince(scanStart, clock_.Now());
      double scanRate =
          elapsed > 0.05 ? static_cast<double>(read) / elapsed : timings_.AssumedScanBytesPerSecond;
      double scanLeft = static_cast<double>(std::max<int64_t>(2 * localBytes - read, 0)) / scanRate;
      double wholeLeft = static_cast<double>(remaining) / rateSeen_ - elapsed;
      return scanLeft < wholeLeft;
    };
    auto matched = MatchLocalBlocks(ctx_, *index_, sources,
                                    {.FirstBlock = firstBlock, .KeepGoing = keepGoing});
    if (!matched) return;
    TransferPlan plan = PlanTransfer(*index_, matched->Blocks, firstBlock);
    if (static_cast<double>(plan.RemoteBytes) >= kMostlyRemote * static_cast<double>(remaining))
      return;
    plan_ = std::move(plan);
    sourceFds_ = std::move(fds);
    sources_ = std::move(sources);
  }

  std::string describeReuse() const {
    int64_t reused = plan_.LocalBytes + plan_.From;
    std::string text =
        "reusing " + megabytes(reused) + " of local data, fetching " + megabytes(plan_.RemoteBytes);
    if (plan_.Ranges > 1 || plan_.LocalBytes > 0) {
      text += " in " + std::to_string(plan_.Ranges) + (plan_.Ranges == 1 ? " range" : " ranges");
    }
    return text;
  }

  void clearValidators() {
    for (size_t i = 0; i < remotes_.Count(); ++i) remotes_.SetValidator(i, "");
  }

  void restartWhole() {
    plainOnly_ = true;
    patched_ = false;
    mismatch_ = false;
    reuseMessage_.clear();
    writer_.reset();
    out_.reset();
    RemoveResumeRecord(req_.DestPath);
    (void)::unlink(req_.DestPath.c_str());
    written_ = 0;
    clearValidators();
    sources_.clear();
    sourceFds_.clear();
    plan_ = wholePlan(0);
  }

  // The rest of the artifact from `from` as one stream; of unknown length
  // when the manifest gives no size.
  TransferPlan wholePlan(int64_t from) const {
    if (req_.ExpectedSize > 0) return WholeTransfer(from, req_.ExpectedSize);
    TransferPlan plan;
    plan.From = from;
    plan.Segments.push_back(
        TransferSegment{.What = TransferSegment::Kind::kRemote, .Offset = from, .Length = -1});
    plan.Ranges = 1;
    return plan;
  }

  // ---- the file ----

  // A writer for fd, which holds nothing yet that counts.
  void startWriting(int fd) {
    writer_.reset();
    writer_ = std::make_unique<HashedFileWriter>(fd, req_.DestPath);
  }

  // A fresh destination file, made once the first bytes are about to land;
  // with `record`, its resume record too.
  Result<void> ensureFile(bool record = true) {
    if (out_.valid()) return Ok();
    if (auto r = MkdirAll(DirName(req_.DestPath), 0755); !r) return r;
    // A fresh file, so a link or second name planted at the temporary name
    // never redirects the download onto another file.
    auto created = CreateFreshFile(req_.DestPath, 0644);
    if (!created) return Fail(created.error());
    out_ = std::move(*created);
    written_ = 0;
    startWriting(out_.get());
    keepIndex();
    if (record) return saveRecord();
    return Ok();
  }

  Result<void> put(const char* data, size_t len) {
    if (auto r = writer_->Append(data, len); !r) return r;
    written_ += static_cast<int64_t>(len);
    return Ok();
  }

  // ---- progress ----

  int64_t travel() const {
    if (plan_.Segments.empty() && req_.ExpectedSize <= 0) return std::max<int64_t>(lengthHint_, 0);
    if (req_.ExpectedSize <= 0 && lengthHint_ > 0) return lengthHint_;
    return plan_.RemoteBytes;
  }

  int64_t baseTotal() const {
    // The operation's total, less what this artifact no longer has to fetch.
    int64_t size = req_.ExpectedSize > 0 ? req_.ExpectedSize : travel();
    int64_t saved = std::max<int64_t>(size - travel(), 0);
    return std::max(req_.OverallTotal - saved, SaturatingAdd(req_.BytesDone, travel()));
  }

  void report(Progress p) {
    if (sink_) sink_(std::move(p));
  }

  void firstReport() {
    if (reportedFirst_) return;
    reportedFirst_ = true;
    fetchStart_ = clock_.Now();
    lastReport_ = fetchStart_;
    meter_.Restart(fetchStart_, fetched_);
    Progress first;
    first.Stage = req_.DownloadStage;
    first.Component = req_.Component;
    first.BytesDownloaded = req_.BytesDone;
    first.TotalBytes = baseTotal();
    first.Percent = ProgressPercent(req_.BytesDone, first.TotalBytes);
    first.Message = reuseMessage_;
    report(std::move(first));
  }

  void bodyReport(bool force, const std::string& message = "") {
    Clock::time_point now = clock_.Now();
    if (!force && reportedChunk_ && now - lastReport_ < timings_.ReportInterval) return;
    reportedChunk_ = true;
    lastReport_ = now;
    Progress p =
        MakeDownloadProgress(req_.DownloadStage, req_.Component, req_.BytesDone, fetched_,
                             baseTotal(), secondsSince(fetchStart_, now), kMinElapsedIntermediate);
    // Speed and time left from the recent rate, so that a stall shows as
    // one and a pause does not linger in the average.
    meter_.Add(now, fetched_);
    const double rate = meter_.BytesPerSecond(now);
    p.SpeedMBps = rate / (1024.0 * 1024.0);
    p.EtaSeconds = SecondsLeft(p.TotalBytes - p.BytesDownloaded, rate);
    p.Message = message.empty() ? reuseMessage_ : message;
    report(std::move(p));
  }

  // ---- the player's pause ----

  // Waits while the gate is closed; false when the context ended the wait.
  // After a wait the rate is measured afresh.
  bool waitGate() {
    TransferGate* gate = timings_.Gate;
    if (gate == nullptr || !gate->Paused()) return !ctx_.Err();
    if (!gate->WaitOpen(ctx_)) return false;
    if (reportedFirst_) {
      meter_.Restart(clock_.Now(), fetched_);
      reportedChunk_ = false;  // the next piece reports at once
    }
    return true;
  }

  // ---- executing the plan ----

  Stop fail(Error e, bool resumable) {
    failure_ = std::move(e);
    resumable_ = resumable;
    return Stop::kFailed;
  }

  Stop execute() {
    // A copy: an answer with the whole file replaces the plan on the way.
    const std::vector<TransferSegment> segments = plan_.Segments;
    for (const TransferSegment& seg : segments) {
      if (seg.Length >= 0 && seg.Offset + seg.Length <= written_) continue;
      Stop s = seg.What == TransferSegment::Kind::kLocal ? copyLocal(seg) : fetchSegment(seg);
      if (s != Stop::kNone) return s;
    }
    return Stop::kNone;
  }

  // Starts over with one plain stream after `why` showed that the server or
  // a local copy cannot be trusted; once that happened already, gives up.
  Stop restart(Error why) {
    failure_ = plainOnly_ && remotes_.Count() > 1 ? remotes_.AllFailed() : std::move(why);
    resumable_ = false;
    return plainOnly_ ? Stop::kFailed : Stop::kRestartWhole;
  }

  // The server answered a range with its whole file: what is in the file so
  // far is dropped and the body is taken from its first byte.
  Result<void> restartFromBody() {
    writer_.reset();
    if (::ftruncate(out_.get(), 0) != 0) {
      return Fail(Error::FromErrno("truncate " + req_.DestPath, errno));
    }
    plainOnly_ = true;
    patched_ = false;
    reuseMessage_.clear();
    written_ = 0;
    startWriting(out_.get());
    plan_ = wholePlan(0);
    return Ok();
  }

  Stop copyLocal(const TransferSegment& seg) {
    if (auto r = ensureFile(); !r) return fail(r.error(), false);
    firstReport();
    const LocalSource& src = sources_[seg.Source];
    const int64_t block = index_->BlockSize;
    // Whole blocks per read and write, each block checked on the way.
    const int64_t chunk = std::max<int64_t>(block, kLocalCopyChunk / block * block);
    if (!copyBuf_) copyBuf_.reset(new char[static_cast<size_t>(chunk)]);
    const int64_t segEnd = seg.Offset + seg.Length;
    for (int64_t at = std::max(seg.Offset, written_); at < segEnd;) {
      if (!waitGate()) return fail(ctx_.Err().value_or(CanceledError()), true);
      if (auto err = ctx_.Err()) return fail(*err, true);
      const int64_t len = std::min(chunk, segEnd - at);
      const int64_t from = seg.SourceOffset + (at - seg.Offset);
      int64_t got = 0;
      while (got < len) {
        ssize_t n =
            ::pread(src.Fd, copyBuf_.get() + got, static_cast<size_t>(len - got), from + got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
      }
      // The local file changed since it was scanned.
      bool same = got == len;
      for (int64_t off = 0; same && off < len;) {
        const int64_t i = (at + off) / block;
        const int64_t blen = index_->BlockLength(i);
        same =
            StrongBlockHash(copyBuf_.get() + off, static_cast<size_t>(blen)) == index_->Strong[i];
        off += blen;
      }
      if (!same) return restart(Error(src.Path + " changed while it was being reused"));
      if (auto r = put(copyBuf_.get(), static_cast<size_t>(len)); !r) return fail(r.error(), false);
      at += len;
    }
    return Stop::kNone;
  }

  // Says that the transfer waits before trying again: in a body report once
  // the body has begun, else in a report of its own (the body's first report
  // still comes when it starts), so that no wait goes unannounced.
  void announceRetry(const RetryStep& step, const Error& why) {
    announce(DescribeRetry(step, why.Message()));
  }

  // Says something the transfer does (a retry, a source set aside) in a
  // report: a body report once the body has begun, else one of its own.
  void announce(const std::string& text) {
    if (reportedFirst_) return bodyReport(true, text);
    const int64_t total = baseTotal();
    report(Progress{.Stage = req_.DownloadStage,
                    .Component = req_.Component,
                    .BytesDownloaded = req_.BytesDone,
                    .TotalBytes = total,
                    .Percent = ProgressPercent(req_.BytesDone, total),
                    .Message = text});
  }

  // The source in use failed because of why: when another one works it is
  // set aside, said so, and the transfer goes on from the next with the
  // bytes already good (true). Otherwise false, and the caller does what a
  // transfer with one source does; with several, the source counts as
  // failed too, so that a final error names each.
  bool switchSource(const Error& why) {
    if (!remotes_.NextWorking(current_)) {
      if (remotes_.Count() > 1) (void)remotes_.SetAside(current_, why);
      return false;
    }
    std::string line = remotes_.SetAside(current_, why);
    current_ = *remotes_.NextWorking(current_);
    retries_.emplace(timings_.Retry, clock_);
    announce(line);
    return true;
  }

  // The failure of the last working source: every source's own, named.
  Stop failAll(Error why, bool resumable) {
    return fail(remotes_.Count() > 1 ? remotes_.AllFailed() : std::move(why), resumable);
  }

  Stop fetchRemote(const TransferSegment& seg) {
    const bool checked = index_.has_value();
    const size_t block = checked ? index_->BlockSize : 0;
    std::string pending;  // bytes of a block not yet complete (checked mode)
    if (checked) pending.reserve(block);
    bool held = false;  // the last fetch was stopped by the gate
    for (;;) {
      // Bytes of a block begun before a pause are kept: the request goes on
      // after them, so no byte travels twice.
      if (!held) pending.clear();
      held = false;
      if (!waitGate()) return fail(ctx_.Err().value_or(CanceledError()), out_.valid());
      const int64_t pos = std::max(seg.Offset, written_) + static_cast<int64_t>(pending.size());
      const int64_t end = seg.Length < 0 ? -1 : seg.Offset + seg.Length;
      if (end >= 0 && pos >= end) return Stop::kNone;
      const bool checking = checked && !plainOnly_;
      const std::string url = remotes_.URL(current_);
      RangeRequest r{.URL = url,
                     .Ranged = pos > 0 || (end >= 0 && end < req_.ExpectedSize),
                     .Start = pos,
                     .Length = end < 0 ? -1 : end - pos,
                     .Validator = remotes_.Validator(current_),
                     .TotalSize = std::max<int64_t>(req_.ExpectedSize, 0),
                     // A plain stream being continued may start over with the
                     // whole file the server sends instead, unless another
                     // source may serve the range; a patch that reuses local
                     // blocks starts over with a request of its own.
                     .AcceptWhole = plan_.LocalBytes == 0 && !remotes_.NextWorking(current_)};
      if (!r.Ranged) r.Length = -1;
      r.OnIdle = [this] {
        if (reportedFirst_) bodyReport(false);
      };
      TransferGate::Watch watch(timings_.Gate, ctx_);
      std::optional<Error> setupError;
      bool badBlock = false;
      bool overrun = false;  // the body went on past the published size
      FetchOutcome got = FetchRange(
          watch.Context(), client_, r,
          [&](const HttpResponseHead& h) -> Result<void> {
            std::string v = ValidatorOf(h);
            const std::string& known = remotes_.Validator(current_);
            // A server that now names another validator has another file.
            if (h.Status == 206 && !known.empty() && !v.empty() && v != known) {
              badBlock = true;
              return Fail("the server's file changed (validator " + Quote(v) + ")");
            }
            const bool fresh = !out_.valid();
            const std::string recorded = known;
            if (auto e = ensureFile(false); !e) {
              setupError = e.error();
              return e;
            }
            if (h.Status == 200 && r.Ranged) {
              pending.clear();
              if (auto e = restartFromBody(); !e) {
                setupError = e.error();
                return e;
              }
              remotes_.SetValidator(current_, v);
            }
            if (remotes_.Validator(current_).empty()) remotes_.SetValidator(current_, v);
            // The record names the file these bytes come from before the
            // first of them lands, so that a launcher killed in the middle
            // leaves nothing a changed file could be spliced onto.
            if (fresh || remotes_.Validator(current_) != recorded) {
              if (auto e = saveRecord(); !e) {
                setupError = e.error();
                return e;
              }
            }
            if (req_.ExpectedSize <= 0 && h.Status == 200 && h.ContentLength > 0) {
              lengthHint_ = h.ContentLength;
            }
            firstReport();
            return Ok();
          },
          [&](const char* data, size_t len) -> Result<void> {
            // Nothing past the published size is written or checked: a
            // server that sends more is not sending this artifact.
            const int64_t room = req_.ExpectedSize > 0 ? req_.ExpectedSize - written_ -
                                                             static_cast<int64_t>(pending.size())
                                                       : -1;
            const bool over = room >= 0 && static_cast<int64_t>(len) > room;
            if (over) len = static_cast<size_t>(room);
            fetched_ += static_cast<int64_t>(len);
            if (!checking || plainOnly_) {
              if (auto w = put(data, len); !w) return w;
              len = 0;
            }
            while (len > 0) {
              const int64_t at = written_ + static_cast<int64_t>(pending.size());
              const int64_t i = at / static_cast<int64_t>(block);
              const size_t need = static_cast<size_t>(index_->BlockLength(i)) - pending.size();
              size_t take = std::min(need, len);
              pending.append(data, take);
              data += take;
              len -= take;
              if (take == need) {
                if (StrongBlockHash(pending.data(), pending.size()) != index_->Strong[i]) {
                  badBlock = true;
                  return Fail("block " + std::to_string(i) + " failed its check");
                }
                if (auto w = put(pending.data(), pending.size()); !w) return w;
                pending.clear();
              }
            }
            bodyReport(false);
            if (over) {
              overrun = true;
              return Fail("body of " + RedactURL(url) + " is longer than its published size of " +
                          std::to_string(req_.ExpectedSize) + " bytes");
            }
            return Ok();
          });
      if (setupError) return fail(*setupError, false);
      if (got.End != FetchEnd::kDone && !ctx_.Err() && watch.Interrupted()) {
        // The player paused: keep what arrived and wait at the gate.
        if (out_.valid()) checkpoint();
        held = true;
        continue;
      }
      switch (got.End) {
        case FetchEnd::kDone:
          if (!pending.empty()) {
            Error why("range of " + RedactURL(url) + " ended inside a block");
            if (switchSource(why)) continue;
            return restart(std::move(why));
          }
          // A whole-file answer ends where the server says; only a range
          // must end where it was asked to.
          if (r.Ranged && end >= 0 && written_ < end) {
            // Shorter than asked without an error: treat as a drop.
            got.End = FetchEnd::kTransient;
            got.Failure = Error("range of " + RedactURL(url) + " ended early");
            break;
          }
          return Stop::kNone;
        case FetchEnd::kUntrusted:
          if (switchSource(*got.Failure)) continue;
          return restart(*got.Failure);
        case FetchEnd::kConsumer:
          // A source that sends bytes other than the artifact's is set aside
          // while another one works.
          if ((badBlock || overrun) && switchSource(*got.Failure)) continue;
          // An overlong body is refused like a bad block; without local
          // bytes in play there is nothing a second stream would decide.
          if (overrun && !patched_) return failAll(*got.Failure, false);
          if (badBlock || overrun) return restart(*got.Failure);
          // A write that failed (a full disk) leaves nothing worth keeping.
          return fail(*got.Failure, false);
        case FetchEnd::kRefused:
          if (ctx_.Err()) return fail(*got.Failure, out_.valid());
          // Another source may still have the release.
          if (switchSource(*got.Failure)) continue;
          // Before a byte arrived the status decides alone (nothing is kept
          // for a release that is gone).
          return failAll(*got.Failure, false);
        case FetchEnd::kTransient:
          // A source that gave no answer at all (refused, unresolved, timed
          // out) is not waited for while another one works.
          if (got.Head.Status == 0 && got.Received == 0 && switchSource(*got.Failure)) continue;
          break;
      }
      // The pause runs from the failure, the flush below included.
      std::optional<RetryStep> step = retries_->Next(got.RetryAfter);
      if (out_.valid()) checkpoint();
      if (!step) {
        if (switchSource(*got.Failure)) continue;
        return failAll(*got.Failure, out_.valid());
      }
      announceRetry(*step, *got.Failure);
      if (ctx_.WaitFor(retries_->Left(*step))) return fail(*ctx_.Err(), out_.valid());
    }
  }

  // ---- parallel connections ----

  // The part of the artifact one range brings: its bytes arrive in order;
  // those not yet written (the range lies ahead of the written end) wait in
  // buf, the last `buf.size()` of the `have` received.
  struct Piece {
    int64_t start = 0;
    int64_t have = 0;
    std::string buf;
    bool open = true;  // a connection is still filling it
  };

  // What the connections of one segment share, under mu. The transfer's own
  // file members (writer_, written_, out_, the sources) are used under mu
  // too while they run.
  struct Parallel {
    Parallel(int64_t start, int64_t end, int64_t chunk, int64_t align, int64_t window)
        : sched(start, end, chunk, align, window), end(end) {}
    Mutex mu;
    CondVar cv;
    RangeScheduler sched;
    const int64_t end;
    std::map<int64_t, Piece> pieces;
    std::atomic<int64_t> fetched{0};
    bool started = false;    // an answer came: the file exists
    bool rangesOK = false;   // and it was a range
    bool oneStream = false;  // it was not: the segment goes as one stream
    int active = 0;          // connections with a request out
    int exited = 0;
    std::optional<Stop> stop;        // the first failure that ends them all
    std::vector<std::string> lines;  // to be announced on the caller's thread
    // Bytes of a block begun before a pause, by the block's offset: the range
    // that continues there goes on after them, so no byte travels twice.
    std::map<int64_t, std::string> held;
  };

  bool parallelWorthIt(const TransferSegment& seg) const {
    if (req_.Connections <= 1 || req_.ExpectedSize <= 0 || seg.Length <= 0 || plainOnly_ ||
        noRanges_) {
      return false;
    }
    const int64_t left = seg.Offset + seg.Length - std::max(seg.Offset, written_);
    return left > rangeBytes();
  }

  int64_t rangeBytes() const {
    return RangeBytes(req_.Connections, index_ ? index_->BlockSize : 1, timings_.ParallelWindow);
  }

  Stop fetchSegment(const TransferSegment& seg) {
    if (parallelWorthIt(seg)) {
      Stop s = fetchParallel(seg);
      if (s != Stop::kOneStream) return s;
      noRanges_ = true;
    }
    return fetchRemote(seg);
  }

  // Writes the pieces that now continue the file.
  Result<void> drain(Parallel& par) {
    for (;;) {
      auto it = par.pieces.upper_bound(written_);
      if (it == par.pieces.begin()) return Ok();
      Piece& p = std::prev(it)->second;
      const int64_t unwritten = p.start + p.have - static_cast<int64_t>(p.buf.size());
      if (unwritten != written_) return Ok();
      if (!p.buf.empty()) {
        if (auto r = put(p.buf.data(), p.buf.size()); !r) return r;
        std::string().swap(p.buf);
      }
      if (p.open) return Ok();
      par.pieces.erase(std::prev(it));
    }
  }

  // Accepted bytes of the piece at `start`: written at once when they
  // continue the file, else kept until the bytes before them are.
  Result<void> deliver(Parallel& par, int64_t start, const char* data, size_t len) {
    Piece& p = par.pieces.at(start);
    const bool next = p.buf.empty() && p.start + p.have == written_;
    p.have += static_cast<int64_t>(len);
    if (!next) {
      p.buf.append(data, len);
      return Ok();
    }
    if (auto r = put(data, len); !r) return r;
    par.cv.NotifyAll();
    return Ok();
  }

  // Ends every connection of par with s (the failure in failure_).
  void stopAll(Parallel& par, Stop s, const Context& wctx) {
    if (!par.stop) par.stop = s;
    wctx.Cancel();
    par.cv.NotifyAll();
  }

  // The source a connection uses: connection `slot` of those on the working
  // sources, so that they spread over them.
  std::optional<size_t> sourceFor(size_t slot) const {
    std::vector<size_t> working;
    for (size_t i = 0; i < remotes_.Count(); ++i) {
      if (remotes_.Working(i)) working.push_back(i);
    }
    if (working.empty()) return std::nullopt;
    return working[slot % working.size()];
  }

  // How one range request ended, as a connection sees it.
  enum class RangeEnd { kDone, kRetry, kSourceFailed, kFatal, kHeld };

  // Fetches the range `range` (its piece begun at range.Start) from source
  // src; runs on a connection's thread without par.mu.
  RangeEnd fetchRange(Parallel& par, const Context& wctx, size_t src, ByteRange range,
                      std::optional<Error>& why, FetchOutcome& got) {
    const std::string url = remotes_.URL(src);
    std::string validator;
    const bool checked = index_.has_value();
    const size_t block = checked ? index_->BlockSize : 0;
    std::string pending;
    {
      MutexLock lock(par.mu);
      validator = remotes_.Validator(src);
      if (auto it = par.held.find(range.Start); it != par.held.end()) {
        pending = std::move(it->second);
        par.held.erase(it);
      }
    }
    int64_t at = range.Start;  // the next byte to accept
    bool badBlock = false;
    bool fatal = false;
    const int64_t from = range.Start + static_cast<int64_t>(pending.size());
    RangeRequest r{.URL = url,
                   .Ranged = true,
                   .Start = from,
                   .Length = range.End - from,
                   .Validator = validator,
                   .TotalSize = req_.ExpectedSize};
    TransferGate::Watch watch(timings_.Gate, wctx);
    got = FetchRange(
        watch.Context(), client_, r,
        [&](const HttpResponseHead& h) -> Result<void> {
          MutexLock lock(par.mu);
          std::string v = ValidatorOf(h);
          const std::string known = remotes_.Validator(src);
          if (!known.empty() && !v.empty() && v != known) {
            badBlock = true;
            return Fail("the server's file changed (validator " + Quote(v) + ")");
          }
          const bool fresh = !out_.valid();
          if (auto e = ensureFile(false); !e) {
            fatal = true;
            return e;
          }
          if (known.empty()) remotes_.SetValidator(src, v);
          // The record names the source of the file's first bytes (and its
          // validator) before a byte of them lands.
          if (fresh) current_ = src;
          if (fresh || (src == current_ && known.empty() && !v.empty())) {
            if (auto e = saveRecord(); !e) {
              fatal = true;
              return e;
            }
          }
          if (!par.started) {
            par.started = true;
            par.rangesOK = true;
            par.cv.NotifyAll();
          }
          return Ok();
        },
        [&](const char* data, size_t len) -> Result<void> {
          par.fetched += static_cast<int64_t>(len);
          if (static_cast<int64_t>(len) > range.End - at - static_cast<int64_t>(pending.size())) {
            badBlock = true;
            return Fail("range of " + RedactURL(url) + " is longer than asked");
          }
          if (!checked) {
            MutexLock lock(par.mu);
            if (auto w = deliver(par, range.Start, data, len); !w) {
              fatal = true;
              return w;
            }
            at += static_cast<int64_t>(len);
            return Ok();
          }
          while (len > 0) {
            const int64_t i =
                (at + static_cast<int64_t>(pending.size())) / static_cast<int64_t>(block);
            const size_t need = static_cast<size_t>(index_->BlockLength(i)) - pending.size();
            const size_t take = std::min(need, len);
            pending.append(data, take);
            data += take;
            len -= take;
            if (take < need) break;
            if (StrongBlockHash(pending.data(), pending.size()) != index_->Strong[i]) {
              badBlock = true;
              return Fail("block " + std::to_string(i) + " failed its check");
            }
            MutexLock lock(par.mu);
            if (auto w = deliver(par, range.Start, pending.data(), pending.size()); !w) {
              fatal = true;
              return w;
            }
            at += static_cast<int64_t>(pending.size());
            pending.clear();
          }
          return Ok();
        });
    // The player paused: the rest of the range waits for the gate.
    if (got.End != FetchEnd::kDone && !wctx.Done() && watch.Interrupted()) {
      if (!pending.empty()) {
        MutexLock lock(par.mu);
        par.held[at] = std::move(pending);
      }
      return RangeEnd::kHeld;
    }
    if (got.End == FetchEnd::kDone && at < range.End) {
      got.End = FetchEnd::kTransient;
      got.Failure = Error("range of " + RedactURL(url) + " ended early");
    }
    switch (got.End) {
      case FetchEnd::kDone:
        return RangeEnd::kDone;
      case FetchEnd::kConsumer:
        why = got.Failure;
        return fatal ? RangeEnd::kFatal : RangeEnd::kSourceFailed;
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

  // One connection: takes ranges until none is left or the transfer stops.
  void connection(Parallel& par, const Context& wctx, size_t slot) {
    MutexLock lock(par.mu);
    std::optional<size_t> src;
    std::optional<RetrySchedule> retries;  // of src
    for (;;) {
      std::optional<ByteRange> range;
      for (;;) {
        if (par.stop || par.oneStream || wctx.Done()) break;
        // The first answer tells whether the sources serve ranges at all.
        if (slot == 0 || par.rangesOK) {
          range = par.sched.Take(written_);
          if (range || (par.sched.Empty() && par.active == 0)) break;
        }
        par.cv.WaitFor(lock, std::chrono::milliseconds(50));
      }
      if (!range) break;
      if (timings_.Gate != nullptr && timings_.Gate->Paused()) {
        par.sched.GiveBack(*range);
        lock.Unlock();
        (void)timings_.Gate->WaitOpen(wctx);  // a cancellation is seen at the top
        lock.Lock();
        continue;
      }
      if (!src || !remotes_.Working(*src)) {
        src = sourceFor(slot);
        retries.emplace(timings_.Retry, clock_);
      }
      if (!src) {
        par.sched.GiveBack(*range);
        break;
      }
      par.pieces[range->Start] = Piece{.start = range->Start, .have = 0, .buf = {}, .open = true};
      ++par.active;
      const bool first = !par.started;
      lock.Unlock();
      std::optional<Error> why;
      FetchOutcome got;
      RangeEnd end = fetchRange(par, wctx, *src, *range, why, got);
      lock.Lock();
      --par.active;
      Piece& p = par.pieces.at(range->Start);
      p.open = false;
      if (end != RangeEnd::kDone) {
        par.sched.GiveBack(ByteRange{range->Start + p.have, range->End});
      }
      if (p.have == 0 && p.buf.empty()) par.pieces.erase(range->Start);
      if (auto w = drain(par); !w) {
        failure_ = w.error();
        resumable_ = false;
        stopAll(par, Stop::kFailed, wctx);
        break;
      }
      par.cv.NotifyAll();
      if (end == RangeEnd::kDone || end == RangeEnd::kHeld) continue;
      if (par.stop || wctx.Done()) {
        // A cancellation from outside ends it with the bytes kept.
        if (ctx_.Err() && !par.stop) {
          failure_ = *ctx_.Err();
          resumable_ = true;
          stopAll(par, Stop::kFailed, wctx);
        }
        break;
      }
      if (end == RangeEnd::kFatal) {
        failure_ = *why;
        resumable_ = false;
        stopAll(par, Stop::kFailed, wctx);
        break;
      }
      // A first answer that was no range: the sources are fetched as one
      // stream, which decides what their answer means.
      if (first && !par.started && got.End == FetchEnd::kUntrusted && got.Head.Status == 200) {
        par.oneStream = true;
        par.cv.NotifyAll();
        break;
      }
      const bool unreachable = got.Head.Status == 0 && got.Received == 0;
      std::optional<RetryStep> step;
      if (end == RangeEnd::kRetry && !(unreachable && remotes_.NextWorking(*src))) {
        step = retries->Next(got.RetryAfter);
      }
      if (step) {
        par.lines.push_back(remotes_.Name(*src) + ": " + DescribeRetry(*step, why->Message()));
        lock.Unlock();
        (void)wctx.WaitFor(retries->Left(*step));  // a cancellation is seen at the top
        lock.Lock();
        continue;
      }
      if (!remotes_.Working(*src)) continue;  // another connection set it aside
      if (remotes_.NextWorking(*src)) {
        par.lines.push_back(remotes_.SetAside(*src, *why));
        continue;
      }
      // The last source that worked: what one stream would do now.
      if (remotes_.Count() > 1) (void)remotes_.SetAside(*src, *why);
      Stop s;
      if (end == RangeEnd::kSourceFailed && got.End != FetchEnd::kRefused) {
        s = restart(*why);
      } else {
        s = failAll(*why, got.End != FetchEnd::kRefused);
      }
      stopAll(par, s, wctx);
      break;
    }
    ++par.exited;
    par.cv.NotifyAll();
  }

  Stop fetchParallel(const TransferSegment& seg) {
    const int64_t from = std::max(seg.Offset, written_);
    const int64_t end = seg.Offset + seg.Length;
    Parallel par(from, end, rangeBytes(), index_ ? index_->BlockSize : 1, timings_.ParallelWindow);
    const Context wctx = ctx_.WithCancel();
    const size_t n = static_cast<size_t>(req_.Connections);
    const int64_t before = fetched_;
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([this, &par, &wctx, i] { connection(par, wctx, i); });
    }
    {
      MutexLock lock(par.mu);
      for (;;) {
        const bool done = par.exited == static_cast<int>(n);
        const bool started = par.started;
        std::vector<std::string> lines = std::move(par.lines);
        par.lines.clear();
        fetched_ = before + par.fetched.load();
        lock.Unlock();
        if (started) firstReport();
        for (const std::string& line : lines) announce(line);
        if (started) bodyReport(false);
        lock.Lock();
        if (done) break;
        par.cv.WaitFor(lock, std::chrono::milliseconds(20));
      }
    }
    for (std::thread& t : threads) t.join();
    fetched_ = before + par.fetched.load();
    if (par.stop) return *par.stop;
    if (par.oneStream) return Stop::kOneStream;
    if (ctx_.Err()) return fail(*ctx_.Err(), out_.valid());
    if (written_ < end) {
      return fail(Error("download of " + RedactURL(req_.URL) + " stopped short"), out_.valid());
    }
    return Stop::kNone;
  }

  // ---- the end ----

  DownloadOutcome finishFailure(Error e, bool resumable) {
    if (out_.valid()) {
      if (resumable) checkpoint();
      writer_.reset();
      (void)out_.close(req_.DestPath);
    }
    if (!resumable) {
      RemoveResumeRecord(req_.DestPath);
      (void)::unlink(keptIndexPath().c_str());
    }
    return DownloadOutcome{fetched_, std::move(e)};
  }

  DownloadOutcome complete() {
    if (!out_.valid()) {
      if (auto r = ensureFile(); !r) return DownloadOutcome{0, r.error()};
      firstReport();
    }
    // The last buffers are written and hashed; a write that failed now
    // leaves nothing worth keeping, as one that failed earlier.
    auto digest = writer_->Finish();
    writer_.reset();
    if (!digest) return finishFailure(digest.error(), false);
    if (auto r = SyncFileDescriptor(out_.get(), req_.DestPath); !r) {
      return finishFailure(r.error(), true);
    }
    auto identity = FileIdentityOf(out_.get(), req_.DestPath);
    UniqueFd reader;
    if (req_.Written != nullptr && identity) {
      reader.reset(::open(req_.DestPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (auto r = out_.close(req_.DestPath); !r) return DownloadOutcome{fetched_, r.error()};
    // From the watch on, nobody can write the file unseen; until then its
    // identity says whether anybody did.
    std::shared_ptr<WriterWatch> watch = WriterWatch::Start(std::move(reader));
    if (auto now = watch ? FileIdentityOf(watch->Fd(), req_.DestPath) : identity;
        !now || !identity || *now != *identity) {
      watch.reset();
    }

    Progress last = MakeDownloadProgress(req_.VerifyStage, req_.Component, req_.BytesDone, fetched_,
                                         baseTotal(), secondsSince(fetchStart_, clock_.Now()),
                                         kMinElapsedFinal);
    report(std::move(last));

    RemoveResumeRecord(req_.DestPath);
    (void)::unlink(keptIndexPath().c_str());
    const std::string& got = *digest;
    if (got != expectedSHA_) {
      mismatch_ = true;
      return DownloadOutcome{fetched_, Error("SHA-256 mismatch for " + req_.Component + ": got " +
                                             got + ", want " + req_.ExpectedSHA256)};
    }
    if (!req_.KeepIndexAt.empty() && index_ && !indexBytes_.empty()) {
      (void)atomicWriteFile(req_.KeepIndexAt, indexBytes_, 0644);
    }
    if (req_.Written != nullptr && watch && identity->Size == written_) {
      *req_.Written = WrittenDigest{.SHA256 = got, .Size = written_, .Watch = std::move(watch)};
    }
    if (req_.HashesFile != nullptr) *req_.HashesFile = hashesBytes_;
    return DownloadOutcome{fetched_, std::nullopt};
  }

  // ---- a patch assembled from the installed pack's unchanged pieces ----

  void loadHashes() {
    std::optional<std::string> fetched;
    if (req_.FetchedHashes != nullptr && Sha256Hex(*req_.FetchedHashes) == req_.Hashes.SHA256) {
      fetched = *req_.FetchedHashes;
    } else {
      fetched = FetchPackHashes(ctx_, client_, req_.Hashes);
    }
    if (!fetched) return;
    std::string body = std::move(*fetched);
    auto parsed = ParsePackHashes(body);
    if (!parsed || parsed->PackSize != index_->PackSize ||
        parsed->PackSHA256 != index_->PackSHA256) {
      return;
    }
    hashes_ = std::move(*parsed);
    hashesBytes_ = std::move(body);
  }

  // Bytes [offset, offset + length) of the artifact, by range requests that
  // continue where a dropped one stopped (the transfer's retries apply) or
  // where a pause called one off.
  Result<void> fetchPiece(int64_t offset, int64_t length,
                          const std::function<Result<void>(const char*, size_t)>& consume) {
    int64_t got = 0;
    for (;;) {
      if (!waitGate()) return Fail(ctx_.Err().value_or(CanceledError()));
      RangeRequest r{.URL = remotes_.URL(current_),
                     .Ranged = true,
                     .Start = offset + got,
                     .Length = length - got,
                     .Validator = remotes_.Validator(current_),
                     .TotalSize = req_.ExpectedSize};
      TransferGate::Watch watch(timings_.Gate, ctx_);
      FetchOutcome out = FetchRange(
          watch.Context(), client_, r,
          [&](const HttpResponseHead& h) -> Result<void> {
            std::string v = ValidatorOf(h);
            const std::string& known = remotes_.Validator(current_);
            if (!known.empty() && !v.empty() && v != known) {
              return Fail("the server's file changed (validator " + Quote(v) + ")");
            }
            if (known.empty()) remotes_.SetValidator(current_, v);
            firstReport();
            return Ok();
          },
          [&](const char* data, size_t len) -> Result<void> {
            len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), length - got));
            if (auto c = consume(data, len); !c) return c;
            got += static_cast<int64_t>(len);
            fetched_ += static_cast<int64_t>(len);
            bodyReport(false);
            return Ok();
          });
      if (out.End == FetchEnd::kDone) return Ok();
      if (ctx_.Err()) return Fail(*ctx_.Err());
      if (watch.Interrupted()) continue;  // paused: on once the gate opens
      if (out.End != FetchEnd::kTransient) return Fail(*out.Failure);
      std::optional<RetryStep> step = retries_->Next(out.RetryAfter);
      if (!step) return Fail(*out.Failure);
      announceRetry(*step, *out.Failure);
      if (ctx_.WaitFor(retries_->Left(*step))) return Fail(*ctx_.Err());
    }
  }

  // The clone or copy path; nothing when it does not apply or did not work
  // out (the ordinary path then starts from a clean slate), else the outcome.
  std::optional<DownloadOutcome> assembleInPlace() {
    auto plan = PlanAssembly(*index_, *hashes_, *req_.Installed);
    if (!plan) return std::nullopt;
    const bool clone = VolumeMayClone(req_.Installed->Path);
    patchMessage_ = std::string(clone ? "patching in place: " : "patching: ") + "up to " +
                    FormatMegabytes(plan->ChangedBytes) + " to fetch, " +
                    FormatMegabytes(plan->UnchangedBytes) + " unchanged";
    reuseMessage_ = patchMessage_;
    plan_.RemoteBytes = plan->ChangedBytes;
    auto built =
        AssemblePack(ctx_, AssemblyRequest{.Index = *index_,
                                           .Hashes = *hashes_,
                                           .Installed = *req_.Installed,
                                           .Plan = *plan,
                                           .DestPath = req_.DestPath,
                                           .Fetch = [this](int64_t o, int64_t l, const auto& c) {
                                             return fetchPiece(o, l, c);
                                           }});
    if (!built) {
      (void)::unlink(req_.DestPath.c_str());
      if (ctx_.Err()) return DownloadOutcome{fetched_, *ctx_.Err()};
      // The ordinary path decides now, from a clean slate.
      reuseMessage_.clear();
      for (size_t k = 0; k < remotes_.Count(); ++k) remotes_.SetValidator(k, "");
      plan_ = TransferPlan{};
      return std::nullopt;
    }
    plan_.RemoteBytes = fetched_;
    firstReport();
    Progress last = MakeDownloadProgress(req_.VerifyStage, req_.Component, req_.BytesDone, fetched_,
                                         baseTotal(), secondsSince(fetchStart_, clock_.Now()),
                                         kMinElapsedFinal);
    const int64_t patched = built->WrittenBytes;
    last.Patch = PatchFigures{.Path = built->Cloned ? "in_place" : "copied",
                              .WrittenBytes = patched,
                              .UnchangedBytes = built->UnchangedBytes};
    last.Message = built->Cloned ? "patched " + FormatMegabytes(patched) + " in place; " +
                                       FormatMegabytes(index_->PackSize - patched) + " unchanged"
                                 : "patched " + FormatMegabytes(patched) + "; " +
                                       FormatMegabytes(built->UnchangedBytes) + " copied unchanged";
    report(std::move(last));
    if (!req_.KeepIndexAt.empty() && !indexBytes_.empty()) {
      (void)atomicWriteFile(req_.KeepIndexAt, indexBytes_, 0644);
    }
    if (req_.Written != nullptr) {
      // As for any download: watched from here on, and only if nobody
      // changed the file since it was flushed and closed.
      std::shared_ptr<WriterWatch> watch = WriterWatch::Start(
          UniqueFd(::open(req_.DestPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)));
      if (auto now = watch ? FileIdentityOf(watch->Fd(), req_.DestPath) : built->Identity;
          watch && now && *now == built->Identity) {
        *req_.Written = WrittenDigest{
            .SHA256 = built->SHA256, .Size = index_->PackSize, .Watch = std::move(watch)};
      }
    }
    if (req_.HashesFile != nullptr) *req_.HashesFile = hashesBytes_;
    return DownloadOutcome{fetched_, std::nullopt};
  }

  const Context& ctx_;
  HttpClient& client_;
  const DownloadRequest& req_;
  const ProgressSink& sink_;
  const DownloadTimings& timings_;
  const Clock& clock_;
  const std::string expectedSHA_;

  std::optional<BlockIndex> index_;
  std::optional<PackHashes> hashes_;
  std::string hashesBytes_;
  std::string patchMessage_;
  std::string indexBytes_;  // the index as fetched, when req.KeepIndexAt is set
  double rateSeen_ = 0;     // bytes per second of the index fetch
  std::vector<UniqueFd> sourceFds_;
  std::vector<LocalSource> sources_;
  TransferPlan plan_;
  bool patched_ = false;    // local bytes or a kept prefix are part of the result
  bool plainOnly_ = false;  // after a restart: one plain stream, no ranges
  bool mismatch_ = false;
  std::string reuseMessage_;
  // Where the bytes come from, and the one in use now.
  DownloadSources remotes_;
  size_t current_ = 0;
  bool noRanges_ = false;  // a first answer to parallel ranges was the whole file
  // The retries of the source in use.
  std::optional<RetrySchedule> retries_;

  UniqueFd out_;
  std::unique_ptr<char[]> copyBuf_;
  // Declared after out_: destroyed first, while its descriptor is still open.
  std::unique_ptr<HashedFileWriter> writer_;
  int64_t written_ = 0;
  int64_t fetched_ = 0;
  int64_t lengthHint_ = -1;

  bool reportedFirst_ = false;
  bool reportedChunk_ = false;
  RateMeter meter_;
  Clock::time_point fetchStart_{}, lastReport_{};

  std::optional<Error> failure_;
  bool resumable_ = false;
};

}  // namespace

std::optional<std::string> FetchPackFile(const Context& ctx, HttpClient& client,
                                         const PackIndexRef& ref) {
  const int64_t cap = ref.Size > 0 ? std::min(ref.Size, kMaxIndexBytes) : kMaxIndexBytes;
  std::string body;
  FetchOutcome got = FetchRange(
      ctx, client, RangeRequest{.URL = ref.URL},
      [&](const HttpResponseHead& h) -> Result<void> {
        if (h.ContentLength > cap) return Fail("too large");
        return Ok();
      },
      [&](const char* data, size_t len) -> Result<void> {
        if (static_cast<int64_t>(body.size() + len) > cap) return Fail("too large");
        body.append(data, len);
        return Ok();
      });
  if (got.End != FetchEnd::kDone || Sha256Hex(body) != ref.SHA256) return std::nullopt;
  return body;
}

DownloadOutcome downloadAndVerifyWithStages(const Context& ctx, HttpClient& client,
                                            const DownloadRequest& dl, const ProgressSink& sink,
                                            const DownloadTimings& timings) {
  Transfer t(ctx, client, dl, sink, timings);
  return t.run();
}

}  // namespace dh
