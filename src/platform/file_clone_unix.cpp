/*
 * Remembers until the process ends which devices refused a clone: RefuseClonesOn adds to one
 * mutex-guarded set, which CloneRefusedOn and VolumeMayClone consult.
 */
#include "platform/file_clone.h"

#include <sys/stat.h>

#include <set>

#include "base/mutex.h"
#include "platform/clone_refusals.h"

namespace dh {
namespace {

// Volumes (devices) that refused a clone, in this process.
struct Refusals {
  Mutex mu;
  std::set<dev_t> devices DH_GUARDED_BY(mu);
};
Refusals& refusals() {
  static Refusals r;
  return r;
}

dev_t deviceOf(int fd) {
  struct stat st {};
  // Descriptors that fstat rejects share the key 0.
  return ::fstat(fd, &st) == 0 ? st.st_dev : dev_t{0};
}

}  // namespace

bool CloneRefusedOn(int fd) {
  const dev_t dev = deviceOf(fd);
  Refusals& r = refusals();
  MutexLock lock(r.mu);
  return r.devices.count(dev) != 0;
}

void RefuseClonesOn(int fd) {
  // Looked up before locking, so a slow fstat does not hold up other threads.
  const dev_t dev = deviceOf(fd);
  Refusals& r = refusals();
  MutexLock lock(r.mu);
  r.devices.insert(dev);
}

bool VolumeMayClone(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  Refusals& r = refusals();
  MutexLock lock(r.mu);
  // Also true for a volume where no clone was tried yet.
  return r.devices.count(st.st_dev) == 0;
}

}  // namespace dh
