#include "platform/activity_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/mutex.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/files.h"

namespace dh {
namespace {

// "2026-01-02T03:04:05.678Z"
std::string timeStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto millis = duration_cast<milliseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buf;
}

Result<UniqueFd> openForAppend(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(Error::FromErrno("open " + path, errno));
  return fd;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

struct ActivityLog::Impl {
  std::string path;
  ActivityLogOptions options;
  Mutex mu;
  UniqueFd fd DH_GUARDED_BY(mu);

  // Makes room for `more` bytes. Another process may have rotated
  // the file already (our descriptor then names the old one), so the check
  // and the rename happen under a lock on the file itself, and whoever finds
  // the file at the path changed only opens the new one.
  void makeRoom(size_t more) DH_REQUIRES(mu) {
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0) return;
    if (static_cast<size_t>(held.st_size) + more <= options.MaxBytes) {
      struct stat atPath {};
      // Still ours and small enough; a rotation by someone else shows as a
      // different file at the path.
      if (::lstat(path.c_str(), &atPath) == 0 && sameFile(held, atPath)) return;
    }
    UniqueFd locked(::dup(fd.get()));
    if (locked.valid()) {
      while (::flock(locked.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    struct stat atPath {};
    if (::lstat(path.c_str(), &atPath) == 0 && sameFile(held, atPath)) {
      (void)::rename(path.c_str(), (path + ".1").c_str());
    }
    if (auto reopened = openForAppend(path)) fd = std::move(*reopened);
    // Closing `locked` releases the lock.
  }
};

Result<std::unique_ptr<ActivityLog>> ActivityLog::Open(const std::string& folder,
                                                       ActivityLogOptions options) {
  if (auto r = RefuseNul(folder, "log folder"); !r) return Fail(r.error());
  if (auto made = MkdirAll(folder, 0700); !made) return Fail(made.error());
  auto impl = std::make_unique<Impl>();
  impl->path = JoinPath(folder, kActivityLogName);
  impl->options = std::move(options);
  if (!impl->options.Now) impl->options.Now = [] { return std::chrono::system_clock::now(); };
  auto fd = openForAppend(impl->path);
  if (!fd) return Fail(fd.error());
  {
    MutexLock lock(impl->mu);
    impl->fd = std::move(*fd);
  }
  return std::unique_ptr<ActivityLog>(new ActivityLog(std::move(impl)));
}

ActivityLog::ActivityLog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ActivityLog::~ActivityLog() = default;

const std::string& ActivityLog::Path() const { return impl_->path; }

void ActivityLog::Write(std::string_view text) {
  Impl& s = *impl_;
  if (text.size() > s.options.MaxEntryBytes) text = text.substr(0, s.options.MaxEntryBytes);
  std::string line = timeStamp(s.options.Now()) + " [" + std::to_string(::getpid()) + "] " +
                     EscapeUnprintable(text) + "\n";
  MutexLock lock(s.mu);
  if (!s.fd.valid()) {
    if (auto reopened = openForAppend(s.path)) s.fd = std::move(*reopened);
    if (!s.fd.valid()) return;
  }
  s.makeRoom(line.size());
  // One write, so that entries of several processes never interleave.
  (void)WriteAll(s.fd.get(), line.data(), line.size(), s.path);
}

namespace {

// The process's log and its lock. Neither is ever destroyed: threads may
// still write while the process ends.
struct ProcessLog {
  Mutex mu;
  ActivityLog* log DH_GUARDED_BY(mu) = nullptr;
};
ProcessLog& processLog() {
  static auto* p = new ProcessLog;
  return *p;
}

}  // namespace

void InstallProcessLog(std::unique_ptr<ActivityLog> log) {
  ProcessLog& p = processLog();
  MutexLock lock(p.mu);
  delete p.log;
  p.log = log.release();
}

void LogActivity(std::string_view text) {
  ProcessLog& p = processLog();
  MutexLock lock(p.mu);
  if (p.log != nullptr) p.log->Write(text);
}

std::string ProcessLogPath() {
  ProcessLog& p = processLog();
  MutexLock lock(p.mu);
  return p.log != nullptr ? p.log->Path() : std::string();
}

}  // namespace dh
