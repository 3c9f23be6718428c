#include "update/update_lock.h"

#include <cerrno>

#include "base/paths.h"

namespace dh {

Result<FileLock> LockDirectoryForUpdate(const std::string& dir, std::string_view name) {
  auto lock = FileLock::TryAcquire(JoinPath(dir, name));
  if (lock) return lock;
  if (lock.error().HasErrno(EWOULDBLOCK)) {
    return Fail(Error("another launcher is updating " + dir, ErrorKind::kOther, EWOULDBLOCK));
  }
  return Fail(lock.error());
}

}  // namespace dh
