#include "platform/file_clone.h"

#include <sys/stat.h>

#include <mutex>
#include <set>

#include "platform/clone_refusals.h"

namespace dh {
namespace {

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

bool CloneRefusedOn(int fd) {
  const dev_t dev = deviceOf(fd);
  std::lock_guard<std::mutex> lock(refusedMu);
  return refused().count(dev) != 0;
}

void RefuseClonesOn(int fd) {
  const dev_t dev = deviceOf(fd);
  std::lock_guard<std::mutex> lock(refusedMu);
  refused().insert(dev);
}

bool VolumeMayClone(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::lock_guard<std::mutex> lock(refusedMu);
  return refused().count(st.st_dev) == 0;
}

}  // namespace dh
