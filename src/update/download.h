#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "update/progress.h"
#include "update/sha256.h"

namespace dh {

class HttpClient;

// One artifact to fetch: where from, where to, what it must hash to, and how
// its progress is reported as part of a larger operation.
struct DownloadRequest {
  std::string URL;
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
  // When set, the file is also read back while it is written, through a
  // descriptor of its own, and hashed by a second worker that trails the
  // writer. After a successful download *ReadBack holds that digest with the
  // identity of the file read; it stays empty when the read-back could not
  // run or did not cover the file as written. It never decides the outcome.
  std::optional<ReadBackDigest>* ReadBack = nullptr;
};

// How often a download reports and where it reads the time. The defaults are
// the launcher's; tests pass a clock of their own.
struct DownloadTimings {
  // Body reports after the first are at least this far apart.
  std::chrono::milliseconds ReportInterval{90};
  // nullptr: SteadyClock().
  const Clock* TimeSource = nullptr;
};

// The bytes written to the destination in this call, and the failure, if any.
using DownloadResult = Outcome<int64_t>;

// Streams req.URL to req.DestPath while hashing it, reporting progress to
// sink (which may be empty): one report when the body starts, throttled
// reports while it arrives, one in req.VerifyStage at the end. The file is
// flushed to stable storage before its digest is compared. Failures:
// a status other than 200 ("HTTP <status> for <url>", nothing written), a
// transfer, cancellation or write error (a partial file stays for the caller
// to remove), or "SHA-256 mismatch for <component>: got <digest>, want
// <expected>".
DownloadResult downloadAndVerifyWithStages(const Context& ctx, HttpClient& client,
                                           const DownloadRequest& req, const ProgressSink& sink,
                                           const DownloadTimings& timings = {});

}  // namespace dh
