/*
 * Takes a directory's lock file and sorts a failure into busy, unwritable or other.
 */
#include "update/installation/update_lock.h"

#include <cerrno>

#include "base/paths.h"

namespace dh {

bool FolderCannotBeWritten(const Error& e) {
  return e.HasErrno(EROFS) || e.HasErrno(EACCES) || e.HasErrno(EPERM);
}

Error AnotherLauncherUpdating(const std::string& dir) {
  return Error("another launcher is updating " + dir, ErrorKind::kOther, EWOULDBLOCK);
}

Result<FileLock> LockDirectoryForUpdate(const std::string& dir, std::string_view name) {
  auto lock = FileLock::TryAcquire(JoinPath(dir, name));
  if (lock) return lock;
  if (lock.error().HasErrno(EWOULDBLOCK)) {
    return Fail(AnotherLauncherUpdating(dir));
  }
  if (FolderCannotBeWritten(lock.error())) {
    // Wrapped rather than replaced, so the errno stays among the causes: ApplyGameUpdate asks
    // FolderCannotBeWritten again to let an up-to-date game on a read-only volume be played.
    return Fail(Error::Wrap("cannot write to " + dir, lock.error()));
  }
  return Fail(lock.error());
}

}  // namespace dh
