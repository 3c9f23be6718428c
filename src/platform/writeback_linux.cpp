#include "platform/writeback.h"

// sync_file_range is specific to Linux.

#include <fcntl.h>

namespace dh {

void StartWriteback(int fd, int64_t offset, int64_t length) {
  // Queues the dirty pages of the range for writing and returns.
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

}  // namespace dh
