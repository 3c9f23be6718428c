#pragma once

#include <string>

namespace dh::test {

// A loop-mounted XFS volume with reflink, made once per test process and
// removed at its end; empty with the reason in Why() where the machine does
// not allow one (not root, no mkfs.xfs, no loop device).
class ReflinkVolume {
 public:
  static ReflinkVolume& Get();
  const std::string& Path() const { return mount_; }
  const std::string& Why() const { return why_; }

 private:
  ReflinkVolume();
  ~ReflinkVolume();

  std::string base_, mount_, why_;
};

}  // namespace dh::test
