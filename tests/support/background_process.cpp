/*
 * Starts a child process with its output going to files and lets a test poll it. WaitForLine
 * rereads the output file and asks Running, which looks at the child without reaping it. Wait does
 * the reaping and stores the result in status_; from then on Signal, Running and the destructor
 * leave the process id alone, since the system may have given it to another process.
 */
#include "support/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "support/test_util.h"

extern char** environ;

namespace dh::test {

// Names are compared up to the first '='. With A=0 inherited, the override "A=1" drops that entry
// and appends "A=1", while a bare "A" drops it and appends nothing.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                [&](const std::string& o) { return nameOf(o) == nameOf(entry); });
    if (!replaced) env.push_back(entry);
  }
  for (const auto& o : overrides) {
    if (o.find('=') != std::string::npos) env.push_back(o);
  }
  return env;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& envOverrides,
                                     const std::string& logDir, const std::string& name)
    : outPath_(logDir + "/" + name + ".out"), errPath_(logDir + "/" + name + ".err") {
  std::vector<std::string> env = EnvironmentWith(envOverrides);
  // The pointers borrow from argv and env, which stay alive through the fork. Both arrays are
  // built before it, so the child has nothing to allocate before execve, and each ends in the null
  // pointer execve needs.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The descriptors opened here close at exec, while the copies dup2 makes on 0, 1 and 2 do not
  // carry that flag and stay open.
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(args[0], args.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and the buffered output that
    // the child copied from the test process.
    _exit(127);
  }
  for (int fd : {in, out, err}) {
    if (fd >= 0) ::close(fd);
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string BackgroundProcess::Out() const { return ReadFileOrEmpty(outPath_); }
std::string BackgroundProcess::Err() const { return ReadFileOrEmpty(errPath_); }

std::optional<std::string> BackgroundProcess::WaitForLine(std::string_view prefix,
                                                          std::chrono::milliseconds timeout,
                                                          bool fromError) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Read before testing for the end, so that the last output counts.
    bool ended = !Running();
    // The whole text is scanned again on each round, so a line seen without its newline is left
    // for a later round.
    std::string text = fromError ? Err() : Out();
    for (size_t start = 0; start < text.size();) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(text.data() + start, nl - start);
      if (line.substr(0, prefix.size()) == prefix) return std::string(line.substr(prefix.size()));
      start = nl + 1;
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BackgroundProcess::Signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool BackgroundProcess::Running() const {
  if (pid_ <= 0 || status_) return false;
  // When the child has not ended, waitid with WNOHANG still returns 0, and si_pid stays 0.
  siginfo_t info{};
  // WNOWAIT leaves the child to Wait.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

std::optional<BackgroundProcess::Status> BackgroundProcess::Wait(
    std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      Status s;
      // An exit with code 3 gives ExitCode 3 and Signal 0; a SIGKILL leaves ExitCode at -1 and
      // gives Signal 9.
      if (WIFEXITED(st)) s.ExitCode = WEXITSTATUS(st);
      if (WIFSIGNALED(st)) s.Signal = WTERMSIG(st);
      status_ = s;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Tested after waitpid, so a time-out of zero still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace dh::test
