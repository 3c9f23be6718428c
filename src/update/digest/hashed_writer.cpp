#include "update/digest/hashed_writer.h"

// One pass over a downloaded artifact's bytes: written from a buffer, hashed
// from the same buffer, on two threads beside the one that receives.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/c_handle.h"
#include "base/mutex.h"
#include "platform/direct_io.h"
#include "platform/files.h"
#include "platform/writeback.h"
#include "update/digest/sha256.h"

namespace dh {
namespace {

// Data written through the page cache is handed to the disk in steps of this
// size, so that the final flush only waits for the tail.
constexpr int64_t kWritebackStep = 8 * 1024 * 1024;

constexpr int64_t kAlign = static_cast<int64_t>(kDirectIOAlignment);

int64_t alignDown(int64_t v) { return v - v % kAlign; }

using AlignedBuffer = CHandle<char, ::free>;

}  // namespace

struct HashedFileWriter::Impl {
  // Bytes [offset, offset + len) of the file; the first hashFrom of them were
  // hashed before (the head of a block that direct I/O writes again whole).
  struct Slot {
    char* data = nullptr;
    int64_t offset = 0;
    size_t len = 0;
    size_t hashFrom = 0;
  };

  const int fd;
  const std::string path;
  const size_t bufferBytes;
  const size_t count;
  std::vector<AlignedBuffer> buffers;
  std::vector<Slot> slots;
  Sha256 sha;

  // ---- the caller's thread ----
  int64_t end = 0;              // kept plus appended bytes
  bool appending = false;       // the first Append set up its slot
  bool alignSlots = false;      // slots start at aligned offsets (for direct I/O)
  bool haveCurrent = false;     // slots[published % count] is being filled
  int64_t nextOffset = 0;       // where the next slot starts
  std::optional<size_t> carry;  // slot whose tail becomes the next slot's head
  bool threaded = false;

  // ---- the writer's ----
  std::atomic<bool> directOk{false};
  bool fdDirect = false;  // direct I/O is on for fd
  int64_t writebackQueued = 0;

  // ---- shared, under mu ----
  Mutex mu;
  CondVar work;   // for the writer and the hasher
  CondVar space;  // for the caller
  uint64_t published DH_GUARDED_BY(mu) = 0;
  uint64_t written DH_GUARDED_BY(mu) = 0;
  uint64_t hashed DH_GUARDED_BY(mu) = 0;
  bool closing DH_GUARDED_BY(mu) = false;
  std::optional<Error> failure DH_GUARDED_BY(mu);
  std::atomic<bool> failed{false};

  std::thread writer, hasher;

  Impl(int f, std::string p, const HashedWriterOptions& o)
      : fd(f),
        path(std::move(p)),
        bufferBytes(std::max<size_t>(alignDown(static_cast<int64_t>(o.BufferBytes)), kAlign)),
        count(std::max<size_t>(o.Buffers, 1)) {
    for (size_t i = 0; i < count; ++i) {
      char* b = static_cast<char*>(std::aligned_alloc(kDirectIOAlignment, bufferBytes));
      if (b == nullptr) throw std::bad_alloc();
      buffers.emplace_back(b);
      slots.push_back(Slot{.data = b});
    }
    // Turned on by the writer at its first aligned write: until then the
    // caller may still read the file through fd (a kept prefix's last block).
    if (o.Direct && SetDirectIO(fd, true)) {
      (void)SetDirectIO(fd, false);
      directOk = true;
      alignSlots = true;
    }
  }

  void fail(Error e) DH_EXCLUDES(mu) {
    MutexLock lock(mu);
    if (!failure) failure = std::move(e);
    failed = true;
  }

  Result<void> setFdDirect(bool on) {
    if (fdDirect == on) return Ok();
    auto r = SetDirectIO(fd, on);
    if (r) fdDirect = on;
    return r;
  }

  void write(const Slot& s) {
    if (failed) return;
    const char* p = s.data;
    int64_t at = s.offset;
    size_t left = s.len;
    // Whole aligned blocks go directly to the disk; a file system that turns
    // that down mid-way gets them through the page cache instead.
    if (directOk && at % kAlign == 0) {
      const size_t direct = static_cast<size_t>(alignDown(static_cast<int64_t>(left)));
      if (direct > 0 && setFdDirect(true)) {
        auto r = PwriteAll(fd, p, direct, at, path);
        if (r) {
          p += direct;
          at += static_cast<int64_t>(direct);
          left -= direct;
        } else if (r.error().HasErrno(EINVAL)) {
          directOk = false;
        } else {
          fail(r.error());
          return;
        }
      }
    }
    if (left == 0) return;
    if (auto r = setFdDirect(false); !r) {
      fail(r.error());
      return;
    }
    if (auto r = PwriteAll(fd, p, left, at, path); !r) {
      fail(r.error());
      return;
    }
    const int64_t endAt = at + static_cast<int64_t>(left);
    if (endAt - writebackQueued >= kWritebackStep) {
      StartWriteback(fd, writebackQueued, endAt - writebackQueued);
      writebackQueued = endAt;
    }
  }

  void hash(const Slot& s) {
    if (s.len > s.hashFrom) sha.Update(s.data + s.hashFrom, s.len - s.hashFrom);
  }

  // The writer (which == &written) or the hasher loop: slots in order, each
  // once it is published.
  void run(uint64_t Impl::*done, void (Impl::*step)(const Slot&)) DH_EXCLUDES(mu) {
    MutexLock lock(mu);
    for (;;) {
      while (this->*done >= published && !closing) work.Wait(lock);
      if (closing) return;  // what is left is dropped
      const Slot& s = slots[this->*done % count];
      lock.Unlock();
      (this->*step)(s);
      lock.Lock();
      ++(this->*done);
      space.NotifyAll();
    }
  }

  void startThreads() {
    try {
      writer = std::thread([this] { run(&Impl::written, &Impl::write); });
      hasher = std::thread([this] { run(&Impl::hashed, &Impl::hash); });
      threaded = true;
    } catch (const std::system_error&) {
      stopThreads();
    }
  }

  void stopThreads() DH_EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      closing = true;
    }
    work.NotifyAll();
    if (writer.joinable()) writer.join();
    if (hasher.joinable()) hasher.join();
    threaded = false;
  }

  // The published count changes on the caller's thread only, but the lock
  // it is read under costs little beside a slot's copy.
  Slot& current() DH_EXCLUDES(mu) {
    MutexLock lock(mu);
    return slots[published % count];
  }

  // Makes the next slot the caller's, once both threads are done with it.
  void begin() DH_EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      while (published - std::min(written, hashed) >= count) space.Wait(lock);
    }
    Slot& s = current();
    size_t head = 0;
    if (carry) {
      // The tail of the block the last flush ended in (the same slot, when
      // there is only one); direct I/O writes the block again whole, with the
      // same bytes.
      const Slot& from = slots[*carry];
      head = static_cast<size_t>(end - nextOffset);
      std::memmove(s.data, from.data + (from.len - head), head);
      carry.reset();
    }
    s.offset = nextOffset;
    s.len = head;
    s.hashFrom = head;
    haveCurrent = true;
  }

  void publish() DH_EXCLUDES(mu) {
    haveCurrent = false;
    if (!threaded) {
      write(current());
      hash(current());
      MutexLock lock(mu);
      ++published;
      ++written;
      ++hashed;
      return;
    }
    {
      MutexLock lock(mu);
      ++published;
    }
    work.NotifyAll();
  }

  // The first slot after a kept prefix: with direct I/O it starts at the
  // block the prefix ends in, whose head is read back from the file.
  void setUpFirst() DH_EXCLUDES(mu) {
    appending = true;
    nextOffset = end;
    if (!alignSlots || end % kAlign == 0) return;
    const int64_t from = alignDown(end);
    MutexLock lock(mu);
    while (published - std::min(written, hashed) >= count) space.Wait(lock);
    lock.Unlock();
    Slot& s = current();
    const size_t head = static_cast<size_t>(end - from);
    size_t got = 0;
    while (got < head) {
      ssize_t n = ::pread(fd, s.data + got, head - got, static_cast<off_t>(from) + got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != head) {
      alignSlots = false;  // written through the page cache from where it stands
      return;
    }
    s.offset = from;
    s.len = head;
    s.hashFrom = head;
    haveCurrent = true;
  }

  std::optional<Error> firstFailure() DH_EXCLUDES(mu) {
    if (!failed) return std::nullopt;
    MutexLock lock(mu);
    return failure;
  }

  Result<void> flush() DH_EXCLUDES(mu) {
    Slot* last = nullptr;
    if (haveCurrent) {
      Slot& s = current();
      if (s.len > s.hashFrom) {
        last = &s;
        publish();
      }
    }
    {
      MutexLock lock(mu);
      while (written != published || hashed != published) space.Wait(lock);
    }
    if (last != nullptr) {
      // Appending goes on from the block this one ended in.
      nextOffset = alignSlots ? alignDown(end) : end;
      if (nextOffset < end) carry = static_cast<size_t>(last - slots.data());
    }
    if (auto e = firstFailure()) return Fail(*e);
    return Ok();
  }
};

HashedFileWriter::HashedFileWriter(int fd, std::string path, HashedWriterOptions options)
    : impl_(std::make_unique<Impl>(fd, std::move(path), options)) {
  impl_->startThreads();
}

HashedFileWriter::~HashedFileWriter() {
  impl_->stopThreads();
  (void)impl_->setFdDirect(false);
}

void HashedFileWriter::HashKept(const char* data, size_t len) {
  impl_->sha.Update(data, len);
  impl_->end += static_cast<int64_t>(len);
}

Result<void> HashedFileWriter::Append(const char* data, size_t len) {
  Impl& m = *impl_;
  if (auto e = m.firstFailure()) return Fail(*e);
  if (!m.appending) m.setUpFirst();
  while (len > 0) {
    if (!m.haveCurrent) m.begin();
    Impl::Slot& s = m.current();
    const size_t n = std::min(len, m.bufferBytes - s.len);
    std::memcpy(s.data + s.len, data, n);
    s.len += n;
    m.end += static_cast<int64_t>(n);
    data += n;
    len -= n;
    if (s.len == m.bufferBytes) {
      m.nextOffset = s.offset + static_cast<int64_t>(s.len);
      m.publish();
    }
  }
  return Ok();
}

Result<void> HashedFileWriter::Flush() { return impl_->flush(); }

Result<std::string> HashedFileWriter::Finish() {
  Impl& m = *impl_;
  if (auto r = m.flush(); !r) return Fail(r.error());
  m.stopThreads();
  (void)m.setFdDirect(false);
  std::string digest = m.sha.FinishHex();
  if (digest.empty()) return Fail("sha256: cannot finish digest");
  return digest;
}

int64_t HashedFileWriter::End() const { return impl_->end; }

}  // namespace dh
