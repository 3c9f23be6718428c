#include "platform/file_clone.h"

// Clones with FICLONE (btrfs, XFS with reflink, bcachefs, and overlays of
// these).

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "platform/clone_refusals.h"

namespace dh {
namespace {

// Whether each volume probed in this process cloned.
struct Probes {
  Mutex mu;
  std::map<dev_t, bool> answers DH_GUARDED_BY(mu);
};
Probes& probes() {
  static Probes p;
  return p;
}

// A clone of one written block between two unnamed files in dir.
bool probeClone(const std::string& dir) {
  UniqueFd src(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  UniqueFd dst(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!src.valid() || !dst.valid()) return false;
  char block[4096] = {1};
  if (::pwrite(src.get(), block, sizeof block, 0) != static_cast<ssize_t>(sizeof block)) {
    return false;
  }
  return ::ioctl(dst.get(), FICLONE, src.get()) == 0;
}

}  // namespace

bool VolumeClones(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !VolumeMayClone(dir)) return false;
  Probes& p = probes();
  {
    MutexLock lock(p.mu);
    if (auto it = p.answers.find(st.st_dev); it != p.answers.end()) return it->second;
  }
  const bool clones = probeClone(dir);
  MutexLock lock(p.mu);
  p.answers[st.st_dev] = clones;
  return clones;
}

Result<void> CloneRange(int srcFd, int64_t srcOffset, int dstFd, int64_t dstOffset,
                        int64_t length) {
  struct file_clone_range range {};
  range.src_fd = srcFd;
  range.src_offset = static_cast<uint64_t>(srcOffset);
  range.src_length = static_cast<uint64_t>(length);
  range.dest_offset = static_cast<uint64_t>(dstOffset);
  if (::ioctl(dstFd, FICLONERANGE, &range) != 0)
    return Fail(Error::FromErrno("clone range", errno));
  return Ok();
}

Result<void> CloneWholeFile(int srcFd, int dstFd, const std::string& srcPath,
                            const std::string& dstPath) {
  const std::string what = "clone " + srcPath + " to " + dstPath;
  if (CloneRefusedOn(dstFd)) return Fail(Error::FromErrno(what, ENOTSUP));
  if (::ioctl(dstFd, FICLONE, srcFd) != 0) {
    const int e = errno;
    // The volume (or the pair of volumes) cannot share blocks: not asked again.
    if (e == EOPNOTSUPP || e == ENOTTY || e == EINVAL || e == EXDEV) RefuseClonesOn(dstFd);
    return Fail(Error::FromErrno(what, e));
  }
  return Ok();
}

}  // namespace dh
