#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/paths.h"
#include "platform/files.h"

extern char** environ;

namespace dh {

namespace {

Error spawnError(int err) {
  return Error(std::strerror(err), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther, err);
}

class SpawnAttr {
 public:
  SpawnAttr() : rc_(posix_spawnattr_init(&attr_)) {}
  ~SpawnAttr() {
    if (rc_ == 0) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  int initError() const { return rc_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int rc_;
};

class SpawnFileActions {
 public:
  SpawnFileActions() : rc_(posix_spawn_file_actions_init(&fa_)) {}
  ~SpawnFileActions() {
    if (rc_ == 0) posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  int initError() const { return rc_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  int rc_;
};

// The child must not inherit our descriptors (listening sockets, open
// downloads): only 0, 1 and 2 pass.
int limitInheritedDescriptors(SpawnFileActions& fa, bool inheritStdio) {
#if defined(__APPLE__)
  // With POSIX_SPAWN_CLOEXEC_DEFAULT only descriptors named by file actions survive.
  if (inheritStdio) {
    for (int fd = 0; fd <= 2; ++fd) {
      if (int rc = posix_spawn_file_actions_addinherit_np(fa.get(), fd); rc != 0) return rc;
    }
  }
  return 0;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  (void)inheritStdio;
  return posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
#else
  (void)fa;
  (void)inheritStdio;
  return 0;  // descriptors without FD_CLOEXEC leak on this libc
#endif
}

// Resets what a launcher may have changed for itself (blocked termination
// signals waited for by a signal thread, an ignored SIGPIPE), since both
// would otherwise be inherited across exec.
int configureAttr(SpawnAttr& attr, bool newSession) {
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession) flags |= POSIX_SPAWN_SETSID;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (int rc = posix_spawnattr_setflags(attr.get(), flags); rc != 0) return rc;
  sigset_t empty;
  sigemptyset(&empty);
  if (int rc = posix_spawnattr_setsigmask(attr.get(), &empty); rc != 0) return rc;
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2,
                  SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaddset(&defaults, sig);
  }
  return posix_spawnattr_setsigdefault(attr.get(), &defaults);
}

// A NUL inside a text would silently cut the program path, an argument, a
// variable or the working directory short.
Result<void> refuseNulTexts(const std::string& exe, const std::vector<std::string>& args,
                            const std::string& workDir, const std::vector<std::string>& env) {
  if (auto r = RefuseNul(exe, "program path"); !r) return r;
  if (auto r = RefuseNul(workDir, "working directory"); !r) return r;
  for (const auto& a : args) {
    if (auto r = RefuseNul(a, "argument"); !r) return r;
  }
  for (const auto& e : env) {
    if (auto r = RefuseNul(e, "environment entry"); !r) return r;
  }
  return Ok();
}

std::vector<char*> cStrings(const std::string* first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  out.reserve(rest.size() + 2);
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& s : rest) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn resolves a relative program path after the file actions ran,
// that is inside workDir; anchor it to our own directory instead.
std::string programPath(const std::string& exe) {
  if (exe.empty() || exe.front() == '/') return exe;
  auto abs = AbsPath(exe);
  return abs ? *abs : exe;
}

// Waits for one specific child on a detached thread. waitpid(-1) is never
// used: other code waits for its own children.
void reapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread available: the child stays a zombie until we exit.
  }
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> WithEnvironmentOverrides(
    std::vector<std::string> base,
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::erase_if(base, [&](const std::string& entry) {
    std::string_view name(entry);
    name = name.substr(0, name.find('='));
    for (const auto& [key, value] : overrides) {
      if (name == key) return true;
    }
    return false;
  });
  for (const auto& [key, value] : overrides) base.push_back(key + "=" + value);
  return base;
}

Result<int> StartDetached(const std::string& exe, const std::vector<std::string>& args,
                          const std::string& workDir, const std::vector<std::string>& env) {
  if (auto r = refuseNulTexts(exe, args, workDir, env); !r) return Fail(r.error());
  SpawnAttr attr;
  if (attr.initError() != 0) return Fail(spawnError(attr.initError()));
  if (int rc = configureAttr(attr, true); rc != 0) return Fail(spawnError(rc));

  SpawnFileActions fa;
  if (fa.initError() != 0) return Fail(spawnError(fa.initError()));
  if (int rc = posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0); rc != 0)
    return Fail(spawnError(rc));
  for (int fd = 1; fd <= 2; ++fd) {
    if (int rc = posix_spawn_file_actions_addopen(fa.get(), fd, "/dev/null", O_WRONLY, 0); rc != 0)
      return Fail(spawnError(rc));
  }
  if (int rc = limitInheritedDescriptors(fa, false); rc != 0) return Fail(spawnError(rc));
  if (!workDir.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(fa.get(), workDir.c_str()); rc != 0)
      return Fail(spawnError(rc));
  }

  std::string program = programPath(exe);
  std::vector<char*> argv = cStrings(&exe, args);
  std::vector<char*> envp = cStrings(nullptr, env);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
      rc != 0) {
    return Fail(spawnError(rc));
  }
  reapInBackground(pid);
  return static_cast<int>(pid);
}

Result<void> ReplaceProcess(const std::string& exe, const std::vector<std::string>& args) {
  if (auto r = refuseNulTexts(exe, args, "", {}); !r) return r;
  std::string program = programPath(exe);
  // Our descriptors (sockets, logs, locks) must not live on in the new
  // program; /dev/fd lists those that are open, on Linux and macOS alike.
  if (DIR* fds = ::opendir("/dev/fd")) {
    const int own = ::dirfd(fds);
    while (dirent* e = ::readdir(fds)) {
      char* end = nullptr;
      long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd < 3 || fd == own) continue;
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    ::closedir(fds);
  }
  std::fflush(nullptr);
  std::vector<char*> argv = cStrings(&exe, args);
  ::execv(program.c_str(), argv.data());
  return Fail(spawnError(errno));
}

Result<int> RunForeground(const std::string& exe, const std::vector<std::string>& args) {
  if (auto r = refuseNulTexts(exe, args, "", {}); !r) return Fail(r.error());
  SpawnAttr attr;
  if (attr.initError() != 0) return Fail(spawnError(attr.initError()));
  if (int rc = configureAttr(attr, false); rc != 0) return Fail(spawnError(rc));
  SpawnFileActions fa;
  if (fa.initError() != 0) return Fail(spawnError(fa.initError()));
  if (int rc = limitInheritedDescriptors(fa, true); rc != 0) return Fail(spawnError(rc));

  std::string program = programPath(exe);
  std::vector<char*> argv = cStrings(&exe, args);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), environ);
      rc != 0) {
    return Fail(spawnError(rc));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno("wait for " + exe, errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace dh
