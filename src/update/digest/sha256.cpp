/*
 * Computes SHA-256 through OpenSSL's EVP interface, for bytes in memory, a stream fed in pieces,
 * or a whole file. All three start and finish their contexts through the same two helpers. Opening
 * or reading a file reports failure as an error naming the path; the in-memory forms return an
 * empty string.
 */
#include "update/digest/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/c_handle.h"
#include "base/text.h"
#include "platform/files.h"

namespace dh {

namespace {

using MdCtxPtr = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;

MdCtxPtr newSha256() {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Dropping a context that fails to initialise leaves callers one null check for both failures.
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

}  // namespace

std::string Sha256Hex(std::string_view data) {
  MdCtxPtr ctx = newSha256();
  if (!ctx || EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) return {};
  return finishHex(ctx.get());
}

struct Sha256::Impl {
  MdCtxPtr md = newSha256();
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, size_t len) {
  // After a failed update the context is gone, so later updates do nothing and FinishHex returns
  // empty, not a digest of partial data.
  if (impl_->md && EVP_DigestUpdate(impl_->md.get(), data, len) != 1) impl_->md.reset();
}

std::string Sha256::FinishHex() { return finishHex(impl_->md.get()); }

Result<FileDigest> HashOpenFile(int fd, const std::string& pathForErrors) {
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  MdCtxPtr ctx = newSha256();
  if (!ctx) return Fail("sha256: cannot initialise digest");
  // One fixed buffer: memory does not grow with the file.
  constexpr size_t kChunk = 256 * 1024;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
  int64_t total = 0;
  for (;;) {
    // Explicit offsets hash from byte 0 wherever the descriptor stands. With full reads, 600 KiB
    // takes offsets 0, 256 and 512 KiB, then a read returning 0.
    ssize_t n = ::pread(fd, buf.get(), kChunk, static_cast<off_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + pathForErrors, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
    total += n;
  }
  // total counts bytes actually read; hashAndRecord compares it with the file's size.
  return FileDigest{finishHex(ctx.get()), total};
}

Result<FileDigest> hashFile(const std::string& path) {
  // c_str() would stop at an embedded NUL and open a different, shorter path.
  if (auto r = RefuseNul(path, "path"); !r) return Fail(r.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  UniqueFd f(fd);
  return HashOpenFile(f.get(), path);
}

}  // namespace dh
