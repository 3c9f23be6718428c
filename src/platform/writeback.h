#pragma once

#include <cstdint>

namespace dh {

// Asks the operating system to start writing a range of a file to stable
// storage without waiting for it, so that a later full flush has less left
// to do. A hint only: failures are ignored, and platforms without such a
// facility do nothing.
void StartWriteback(int fd, int64_t offset, int64_t length);

}  // namespace dh
