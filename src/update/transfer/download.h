#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/file_identity.h"
#include "platform/file_writers.h"
#include "update/fetch/retry_policy.h"
#include "update/patch/patch_assembly.h"
#include "update/release/manifest.h"
#include "update/transfer/progress.h"

namespace dh {

class HttpClient;
class TransferGate;

// The digest of a file the downloader wrote, with a watch on the file set
// once it was complete: while the watch holds (WriterWatch::Undisturbed) and
// its descriptor's file is still the one at a path, the digest is that of
// the file at the path. Keep it only for the few moments until the file is
// installed and its digest recorded: writers wait while it is kept.
struct WrittenDigest {
  std::string SHA256;  // 64 lower-case hex characters
  int64_t Size = 0;    // the whole file
  std::shared_ptr<WriterWatch> Watch;
};

// One artifact to fetch: where from, where to, what it must hash to, and how
// its progress is reported as part of a larger operation.
struct DownloadRequest {
  std::string URL;
  // Other places of the same bytes (the manifest's mirrors), tried in order
  // after URL; Index.URL's copies in IndexMirrors.
  std::vector<std::string> Mirrors{};
  // Created (with its directory) or truncated once the status is 200.
  std::string DestPath;
  // Compared case-insensitively with the digest of the received bytes.
  std::string ExpectedSHA256;
  // The published size; 0 or below: the response's Content-Length, if any.
  int64_t ExpectedSize = 0;
  // "engine", "pck" or "launcher": the reports' component and the mismatch text.
  std::string Component;
  std::string DownloadStage = stage::kDownloading;
  std::string VerifyStage = stage::kVerifying;
  // Bytes of the larger operation finished before this download.
  int64_t BytesDone = 0;
  // The larger operation's expected size; reports never show a smaller total
  // than BytesDone plus this download's size.
  int64_t OverallTotal = 0;
  // The artifact's block index (a pack's "pck_index"); an empty URL: none.
  // With one, bytes of LocalCopies that belong to the artifact are reused,
  // only the rest travels, and every fetched block is checked before it
  // counts.
  PackIndexRef Index{};
  std::vector<std::string> IndexMirrors{};
  // Files that may hold some of the artifact's bytes (the installed pack).
  std::vector<std::string> LocalCopies{};
  // The artifact's piece hashes (a pack's "pck_hashes"); an empty URL: none.
  // Fetched with the index (size-capped, digest-checked).
  PackIndexRef Hashes{};
  // The installed pack, vouched for by the known-digest record, with its
  // release's piece hashes. With it and Hashes, a new download is assembled
  // from the pieces that did not change (patch_assembly.h): cloned where the
  // volume shares blocks (then proven without reading them again), copied
  // and hashed in one pass elsewhere; whatever goes wrong there, the download
  // goes on the ordinary way.
  const InstalledPack* Installed = nullptr;
  // The piece hashes' bytes when the caller fetched them already
  // (FetchPackFile); they count only when their SHA-256 is Hashes's.
  const std::string* FetchedHashes = nullptr;
  // When set, called before the download writes the whole file after all,
  // with the bytes it will write: where the room was checked for a clone's
  // writes only and the clone path did not run or did not work out. A
  // failure ends the download with it (nothing kept to continue).
  std::function<Result<void>(int64_t bytes)> RoomForWholeFile{};
  // When set, a successful download leaves here the bytes of the checked
  // piece hashes (empty when there were none), to be kept beside the pack.
  std::string* HashesFile = nullptr;
  // When set, a successful download leaves here the digest of the file's
  // content (the one compared with ExpectedSHA256: every byte is hashed from
  // the buffer it was written from), watched from the moment the download
  // had flushed and closed the file, if nobody had changed or opened it for
  // writing by then. Empty after a failure, and when no watch could be set.
  std::optional<WrittenDigest>* Written = nullptr;
  // When set, a successful download that fetched the artifact's index
  // leaves the index's bytes here (written atomically; a failure to write it
  // does not fail the download).
  std::string KeepIndexAt{};
  // Connections at once for an artifact of known size that the server lets
  // be fetched in ranges (spread over the sources that work); 1: one stream.
  int Connections = 1;
};

// How often a download reports, where it reads the time and what may hold it.
// The defaults are the launcher's; tests pass a clock of their own.
struct DownloadTimings {
  // Body reports after the first are at least this far apart.
  std::chrono::milliseconds ReportInterval{90};
  // nullptr: SteadyClock().
  const Clock* TimeSource = nullptr;
  // The retries of a transfer that dropped, stalled or met a passing server
  // failure (see retry_policy.h), each continuing where the bytes stopped.
  RetryPolicy Retry{};
  // Local bytes are scanned only while the scan is expected to end sooner
  // than fetching the whole artifact would at the rate seen so far; this is
  // the scan rate assumed before one has been measured.
  double AssumedScanBytesPerSecond = 1.5e9;
  // When set, a download holds while the gate is closed: its request stops
  // at once, what arrived is kept, and once the gate opens it continues after
  // those bytes (no retry is spent on it). nullptr: nothing holds it.
  TransferGate* Gate = nullptr;
  // Parallel connections fetch ranges that start at most this far past the
  // written end of the file (what arrives ahead of it waits in memory), each
  // of a few MiB (RangeBytes).
  int64_t ParallelWindow = 16 << 20;
};

// The bytes written to the destination in this call, and the failure, if any.
using DownloadOutcome = Outcome<int64_t>;

// Streams req.URL to req.DestPath while hashing it, reporting progress to
// sink (which may be empty): one report when the body starts, throttled
// reports while it arrives, one in req.VerifyStage at the end. The file is
// flushed to stable storage before its digest is compared.
//
// Resume: while the download is incomplete a record beside the file (see
// resume_record.h) names the artifact, and, from the server's first answer
// on, before a byte of it is written, that answer's validator (sent back
// as If-Range; without one, the digest alone settles a continued file, a
// mismatch starting over plainly once). A later call for the same artifact
// (URL, digest and size) continues after the bytes already in the file,
// with Range and If-Range, hashing the kept bytes again so that the final
// digest covers every byte; a file or record of another artifact is removed
// first. A drop, a stall or a passing server failure is retried within the
// call (timings.Retry), each retry announced, also one before the first
// byte, in a report of req.DownloadStage whose Message says what failed and
// how long the wait is (DescribeRetry).
//
// With req.Index, the index is fetched (size-capped, digest-checked) and the
// local copies are matched against it; the file is then assembled in order
// from local blocks and ranges fetched for the rest, and the reports' totals
// are the bytes that travel, with a Message naming what is reused. A server
// that answers a range with 200, 416 or a wrong Content-Range, or sends
// bytes that fail their block check, is given up on: the file starts again
// with a plain full download. So does a patch whose result fails its digest.
//
// Failures: a status other than 200 ("HTTP <status> for <url>", nothing
// written), a transfer, cancellation or write error (a partial file stays,
// with its resume record when the download can be continued), a body that
// goes on past req.ExpectedSize ("body of <url> is longer than its published
// size of <size> bytes"; nothing past the size is written, nothing is kept
// to continue), or "SHA-256 mismatch for <component>: got <digest>, want
// <expected>".
//
// The value is the bytes that travelled in this call.
DownloadOutcome downloadAndVerifyWithStages(const Context& ctx, HttpClient& client,
                                            const DownloadRequest& req, const ProgressSink& sink,
                                            const DownloadTimings& timings = {});

// The bytes of a file that describes a pack (its block index or its piece
// hashes) at ref.URL, when they arrive whole within ref.Size (and 64 MiB) and
// have ref.SHA256; nothing otherwise.
std::optional<std::string> FetchPackFile(const Context& ctx, HttpClient& client,
                                         const PackIndexRef& ref);

}  // namespace dh
