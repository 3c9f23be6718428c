#include "platform/file_clone.h"

// APFS shares blocks between files through clonefile, which makes a new file
// only. The whole-file clone therefore takes the destination's name: the
// empty file made there is removed, the clone made in its place with
// fclonefileat, and the caller's descriptor pointed at it. Range clones are
// not offered; the caller copies those with CopyFileRange.

#include <fcntl.h>
#include <sys/attr.h>
#include <sys/clonefile.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>

namespace dh {
namespace {

Result<void> pwriteAll(int fd, const char* p, size_t len, int64_t at, const std::string& path) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("write " + path, errno));
    p += n;
    at += n;
    len -= static_cast<size_t>(n);
  }
  return Ok();
}

std::mutex refusedMu;
std::set<dev_t>& refused() {
  static std::set<dev_t> devices;
  return devices;
}

dev_t deviceOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_dev : dev_t{0};
}

}  // namespace

bool VolumeMayClone(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::lock_guard<std::mutex> lock(refusedMu);
  return refused().count(st.st_dev) == 0;
}

Result<void> CloneWholeFile(int srcFd, int dstFd, const std::string& srcPath,
                            const std::string& dstPath) {
  const std::string what = "clone " + srcPath + " to " + dstPath;
  {
    std::lock_guard<std::mutex> lock(refusedMu);
    if (refused().count(deviceOf(dstFd)) != 0) return Fail(Error::FromErrno(what, ENOTSUP));
  }
  struct stat st {};
  if (::fstat(dstFd, &st) != 0 || st.st_size != 0 || st.st_nlink != 1) {
    return Fail(Error::FromErrno(what, ENOTSUP));
  }
  // The clone takes the empty file's name; the caller's descriptor is then
  // pointed at the clone.
  if (::unlink(dstPath.c_str()) != 0) return Fail(Error::FromErrno(what, errno));
  if (::fclonefileat(srcFd, AT_FDCWD, dstPath.c_str(), CLONE_NOFOLLOW | CLONE_NOOWNERCOPY) != 0) {
    const int e = errno;
    if (e == ENOTSUP || e == EXDEV) {
      std::lock_guard<std::mutex> lock(refusedMu);
      refused().insert(deviceOf(dstFd));
    }
    return Fail(Error::FromErrno(what, e));
  }
  const int fresh = ::open(dstPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fresh < 0) return Fail(Error::FromErrno(what, errno));
  const int moved = ::dup2(fresh, dstFd);
  const int e = errno;
  ::close(fresh);
  if (moved < 0) return Fail(Error::FromErrno(what, e));
  return Ok();
}

Result<void> CloneFileRange(int, int64_t, int, int64_t, int64_t, const std::string& dstPath) {
  return Fail(Error::FromErrno("clone a range into " + dstPath, ENOTSUP));
}

int64_t CloneAlignment(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 || fs.f_bsize == 0) return 4096;
  return static_cast<int64_t>(fs.f_bsize);
}

Result<void> CopyFileRange(int srcFd, int64_t srcOffset, int dstFd, int64_t dstOffset,
                           int64_t length, const std::string& dstPath) {
  constexpr size_t kStep = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kStep]);
  int64_t in = srcOffset;
  int64_t out = dstOffset;
  int64_t left = length;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, kStep));
    ssize_t n = ::pread(srcFd, buf.get(), want, in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("copy into " + dstPath, errno));
    if (n == 0) return Fail("copy into " + dstPath + ": the source ended early");
    if (auto r = pwriteAll(dstFd, buf.get(), static_cast<size_t>(n), out, dstPath); !r) return r;
    in += n;
    out += n;
    left -= n;
  }
  return Ok();
}

}  // namespace dh
