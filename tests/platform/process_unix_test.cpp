#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/test_util.h"

namespace dh {
namespace {

using namespace std::chrono_literals;

// Waits until path exists (the scripts below create their report by rename).
bool waitForFile(const std::string& path, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (test::PathExists(path)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The value of a "key=value" line in a report, or "<missing>".
std::string reportValue(const std::string& report, const std::string& key) {
  size_t pos = 0;
  while (pos < report.size()) {
    size_t end = report.find('\n', pos);
    if (end == std::string::npos) end = report.size();
    std::string line = report.substr(pos, end - pos);
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    pos = end + 1;
  }
  return "<missing>";
}

// Reports its arguments, working directory, session, standard streams and
// whether descriptor $2 is open, then exits.
const char* kReporterScript = R"SH(#!/bin/sh
out="$1"
read -r stat < /proc/$$/stat
set -- $stat
sid="$6"
stdin=$(readlink /proc/$$/fd/0)
stdout=$(readlink /proc/$$/fd/1)
stderr=$(readlink /proc/$$/fd/2)
{
  echo "pid=$$"
  echo "sid=$sid"
  echo "cwd=$(pwd -P)"
  echo "stdin=$stdin"
  echo "stdout=$stdout"
  echo "stderr=$stderr"
} > "$out.tmp"
mv "$out.tmp" "$out"
)SH";

TEST(EnvironmentOverrides, EachOverriddenNameOnceWithTheLastValue) {
  struct Case {
    const char* name;
    std::vector<std::string> base;
    std::vector<std::pair<std::string, std::string>> overrides;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no overrides", {"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {"appended after inherited",
       {"A=1", "B=2"},
       {{"H", "x"}, {"P", "1"}},
       {"A=1", "B=2", "H=x", "P=1"}},
      {"inherited duplicates dropped",
       {"H=old", "A=1", "H=older", "P=9"},
       {{"H", "x"}, {"P", "1"}},
       {"A=1", "H=x", "P=1"}},
      {"prefix names kept", {"HOST=a", "H_=b", "H"}, {{"H", "x"}}, {"HOST=a", "H_=b", "H=x"}},
      {"empty value", {"A=1"}, {{"H", ""}}, {"A=1", "H="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithEnvironmentOverrides(c.base, c.overrides), c.want) << c.name;
  }
}

TEST(StartDetached, NewSessionNullStreamsWorkingDirectoryAndArguments) {
  test::TempDir dir;
  std::string script = dir / "reporter.sh";
  test::WriteFileOrDie(script, kReporterScript, 0755);
  std::string work = dir / "work";
  test::WriteFileOrDie(work + "/keep", "");
  std::string report = dir / "report.txt";

  auto pid = StartDetached(script, {report}, work, CurrentEnvironment());
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_GT(*pid, 0);
  ASSERT_TRUE(waitForFile(report));
  std::string r = test::ReadFileOrEmpty(report);
  EXPECT_EQ(reportValue(r, "pid"), std::to_string(*pid)) << r;
  EXPECT_EQ(reportValue(r, "sid"), std::to_string(*pid)) << "not a session leader\n" << r;
  EXPECT_NE(reportValue(r, "sid"), std::to_string(::getsid(0))) << r;
  EXPECT_EQ(reportValue(r, "cwd"), work) << r;
  EXPECT_EQ(reportValue(r, "stdin"), "/dev/null") << r;
  EXPECT_EQ(reportValue(r, "stdout"), "/dev/null") << r;
  EXPECT_EQ(reportValue(r, "stderr"), "/dev/null") << r;
}

TEST(StartDetached, PassesExactlyTheGivenEnvironmentAndNoExtraDescriptors) {
  test::TempDir dir;
  std::string script = dir / "env.sh";
  // The environment as it arrived through exec, in its order (the shell's own
  // view adds PWD and reorders).
  test::WriteFileOrDie(script, R"SH(#!/bin/sh
if [ -e /proc/$$/fd/$2 ]; then echo "LEAKED_FD=yes"; fi > "$1.tmp"
tr '\0' '\n' < /proc/$$/environ >> "$1.tmp"
mv "$1.tmp" "$1"
)SH",
                       0755);
  // A descriptor without close-on-exec, as a careless library might leave one.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  std::string out = dir / "env.txt";
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "ZED=last", "ALPHA=first", "SPACED=a b"};
  auto pid = StartDetached(script, {out, std::to_string(leaky)}, "", env);
  ::close(leaky);
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_TRUE(waitForFile(out));
  EXPECT_EQ(test::ReadFileOrEmpty(out), "PATH=/usr/bin:/bin\nZED=last\nALPHA=first\nSPACED=a b\n");
}

TEST(StartDetached, RelativeProgramIsTakenFromOurDirectoryNotTheChildsOne) {
  test::TempDir dir;
  test::WriteFileOrDie(dir / "bin/reporter.sh", kReporterScript, 0755);
  test::WriteFileOrDie(dir / "elsewhere/keep", "");
  std::string report = dir / "report.txt";
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  auto pid = StartDetached("bin/reporter.sh", {report}, dir / "elsewhere", CurrentEnvironment());
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_TRUE(waitForFile(report));
  EXPECT_EQ(reportValue(test::ReadFileOrEmpty(report), "cwd"), dir / "elsewhere");
}

TEST(StartDetached, FinishedChildrenAreReaped) {
  test::TempDir dir;
  std::string script = dir / "quick.sh";
  test::WriteFileOrDie(script, "#!/bin/sh\nexit 3\n", 0755);
  std::vector<int> pids;
  for (int i = 0; i < 3; ++i) {
    auto pid = StartDetached(script, {}, "", CurrentEnvironment());
    ASSERT_TRUE(pid) << pid.error().Message();
    pids.push_back(*pid);
  }
  for (int pid : pids) {
    // A zombie keeps its /proc entry with state Z; a reaped child has none.
    std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    auto until = std::chrono::steady_clock::now() + 5s;
    while (test::PathExists(stat) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(test::PathExists(stat)) << "pid " << pid << ": " << test::ReadFileOrEmpty(stat);
  }
}

TEST(StartDetached, ReportsWhyTheProgramCouldNotStart) {
  test::TempDir dir;
  test::WriteFileOrDie(dir / "plain.sh", "#!/bin/sh\nexit 0\n", 0644);
  test::WriteFileOrDie(dir / "work/keep", "");
  struct Case {
    const char* name;
    std::string exe;
    std::string workDir;
    int err;
  };
  const Case cases[] = {
      {"missing program", dir / "absent", "", ENOENT},
      {"not executable", dir / "plain.sh", "", EACCES},
      {"missing working directory", "/bin/true", dir / "no-such-dir", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pid = StartDetached(c.exe, {}, c.workDir, CurrentEnvironment());
    EXPECT_FALSE(pid) << c.name;
    if (pid) continue;
    EXPECT_TRUE(pid.error().HasErrno(c.err)) << c.name << ": " << pid.error().Message();
    EXPECT_EQ(pid.error().Message(), std::strerror(c.err)) << c.name;
  }
}

// The new program runs as this process: its pid, session and standard
// output; no other descriptor of ours reaches it. When the program cannot be
// run, the call comes back with the reason and the process goes on.
TEST(ReplaceProcess, RunsTheProgramAsThisProcessWithOnlyItsStandardStreams) {
  test::TempDir dir;
  const std::string script = dir / "replaced.sh";
  test::WriteFileOrDie(script, R"SH(#!/bin/sh
args="$*"
stdout=$(readlink /proc/$$/fd/1)
read -r stat < /proc/$$/stat
set -- $stat
sid="$6"
{
  echo "pid=$$"
  echo "sid=$sid"
  echo "stdout=$stdout"
  if [ -e /proc/$$/fd/$LEAKY ]; then echo "leaked=yes"; else echo "leaked=no"; fi
  echo "args=$args"
} > "$REPORT.tmp"
mv "$REPORT.tmp" "$REPORT"
)SH",
                       0755);
  const std::string report = dir / "report.txt";
  const std::string out = dir / "stdout.txt";
  struct Case {
    const char* name;
    std::string exe;
    int exitCode;  // of the child: 0 from the script, 3 when the call came back
  } cases[] = {{"replaced", script, 0}, {"missing program", dir / "absent", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      // Without close-on-exec, as a careless library might leave one.
      int leaky = ::open("/dev/null", O_RDONLY);
      ::setenv("LEAKY", std::to_string(leaky).c_str(), 1);
      ::setenv("REPORT", report.c_str(), 1);
      auto r = ReplaceProcess(c.exe, {"one", "two words"});
      _exit(!r && r.error().HasErrno(ENOENT) ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    if (c.exitCode != 0) continue;
    const std::string r = test::ReadFileOrEmpty(report);
    EXPECT_EQ(reportValue(r, "pid"), std::to_string(child)) << r;
    EXPECT_EQ(reportValue(r, "sid"), std::to_string(::getsid(0))) << r;
    EXPECT_EQ(reportValue(r, "stdout"), out) << r;
    EXPECT_EQ(reportValue(r, "leaked"), "no") << r;
    EXPECT_EQ(reportValue(r, "args"), "one two words") << r;
  }
}

TEST(RunForeground, ReturnsExitStatusOrMinusOneForASignal) {
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> args;
    int want;
  };
  const Case cases[] = {
      {"success", "exit 0", {}, 0},
      {"failure status", "exit \"$1\"", {"7"}, 7},
      {"killed", "kill -KILL $$", {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = dir / (std::string(c.name) + ".sh");
    test::WriteFileOrDie(script, std::string("#!/bin/sh\n") + c.script + "\n", 0755);
    auto status = RunForeground(script, c.args);
    EXPECT_TRUE(status) << c.name << ": " << status.error().Message();
    if (!status) continue;
    EXPECT_EQ(*status, c.want) << c.name;
  }
  auto missing = RunForeground(dir / "absent", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound)) << missing.error().Message();
}

TEST(RunForeground, InheritsWorkingDirectoryAndEnvironment) {
  test::TempDir dir;
  std::string script = dir / "inherit.sh";
  test::WriteFileOrDie(
      script, "#!/bin/sh\n[ \"$DH_RUN_FOREGROUND_MARK\" = yes ] && [ \"$(pwd -P)\" = \"$1\" ]\n",
      0755);
  ASSERT_EQ(::setenv("DH_RUN_FOREGROUND_MARK", "yes", 1), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto status = RunForeground(script, {cwd});
  ::unsetenv("DH_RUN_FOREGROUND_MARK");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace dh
