#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dh {

Result<FileLock> FileLock::TryAcquire(const std::string& path) {
  if (auto r = refuseNul(path, "lock file path"); !r) return Fail(r.error());
  // A few rounds cover a holder that removes the file between our open and
  // our lock; each round locks whatever is at the path then.
  for (int attempt = 0; attempt < 16; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("open " + path, errno));
    }
    UniqueFd f(fd);
    // flock locks belong to the open file, so two opens in one process
    // exclude each other as two processes do.
    int rc;
    do {
      rc = ::flock(f.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) {
        return Fail(Error("lock " + path + " is held", ErrorKind::kOther, err));
      }
      return Fail(Error::FromErrno("lock " + path, err));
    }
    // The previous holder may have removed the file after we opened it: then
    // this lock is on a file nobody else can find, and another round is due.
    struct stat held, atPath;
    if (::fstat(f.get(), &held) != 0) return Fail(Error::FromErrno("stat " + path, errno));
    if (::lstat(path.c_str(), &atPath) != 0 || held.st_dev != atPath.st_dev ||
        held.st_ino != atPath.st_ino) {
      continue;
    }
    FileLock lock;
    lock.path_ = path;
    lock.fd_ = std::move(f);
    return lock;
  }
  return Fail(Error("lock " + path + " is held", ErrorKind::kOther, EWOULDBLOCK));
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (!fd_.valid()) return;
  // Removed while still locked, so nobody can lock this file after us.
  (void)::unlink(path_.c_str());
  fd_.reset();
}

}  // namespace dh
