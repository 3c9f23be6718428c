#include "update/download.h"

// The one downloader: streams an artifact to disk while hashing it, with
// throttled progress reports.

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/paths.h"
#include "base/saturating.h"
#include "base/text.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/writeback.h"
#include "update/download_progress.h"
#include "update/sha256.h"

namespace dh {
namespace {

// Written data is handed to the disk in steps of this size while the download
// runs, so that the final flush only waits for the tail.
constexpr int64_t kWritebackStep = 8 * 1024 * 1024;
// Below these elapsed times a speed figure would be noise; report 0 instead.
constexpr double kMinElapsedIntermediate = 0.02;
constexpr double kMinElapsedFinal = 0.005;

double secondsSince(Clock::time_point start, Clock::time_point now) {
  return std::chrono::duration<double>(now - start).count();
}

}  // namespace

DownloadResult downloadAndVerifyWithStages(const Context& ctx, HttpClient& client,
                                           const DownloadRequest& dl, const ProgressSink& sink,
                                           const DownloadTimings& timings) {
  auto report = [&sink](Progress p) {
    if (sink) sink(std::move(p));
  };
  const Clock& clock = timings.TimeSource != nullptr ? *timings.TimeSource : SteadyClock();
  const std::string& url = dl.URL;
  const std::string& destPath = dl.DestPath;
  const std::string& component = dl.Component;
  const std::string& downloadStage = dl.DownloadStage;
  const std::string& verifyStage = dl.VerifyStage;
  const int64_t bytesDone = dl.BytesDone;

  if (dl.ReadBack != nullptr) dl.ReadBack->reset();

  HttpRequest req;
  req.method = "GET";
  req.url = url;

  // Nothing touches the disk until the status is known to be 200.
  UniqueFd file;
  std::optional<StreamHasher> hasher;
  std::optional<TrailingFileHasher> readBack;
  std::optional<Error> setupError;
  int64_t received = 0;
  int64_t writebackQueued = 0;
  int64_t baseTotal = 0;
  Clock::time_point start{}, lastReport{};
  bool reportedChunk = false;

  auto onHead = [&](const HttpResponseHead& h) -> bool {
    if (h.status != 200) return false;
    int64_t size = dl.ExpectedSize;
    if (size <= 0 && h.contentLength > 0) size = h.contentLength;
    baseTotal = std::max(dl.OverallTotal, SaturatingAdd(bytesDone, size));
    if (auto r = MkdirAll(DirName(destPath), 0755); !r) {
      setupError = r.error();
      return false;
    }
    // A fresh file, so a link or second name planted at the temporary name
    // never redirects the download onto another file.
    auto created = createFreshFile(destPath, 0644);
    if (!created) {
      setupError = created.error();
      return false;
    }
    file = std::move(*created);
    hasher.emplace();
    if (dl.ReadBack != nullptr) {
      // Without a read-back the caller hashes the file itself later.
      if (auto t = TrailingFileHasher::Start(destPath, file.get())) readBack.emplace(std::move(*t));
    }
    start = clock.Now();
    lastReport = start;

    Progress first;
    first.Stage = downloadStage;
    first.Component = component;
    first.BytesDownloaded = bytesDone;
    first.TotalBytes = baseTotal;
    first.Percent = progressPercent(bytesDone, baseTotal);
    report(std::move(first));
    return true;
  };

  auto onBody = [&](const char* data, size_t len) -> Result<void> {
    // The page cache copy happens here, the hashing on the hasher's thread.
    if (auto r = WriteAll(file.get(), data, len, destPath); !r) return r;
    hasher->Feed(data, len);
    Clock::time_point now = clock.Now();
    received += static_cast<int64_t>(len);
    if (readBack) readBack->Written(received);
    if (received - writebackQueued >= kWritebackStep) {
      startWriteback(file.get(), writebackQueued, received - writebackQueued);
      writebackQueued = received;
    }
    if (!reportedChunk || now - lastReport >= timings.ReportInterval) {
      reportedChunk = true;
      lastReport = now;
      report(makeDownloadProgress(downloadStage, component, bytesDone, received, baseTotal,
                                  secondsSince(start, now), kMinElapsedIntermediate));
    }
    return Ok();
  };

  auto head = client.Do(ctx, req, onHead, onBody);
  if (setupError) return DownloadResult{0, std::move(setupError)};
  if (!head) {
    // Transfer, cancellation or write failure; a partial file stays for the
    // caller to remove.
    (void)file.close(destPath);
    return DownloadResult{received, head.error()};
  }
  if (head->status != 200) {
    return DownloadResult{
        0, Error("HTTP " + std::to_string(head->status) + " " + head->statusText + " for " + url)};
  }
  if (!file.valid() || !hasher) {
    return DownloadResult{0, Error("download " + url + ": response head was not delivered")};
  }

  // The hasher drains its last buffers while the data goes to disk.
  if (auto r = syncFileDescriptor(file.get(), destPath); !r) {
    (void)file.close(destPath);
    return DownloadResult{received, r.error()};
  }
  if (auto r = file.close(destPath); !r) return DownloadResult{received, r.error()};

  report(makeDownloadProgress(verifyStage, component, bytesDone, received, baseTotal,
                              secondsSince(start, clock.Now()), kMinElapsedFinal));

  std::string got = hasher->Finish();
  if (got.empty()) return DownloadResult{received, Error("compute SHA-256 of " + destPath)};
  if (got != ToLowerASCII(dl.ExpectedSHA256)) {
    return DownloadResult{received, Error("SHA-256 mismatch for " + component + ": got " + got +
                                          ", want " + dl.ExpectedSHA256)};
  }
  if (readBack) {
    // Mostly done by now: the reader trailed the writer through the page cache.
    if (auto r = readBack->Finish(received)) *dl.ReadBack = std::move(*r);
  }
  return DownloadResult{received, std::nullopt};
}

}  // namespace dh
