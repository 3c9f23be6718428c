/*
 * Builds an XFS image in a fresh temporary directory and loop-mounts it, through shell commands,
 * when the singleton is first asked for. Each step that fails leaves its reason in why_ and mount_
 * empty, so callers check Path() before use.
 */
#include "support/reflink_volume.h"

#include <unistd.h>

#include <cstdlib>

namespace dh::test {

ReflinkVolume& ReflinkVolume::Get() {
  static ReflinkVolume v;
  return v;
}

ReflinkVolume::ReflinkVolume() {
  if (::geteuid() != 0) {
    why_ = "not root: no loop mount";
    return;
  }
  const char* mkfs = nullptr;
  for (const char* p : {"/usr/sbin/mkfs.xfs", "/sbin/mkfs.xfs"}) {
    if (::access(p, X_OK) == 0) mkfs = p;
  }
  if (mkfs == nullptr) {
    why_ = "mkfs.xfs is not installed";
    return;
  }
  char tmpl[] = "/tmp/dh-reflink-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    why_ = "mkdtemp failed";
    return;
  }
  // Set before the commands run, so the destructor removes the directory even when making the
  // volume fails.
  base_ = tmpl;
  const std::string image = base_ + "/volume.img";
  const std::string mnt = base_ + "/mnt";
  const std::string make = "truncate -s 320M " + image + " && " + mkfs + " -q -m reflink=1 " +
                           image + " && mkdir " + mnt + " && mount -o loop " + image + " " + mnt +
                           " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    why_ = "mkfs.xfs or mount -o loop failed (no loop device?)";
    return;
  }
  mount_ = mnt;
}

ReflinkVolume::~ReflinkVolume() {
  // Unmounting comes first, because the image and the mount point both lie below base_. Only a
  // successful mount sets mount_.
  if (!mount_.empty()) (void)std::system(("umount " + mount_ + " >/dev/null 2>&1").c_str());
  if (!base_.empty()) (void)std::system(("rm -rf " + base_).c_str());
}

}  // namespace dh::test
