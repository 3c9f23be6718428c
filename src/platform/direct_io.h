#pragma once

#include <cstddef>

#include "base/error.h"

namespace dh {

// Direct I/O: writes that go from the caller's memory to the device without a
// copy in the page cache, so that writing a large file costs the disk's time
// and little processor time. While it is on, writes must start at offsets
// that are multiples of kDirectIOAlignment, from memory aligned to it, with
// lengths that are multiples of it; other writes need it off.
inline constexpr size_t kDirectIOAlignment = 4096;

// Turns direct I/O on or off for the open file description of fd. Fails when
// the file system does not offer it.
Result<void> SetDirectIO(int fd, bool on);

}  // namespace dh
