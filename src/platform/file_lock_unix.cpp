#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dh {

Result<FileLock> FileLock::TryAcquire(const std::string& path) {
  if (auto r = RefuseNul(path, "lock file path"); !r) return Fail(r.error());
  // A few rounds cover a holder that removes the file between our open and
  // our lock; each round locks whatever is at the path then.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Whatever else stands at the name (a link, dangling or not, a pipe, a
    // device) is removed, never followed or opened: the name is ours.
    struct stat at;
    if (::lstat(path.c_str(), &at) == 0 && !S_ISREG(at.st_mode) && !S_ISDIR(at.st_mode)) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Fail(Error::FromErrno("remove " + path + " (not a lock file)", errno));
      }
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ELOOP) continue;  // a new link planted meanwhile goes too
      if (err == EISDIR) {
        return Fail(Error("lock " + path +
                              ": a directory stands at the lock file's name; remove it (the "
                              "launcher makes this file itself)",
                          ErrorKind::kOther, err));
      }
      return Fail(Error::FromErrno("open " + path, err));
    }
    UniqueFd f(fd);
    struct stat opened;
    if (::fstat(f.get(), &opened) != 0) return Fail(Error::FromErrno("stat " + path, errno));
    if (!S_ISREG(opened.st_mode)) continue;  // swapped since the check above
    auto locked = LockOpened(std::move(f), path);
    if (!locked) return Fail(locked.error());
    if (*locked) return std::move(**locked);
  }
  return Fail(Error("lock " + path + " is held", ErrorKind::kOther, EWOULDBLOCK));
}

Result<std::optional<FileLock>> FileLock::LockOpened(UniqueFd f, const std::string& path) {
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
  // The previous holder may have removed the file after it was opened: then
  // this lock is on a file nobody else can find, and another round is due.
  struct stat held, atPath;
  if (::fstat(f.get(), &held) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  if (::lstat(path.c_str(), &atPath) != 0 || held.st_dev != atPath.st_dev ||
      held.st_ino != atPath.st_ino) {
    return std::optional<FileLock>();
  }
  FileLock lock;
  lock.path_ = path;
  lock.fd_ = std::move(f);
  return std::optional<FileLock>(std::move(lock));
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
