#include "platform/file_clone.h"

// Clones with FICLONE and FICLONERANGE (btrfs, XFS with reflink, bcachefs,
// overlays of these); copies with copy_file_range, which shares blocks or
// copies in the kernel as the file system can.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// Volumes (devices) that refused a clone, in this process.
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
  if (::ioctl(dstFd, FICLONE, srcFd) != 0) {
    const int e = errno;
    // The volume (or the pair of volumes) cannot share blocks: not asked again.
    if (e == EOPNOTSUPP || e == ENOTTY || e == EINVAL || e == EXDEV) {
      std::lock_guard<std::mutex> lock(refusedMu);
      refused().insert(deviceOf(dstFd));
    }
    return Fail(Error::FromErrno(what, e));
  }
  return Ok();
}

Result<void> CloneFileRange(int srcFd, int64_t srcOffset, int dstFd, int64_t dstOffset,
                            int64_t length, const std::string& dstPath) {
  struct file_clone_range range {};
  range.src_fd = srcFd;
  range.src_offset = static_cast<uint64_t>(srcOffset);
  range.src_length = static_cast<uint64_t>(length);
  range.dest_offset = static_cast<uint64_t>(dstOffset);
  if (::ioctl(dstFd, FICLONERANGE, &range) != 0) {
    return Fail(Error::FromErrno("clone a range into " + dstPath, errno));
  }
  return Ok();
}

int64_t CloneAlignment(int fd) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0 || vfs.f_bsize == 0) return 4096;
  return static_cast<int64_t>(vfs.f_bsize);
}

Result<void> CopyFileRange(int srcFd, int64_t srcOffset, int dstFd, int64_t dstOffset,
                           int64_t length, const std::string& dstPath) {
  loff_t in = srcOffset;
  loff_t out = dstOffset;
  int64_t left = length;
  bool kernel = true;
  std::unique_ptr<char[]> buf;
  constexpr size_t kStep = 1 << 20;
  while (left > 0) {
    if (kernel) {
      ssize_t n = ::copy_file_range(srcFd, &in, dstFd, &out,
                                    static_cast<size_t>(std::min<int64_t>(left, 1 << 30)), 0);
      if (n > 0) {
        left -= n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return Fail("copy into " + dstPath + ": the source ended early");
      // Across volumes on older kernels, or a file system without it.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return Fail(Error::FromErrno("copy into " + dstPath, errno));
      }
      kernel = false;
      buf.reset(new char[kStep]);
    }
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
