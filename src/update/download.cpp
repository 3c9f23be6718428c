#include "update/updater.h"

// The one downloader of the Updater: streams an artifact to disk while
// hashing it, with throttled progress reports.

#include <fcntl.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/json_write.h"
#include "base/paths.h"
#include "base/text.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/writeback.h"
#include "update/download_progress.h"

namespace dh {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBufferSize = 64 * 1024;
// Written data is handed to the disk in steps of this size while the download
// runs, so that the final flush only waits for the tail.
constexpr int64_t kWritebackStep = 8 * 1024 * 1024;
constexpr auto kReportInterval = std::chrono::milliseconds(90);
// Below these elapsed times a speed figure would be noise; report 0 instead.
constexpr double kMinElapsedIntermediate = 0.02;
constexpr double kMinElapsedFinal = 0.005;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 computed on a worker thread, fed through a small ring of fixed
// buffers, so that hashing overlaps with receiving and writing. Memory stays
// at kSlots × 64 KiB whatever the input size. If no thread can be started the
// data is hashed inline.
class StreamHasher {
 public:
  StreamHasher() : md_(EVP_MD_CTX_new()) {
    if (md_) EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;
    }
  }
  ~StreamHasher() { stop(); }
  StreamHasher(const StreamHasher&) = delete;
  StreamHasher& operator=(const StreamHasher&) = delete;

  void Feed(const char* data, size_t len) {
    if (inline_) {
      update(data, len);
      return;
    }
    while (len > 0) {
      size_t n = std::min(len, kBufferSize);
      std::unique_lock<std::mutex> lock(mu_);
      spaceCv_.wait(lock, [this] { return filled_ < kSlots; });
      Slot& s = slots_[(head_ + filled_) % kSlots];
      lock.unlock();
      // Only the producer writes a free slot; the consumer does not touch it
      // until it is published below.
      std::memcpy(s.data.data(), data, n);
      s.len = n;
      lock.lock();
      ++filled_;
      lock.unlock();
      dataCv_.notify_one();
      data += n;
      len -= n;
    }
  }

  // Waits for everything fed so far and returns the lower-case hex digest.
  std::string Finish() {
    stop();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLen = 0;
    if (!md_ || EVP_DigestFinal_ex(md_.get(), out, &outLen) != 1) return {};
    return HexEncode(out, outLen);
  }

 private:
  static constexpr size_t kSlots = 4;
  struct Slot {
    std::array<char, kBufferSize> data;
    size_t len = 0;
  };

  void update(const char* data, size_t len) {
    if (md_) EVP_DigestUpdate(md_.get(), data, len);
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      dataCv_.wait(lock, [this] { return filled_ > 0 || closing_; });
      if (filled_ == 0) return;  // closing and drained
      Slot& s = slots_[head_];
      lock.unlock();
      update(s.data.data(), s.len);
      lock.lock();
      head_ = (head_ + 1) % kSlots;
      --filled_;
      spaceCv_.notify_one();
    }
  }

  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    dataCv_.notify_one();
    worker_.join();
  }

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md_;
  std::unique_ptr<Slot[]> slots_ = std::make_unique<Slot[]>(kSlots);
  std::mutex mu_;
  std::condition_variable dataCv_, spaceCv_;
  size_t head_ = 0, filled_ = 0;
  bool closing_ = false;
  bool inline_ = false;
  std::thread worker_;
};

double secondsSince(Clock::time_point start, Clock::time_point now) {
  return std::chrono::duration<double>(now - start).count();
}

}  // namespace

DownloadResult Updater::downloadAndVerifyWithStages(
    const Context& ctx, const std::string& url, const std::string& destPath,
    const std::string& expectedSHA256, int64_t expectedSize, const std::string& component,
    const std::string& downloadStage, const std::string& verifyStage, int64_t bytesDone,
    int64_t overallTotal, const ProgressSink& sink) {
  auto report = [&sink](Progress p) {
    if (sink) sink(std::move(p));
  };

  HttpRequest req;
  req.method = "GET";
  req.url = url;

  // Nothing touches the disk until the status is known to be 200.
  UniqueFd file;
  std::optional<StreamHasher> hasher;
  std::optional<Error> setupError;
  int64_t received = 0;
  int64_t writebackQueued = 0;
  int64_t baseTotal = 0;
  Clock::time_point start{}, lastReport{};
  bool reportedChunk = false;

  auto onHead = [&](const HttpResponseHead& h) -> bool {
    if (h.status != 200) return false;
    int64_t size = expectedSize;
    if (size <= 0 && h.contentLength > 0) size = h.contentLength;
    baseTotal = std::max(overallTotal, bytesDone + size);
    if (auto r = MkdirAll(DirName(destPath), 0755); !r) {
      setupError = r.error();
      return false;
    }
    int fd = ::open(destPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      setupError = Error::FromErrno("open " + destPath, errno);
      return false;
    }
    file.reset(fd);
    hasher.emplace();
    start = Clock::now();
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
    Clock::time_point now = Clock::now();
    received += static_cast<int64_t>(len);
    if (received - writebackQueued >= kWritebackStep) {
      startWriteback(file.get(), writebackQueued, received - writebackQueued);
      writebackQueued = received;
    }
    if (!reportedChunk || now - lastReport >= kReportInterval) {
      reportedChunk = true;
      lastReport = now;
      report(makeDownloadProgress(downloadStage, component, bytesDone, received, baseTotal,
                                  secondsSince(start, now), kMinElapsedIntermediate));
    }
    return Ok();
  };

  auto head = HTTPClient->Do(ctx, req, onHead, onBody);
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
                              secondsSince(start, Clock::now()), kMinElapsedFinal));

  std::string got = hasher->Finish();
  if (got.empty()) return DownloadResult{received, Error("compute SHA-256 of " + destPath)};
  if (got != ToLowerASCII(expectedSHA256)) {
    return DownloadResult{received, Error("SHA-256 mismatch for " + component + ": got " + got +
                                          ", want " + expectedSHA256)};
  }
  return DownloadResult{received, std::nullopt};
}

void WriteProgressJson(JsonWriter& w, const Progress& p) {
  w.BeginObject();
  w.Field("stage", p.Stage);
  if (!p.Component.empty()) w.Field("component", p.Component);
  w.Field("bytes_downloaded", p.BytesDownloaded);
  w.Field("total_bytes", p.TotalBytes);
  w.Field("speed_mbps", p.SpeedMBps);
  w.Field("percent", p.Percent);
  if (!p.Message.empty()) w.Field("message", p.Message);
  w.EndObject();
}

}  // namespace dh
