#include "platform/broken_pipe.h"

namespace dh {

IgnoreBrokenPipe::IgnoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  installed_ = ::sigaction(SIGPIPE, &sa, &old_) == 0;
}

IgnoreBrokenPipe::~IgnoreBrokenPipe() {
  if (installed_) ::sigaction(SIGPIPE, &old_, nullptr);
}

}  // namespace dh
