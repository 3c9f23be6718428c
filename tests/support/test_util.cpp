/*
 * Helpers for tests that lay out files, hash them and run child processes. RunProcess and
 * RunAndKill share one pattern: a ChildCommand is built first, then the child only redirects its
 * descriptors and calls execve, while the parent watches it. RunProcess drains two pipes until
 * both close or the deadline passes; RunAndKill sends output to a file and polls, so that it can
 * send SIGKILL at a chosen moment.
 */
#include "support/test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace dh::test {

namespace {

// Everything a child needs, made before the fork: between fork and exec the
// child of this many-threaded process may not allocate (another thread may
// have held the allocator's lock at the fork, and nobody would ever release
// it in the child). The environment is this process's, with the overrides
// ("NAME=value", replacing inherited ones; "NAME" alone unsets).
struct ChildCommand {
  ChildCommand(const std::vector<std::string>& argv, const std::vector<std::string>& envOverrides) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      // Names are compared up to the first '=', or whole when there is none: an override "HOME=/x"
      // and a bare "HOME" both drop the inherited "HOME=/root".
      bool replaced =
          std::any_of(envOverrides.begin(), envOverrides.end(),
                      [&](const std::string& o) { return o.substr(0, o.find('=')) == name; });
      if (!replaced) Env.push_back(entry);
    }
    for (const auto& o : envOverrides) {
      if (o.find('=') != std::string::npos) Env.push_back(o);
    }
    for (const auto& a : argv) Args.push_back(const_cast<char*>(a.c_str()));
    Args.push_back(nullptr);
    // Pointers are taken only now that Env has its final size; a later push_back could move the
    // strings and leave them dangling. Args points into the caller's argv, which must therefore
    // outlive this object.
    for (const auto& e : Env) Envp.push_back(const_cast<char*>(e.c_str()));
    Envp.push_back(nullptr);
  }
  ChildCommand(const ChildCommand&) = delete;
  ChildCommand& operator=(const ChildCommand&) = delete;

  std::vector<std::string> Env;
  std::vector<char*> Args, Envp;
};

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dh-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable first so read-only fixtures can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the second test keeps chmod away from a link's target outside
    // the tree. The chmod comes before the increment, which opens the directory to descend into
    // it.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void WriteFileOrDie(const std::string& path, std::string_view data, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // open applies the umask, and ignores mode for a file that exists already; the fchmod at the end
  // sets exactly the bits asked for.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    ASSERT_GT(n, 0) << path;
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling one counts as existing; FileSizeOr uses stat and
  // gives the fallback for it.
  return ::lstat(path.c_str(), &st) == 0;
}

int64_t FileSizeOr(const std::string& path, int64_t otherwise) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : otherwise;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // On an error, such as a missing directory, the iterator starts at its end and the list stays
  // empty.
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ProcessOutput RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& envOverrides, const std::string& cwd,
                         int timeoutSeconds, const std::function<void(int pid)>& onStarted) {
  ProcessOutput result;
  int outPipe[2], errPipe[2];
  // Close-on-exec drops the pipe ends the child inherits, while the dup2 copies on 1 and 2 stay
  // open. A write end left over elsewhere would hold back the end of file that stops the loop
  // below.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return result;

  const ChildCommand child(argv, envOverrides);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    ::execve(child.Args[0], child.Args.data(), child.Envp.data());
    _exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  std::thread watcher;
  // The callback gets its own thread so that the pipes are drained meanwhile; a child facing a
  // full pipe would block. The join below keeps the captured references valid.
  if (onStarted) watcher = std::thread([&] { onStarted(pid); });

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // Milliseconds are rounded down, so 0.4 ms left counts as expired. Output read so far is kept,
    // and the kill shows up as Signal 9 with ExitCode -1.
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // A pipe closed with nothing left to read may report POLLHUP alone; read then returns 0,
      // which ends that pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.Out : result.Err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (watcher.joinable()) watcher.join();
  if (WIFEXITED(status)) {
    result.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
  }
  return result;
}

std::vector<std::string> PathsBelowEndingIn(const std::string& root,
                                            const std::vector<std::string>& suffixes) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string& suffix : suffixes) {
      // The size test comes first, or the subtraction would wrap around. For "pack.part" and
      // ".part" the comparison starts at 9 - 5 = 4.
      if (name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(it->path().string());
        break;
      }
    }
  }
  return out;
}

std::string PatternedBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // The + 1 gives seed 0 the state 1; xorshift never leaves state 0. From 1 the first step goes
  // 8193, 8193, 270369 (0x42021), so the first byte is 0x21.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

int EnvIntOr(const char* name, int fallback) {
  const char* v = std::getenv(name);
  // atoi gives 0 for text that is no number, so fallback applies only to an unset variable.
  return v != nullptr ? std::atoi(v) : fallback;
}

unsigned KillSeed() {
  const char* v = std::getenv("DH_KILL_SEED");
  return v != nullptr ? static_cast<unsigned>(std::atoi(v))
                      : static_cast<unsigned>(std::random_device{}());
}

std::vector<std::string> UpdateOnlyArgv(const std::string& exe, const std::string& dir,
                                        const std::string& manifestURL) {
  return {exe, "--update-only", "--skip-self-update", "--dir", dir, "--manifest", manifestURL};
}

bool RunAndKill(const std::vector<std::string>& argv, const std::string& home,
                const std::string& outPath, std::chrono::microseconds delay, int* exitStatus,
                const std::function<bool()>& killNow) {
  const ChildCommand child(argv, {"HOME=" + home});
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    int out = outPath.empty() ? null : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(child.Args[0], child.Args.data(), child.Envp.data());
    _exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + delay;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    // killNow is asked about every 200 microseconds, after checking that the child still runs.
    // With a zero delay the kill follows the first such check.
    if (std::chrono::steady_clock::now() >= until || (killNow && killNow())) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // False when the child exited between the last check and the kill: the signal then changes
  // nothing, and *exitStatus holds its real status.
  return WIFSIGNALED(status);
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel pick a free port, and getsockname reads back which one.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace dh::test
