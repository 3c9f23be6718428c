#include "app/window_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace dh {

struct WindowInstance::State {
  State(std::string path, FileLock held) : recordPath(std::move(path)), lock(std::move(held)) {}

  Mutex mu;
  std::string recordPath;
  std::optional<FileLock> lock DH_GUARDED_BY(mu);  // empty once released
  bool published DH_GUARDED_BY(mu) = false;
  bool withdrawn DH_GUARDED_BY(mu) = false;

  // Removes the record when it was written.
  void unpublish() DH_REQUIRES(mu) {
    if (published) (void)::unlink(recordPath.c_str());
    published = false;
  }
};

Result<std::optional<WindowInstance>> WindowInstance::Claim(const std::string& dir) {
  if (auto made = MkdirAll(dir, 0755); !made) return Fail(made.error());
  auto lock = FileLock::TryAcquire(JoinPath(dir, kWindowLockName));
  if (!lock) {
    if (lock.error().HasErrno(EWOULDBLOCK)) return std::optional<WindowInstance>();
    return Fail(lock.error());
  }
  auto state = std::make_unique<State>(JoinPath(dir, kWindowRecordName), std::move(*lock));
  return std::optional<WindowInstance>(WindowInstance(std::move(state)));
}

WindowInstance::WindowInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
WindowInstance::WindowInstance(WindowInstance&&) noexcept = default;

WindowInstance& WindowInstance::operator=(WindowInstance&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
  }
  return *this;
}

WindowInstance::~WindowInstance() { Release(); }

Result<void> WindowInstance::Publish(const WindowRecord& record) {
  JsonWriter w(true);
  w.BeginObject();
  w.Field("pid", record.PID);
  w.Field("port", record.Port);
  w.Field("secret", record.Secret);
  w.EndObject();
  MutexLock guard(state_->mu);
  if (!state_->lock) return Fail("the installation's window lock was released");
  if (state_->withdrawn) return Fail("the installation's window record was withdrawn");
  // Created afresh with these permissions, so the secret is never readable by
  // anyone else, not even for a moment.
  if (auto r = atomicWriteFile(state_->recordPath, w.Finish(), 0600); !r) return r;
  state_->published = true;
  return Ok();
}

void WindowInstance::Withdraw() {
  if (!state_) return;
  MutexLock guard(state_->mu);
  state_->unpublish();
  state_->withdrawn = true;
}

void WindowInstance::Release() {
  if (!state_) return;
  MutexLock guard(state_->mu);
  state_->unpublish();
  state_->lock.reset();
}

Result<WindowRecord> ReadWindowRecord(const std::string& dir) {
  const std::string path = JoinPath(dir, kWindowRecordName);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Fail(Error::FromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  // Anyone else who could write here could point us at a server of theirs.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) {
    return Fail(path + " is not a file of this user readable by this user alone");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read " + path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 64 * 1024) return Fail(path + " is too large");
  }
  auto value = ParseJson(text);
  if (!value) return Fail(Error::Wrap("read " + path, value.error()));
  WindowRecord r;
  auto decoded = DecodeObject(*value, "window record", {"pid", "port", "secret"},
                              [&](size_t i, const JsonValue& v) -> Result<void> {
                                switch (i) {
                                  case 0:
                                    return ReadInt64(v, "pid", r.PID);
                                  case 1:
                                    return ReadInt64(v, "port", r.Port);
                                  default:
                                    return ReadString(v, "secret", r.Secret);
                                }
                              });
  if (!decoded) return Fail(Error::Wrap("read " + path, decoded.error()));
  if (r.Port <= 0 || r.Port > 65535 || r.Secret.empty()) {
    return Fail("read " + path + ": no port and secret in it");
  }
  return r;
}

}  // namespace dh
