#include "platform/writeback.h"

namespace dh {

// macOS has no asynchronous range flush; the final F_FULLFSYNC does it all.
void StartWriteback(int, int64_t, int64_t) {}

}  // namespace dh
