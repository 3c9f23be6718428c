#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dh::test {

// A child process that runs while a test talks to it: standard input on
// /dev/null, standard output and error collected in files of a folder the
// test owns. A process still running when the object goes is killed and
// reaped.
class BackgroundProcess {
 public:
  struct Status {
    int ExitCode = -1;  // -1 when ended by a signal
    int Signal = 0;
  };

  // Starts argv[0] (an absolute path) with the test's environment, changed by
  // envOverrides ("NAME=value" replaces, "NAME" alone removes). The output
  // files are logDir/<name>.out and logDir/<name>.err. PID() is -1 when the
  // fork failed.
  BackgroundProcess(const std::vector<std::string>& argv,
                    const std::vector<std::string>& envOverrides, const std::string& logDir,
                    const std::string& name);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int PID() const { return pid_; }
  std::string Out() const;
  std::string Err() const;

  // The rest of the first line of standard output (or error) that begins
  // with prefix, once that line is complete; nothing when none came within
  // the time-out or the process ended without it.
  std::optional<std::string> WaitForLine(std::string_view prefix, std::chrono::milliseconds timeout,
                                         bool fromError = false);

  void Signal(int sig) const;
  // True while the process has not ended (it is not reaped by this call).
  bool Running() const;
  // Waits for the end; nothing when it did not come within the time-out.
  std::optional<Status> Wait(std::chrono::milliseconds timeout);

 private:
  std::string outPath_;
  std::string errPath_;
  int pid_ = -1;
  std::optional<Status> status_;
};

// The environment of the test process with overrides applied, as above.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides);

}  // namespace dh::test
