#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dh::test {

// A fresh directory under TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() joined with a relative name.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// Writes a file (creating parent directories) with the given mode; aborts the test on failure.
void WriteFileOrDie(const std::string& path, std::string_view data, unsigned mode = 0644);
// Reads a whole file; empty string when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);
bool PathExists(const std::string& path);
// The size of the file at path (following links), or otherwise when it has none.
int64_t FileSizeOr(const std::string& path, int64_t otherwise);
// Lower-case hex SHA-256 of a byte string.
std::string Sha256Hex(std::string_view data);
// Names of the entries in a directory, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& path);
// Paths of all files and directories below root (recursively) whose names end
// in one of the suffixes, in directory order; unreadable parts are skipped.
std::vector<std::string> PathsBelowEndingIn(const std::string& root,
                                            const std::vector<std::string>& suffixes);

// n bytes of incompressible pseudo-random content (xorshift), the same for the
// same seed; different seeds give different content.
std::string PatternedBytes(size_t n, uint32_t seed);

// Runs argv with the given environment additions ("NAME=value", replacing
// inherited ones) in cwd (empty = inherit), and collects its output.
struct ProcessOutput {
  int ExitCode = -1;  // -1 when killed by a signal
  int Signal = 0;
  std::string Out;
  std::string Err;
};
// onStarted, when given, runs on the calling thread right after the child
// started, with its pid (for tests that signal it).
ProcessOutput RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& envOverrides = {},
                         const std::string& cwd = "", int timeoutSeconds = 120,
                         const std::function<void(int pid)>& onStarted = nullptr);

// The number in the environment variable `name`; fallback when it is not set.
int EnvIntOr(const char* name, int fallback);
// The seed of a test's random kills: DH_KILL_SEED, or a fresh random one (the
// tests print it, so that a failing run can be repeated).
unsigned KillSeed();

// The command line of the launcher at exe for one update of the install
// directory dir from the manifest at manifestURL, without a self-update.
std::vector<std::string> UpdateOnlyArgv(const std::string& exe, const std::string& dir,
                                        const std::string& manifestURL);

// Starts argv with HOME=home, its output in outPath (empty: /dev/null), and
// kills it with SIGKILL after `delay`, or as soon as killNow holds, unless it
// ended before. Returns true when the kill landed; *exitStatus is the exit
// status (-1 when it did not exit).
bool RunAndKill(const std::vector<std::string>& argv, const std::string& home,
                const std::string& outPath, std::chrono::microseconds delay, int* exitStatus,
                const std::function<bool()>& killNow = nullptr);

// A socket bound to a loopback port without listening on it: connections to
// the port are refused, and no one else can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace dh::test
