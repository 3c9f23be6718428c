#pragma once

#include <signal.h>

namespace dh {

// Ignores SIGPIPE for as long as it lives, so that a write to a closed pipe
// (standard output read by a program that has ended, `--cli | head`) fails
// with EPIPE instead of ending the process in the middle of an update. The
// previous disposition is restored on destruction. Child processes started
// through platform/process get the default disposition back.
class IgnoreBrokenPipe {
 public:
  IgnoreBrokenPipe();
  ~IgnoreBrokenPipe();
  IgnoreBrokenPipe(const IgnoreBrokenPipe&) = delete;
  IgnoreBrokenPipe& operator=(const IgnoreBrokenPipe&) = delete;

 private:
  struct sigaction old_ {};
  bool installed_ = false;
};

}  // namespace dh
