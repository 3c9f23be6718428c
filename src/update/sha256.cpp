#include "update/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/text.h"
#include "platform/files.h"

namespace dh {

namespace {
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

Result<FileDigest> hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  UniqueFd f(fd);
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot initialise digest");
  }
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
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &mdLen);
  return FileDigest{HexEncode(md, mdLen), total};
}

}  // namespace dh
