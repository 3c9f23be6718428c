#include "update/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "platform/files.h"

namespace dh {

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtxPtr newSha256() {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

// Lower-case hex digest, or empty when finishing fails.
std::string finishHex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (ctx == nullptr || EVP_DigestFinal_ex(ctx, md, &mdLen) != 1) return {};
  return HexEncode(md, mdLen);
}

constexpr size_t kStreamBuffer = 64 * 1024;
constexpr size_t kStreamSlots = 4;

}  // namespace

Result<FileDigest> hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  UniqueFd f(fd);
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  MdCtxPtr ctx = newSha256();
  if (!ctx) return Fail("sha256: cannot initialise digest");
  // One fixed buffer: memory does not grow with the file.
  constexpr size_t kChunk = 256 * 1024;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(f.get(), buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
    total += n;
  }
  return FileDigest{finishHex(ctx.get()), total};
}

struct StreamHasher::Impl {
  struct Slot {
    std::array<char, kStreamBuffer> data;
    size_t len = 0;
  };

  MdCtxPtr md = newSha256();
  std::unique_ptr<Slot[]> slots = std::make_unique<Slot[]>(kStreamSlots);
  std::mutex mu;
  std::condition_variable dataCv, spaceCv;
  size_t head = 0, filled = 0;
  bool closing = false;
  bool inlineMode = false;
  std::thread worker;

  void update(const char* data, size_t len) {
    if (md) EVP_DigestUpdate(md.get(), data, len);
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      dataCv.wait(lock, [this] { return filled > 0 || closing; });
      if (filled == 0) return;  // closing and drained
      Slot& s = slots[head];
      lock.unlock();
      update(s.data.data(), s.len);
      lock.lock();
      head = (head + 1) % kStreamSlots;
      --filled;
      spaceCv.notify_one();
    }
  }

  void stop() {
    if (!worker.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      closing = true;
    }
    dataCv.notify_one();
    worker.join();
  }
};

StreamHasher::StreamHasher() : impl_(std::make_unique<Impl>()) {
  try {
    impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (const std::system_error&) {
    impl_->inlineMode = true;
  }
}

StreamHasher::~StreamHasher() { impl_->stop(); }

void StreamHasher::Feed(const char* data, size_t len) {
  Impl& m = *impl_;
  if (m.inlineMode) {
    m.update(data, len);
    return;
  }
  while (len > 0) {
    size_t n = std::min(len, kStreamBuffer);
    std::unique_lock<std::mutex> lock(m.mu);
    m.spaceCv.wait(lock, [&m] { return m.filled < kStreamSlots; });
    Impl::Slot& s = m.slots[(m.head + m.filled) % kStreamSlots];
    lock.unlock();
    // Only the producer writes a free slot; the worker does not touch it
    // until it is published below.
    std::memcpy(s.data.data(), data, n);
    s.len = n;
    lock.lock();
    ++m.filled;
    lock.unlock();
    m.dataCv.notify_one();
    data += n;
    len -= n;
  }
}

std::string StreamHasher::Finish() {
  impl_->stop();
  return finishHex(impl_->md.get());
}

}  // namespace dh
