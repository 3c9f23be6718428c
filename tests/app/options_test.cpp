/*
 * Checks the launcher's command line at two levels: the parser and usage text are called directly,
 * then the built executable is run as a child process to see what its options do to the settings
 * file. The parser tests are tables whose rows share no state. The start-up tests share one
 * fixture, which gives the child a temporary directory as both HOME and working directory; they
 * seed a settings file where needed, run the launcher, then compare exit status, output and the
 * file's exact bytes. Status 2 stands for a refused option, while runs that get as far as an
 * update that cannot succeed end with 1.
 */
#include "app/options.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "base/build_info.h"
#include "base/text.h"
#include "support/background_process.h"
#include "support/test_util.h"

namespace dh {
namespace {

using Outcome = ParsedOptions::Outcome;
using test::PathExists;
using test::ReadFileOrEmpty;
using test::RunProcess;
using test::TempDir;
using test::WriteFileOrDie;

// Parsing ends at the first argument that is not an option, and what follows is dropped without an
// error: in {"--cli", "extra", "--dir", "/x"} only CLI is set and Dir stays empty. An option that
// needs a value takes the next argument whatever it looks like, so {"--dir", "--cli"} gives Dir
// "--cli" and leaves CLI false.
TEST(ParseOptions, Syntax) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Filled by position: Manifest, Dir, Config, then CLI, UpdateOnly, NoOpen, SkipSelfUpdate.
    // Reordering the fields of Options would silently change what the rows below expect; {} means
    // every field keeps its default.
    Options want;
  } cases[] = {
      {"one or two dashes", {"-cli", "--update-only"}, {"", "", "", true, true, false, false}},
      {"value after equals or next",
       {"--dir=/a", "-manifest", "https://m", "--config", "c.json"},
       {"https://m", "/a", "c.json", false, false, false, false}},
      {"explicit switch values",
       {"--cli=true", "--no-open=false", "-skip-self-update=1"},
       {"", "", "", true, false, false, true}},
      {"stops at first non-option",
       {"--cli", "extra", "--dir", "/x"},
       {"", "", "", true, false, false, false}},
      {"stops after double dash", {"--", "--cli"}, {}},
      {"lone dash is a non-option", {"-", "--cli"}, {}},
      {"empty value is a value", {"--dir=", "--manifest", ""}, {}},
      {"value may look like an option",
       {"--dir", "--cli"},
       {"", "--cli", "", false, false, false, false}},
      {"later occurrence wins",
       {"--dir=/a", "--dir=/b"},
       {"", "/b", "", false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedOptions p = ParseOptions(c.args);
    EXPECT_EQ(p.Kind, Outcome::kRun) << c.name << ": " << p.Error;
    // The expectation above does not end the test, so a row that failed to parse is skipped here
    // and the remaining rows still run.
    if (p.Kind != Outcome::kRun) continue;
    const Options& o = p.Options;
    EXPECT_EQ(o.Manifest, c.want.Manifest) << c.name;
    EXPECT_EQ(o.Dir, c.want.Dir) << c.name;
    EXPECT_EQ(o.Config, c.want.Config) << c.name;
    EXPECT_EQ(o.CLI, c.want.CLI) << c.name;
    EXPECT_EQ(o.UpdateOnly, c.want.UpdateOnly) << c.name;
    EXPECT_EQ(o.NoOpen, c.want.NoOpen) << c.name;
    EXPECT_EQ(o.SkipSelfUpdate, c.want.SkipSelfUpdate) << c.name;
  }
}

// Help wins over a mistake that comes after it: the unknown --bogus behind the help option is not
// reported.
TEST(ParseOptions, HelpAndErrors) {
  for (const char* h : {"-h", "--h", "-help", "--help"}) {
    EXPECT_EQ(ParseOptions({"--cli", h, "--bogus"}).Kind, Outcome::kHelp) << h;
  }
  struct Case {
    std::vector<std::string> args;
    // Compared as a whole, so the wording is fixed, including the option spelled as it was typed.
    // "---cli" has a dash too many and "-=x" has no name before the equals sign; both count as bad
    // syntax, not as unknown options.
    const char* error;
  } cases[] = {
      {{"--bogus"}, "unknown option: --bogus"},
      {{"--dir"}, "option needs an argument: --dir"},
      {{"--cli=maybe"}, "invalid value \"maybe\" for switch --cli: expected true or false"},
      {{"---cli"}, "bad option syntax: ---cli"},
      {{"-=x"}, "bad option syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ParsedOptions p = ParseOptions(c.args);
    EXPECT_EQ(p.Kind, Outcome::kError) << c.args[0];
    EXPECT_EQ(p.Error, c.error) << c.args[0];
  }
}

TEST(Usage, ListsEveryOptionAlphabetically) {
  std::string u = UsageText("duskharbor-launcher");
  // Starting from 0 with a strict comparison also requires some text before the first option.
  size_t last = 0;
  for (const char* name : {"--cli", "--config", "--dir", "--manifest", "--no-open",
                           "--skip-self-update", "--update-only"}) {
    // The two spaces match the indent of an option's own entry, so a name mentioned in running
    // text after a single space is not mistaken for it.
    size_t pos = u.find(std::string("  ") + name);
    // Has to end the test: npos is the largest size_t, so the order check below would pass for an
    // option that is not listed.
    ASSERT_NE(pos, std::string::npos) << name;
    EXPECT_GT(pos, last) << name;
    last = pos;
  }
  EXPECT_NE(u.find("Manifest URL (overrides saved launcher_config.json)"), std::string::npos);
}

// ---- start-up through the real executable, in a temporary HOME ----

class StartUp : public ::testing::Test {
 protected:
  TempDir home;
  std::string defaultDir() const { return home / "Library/Application Support/DuskharborForge"; }
  // Without --dir or --config the settings live inside the default install directory, so this path
  // follows defaultDir().
  std::string defaultConfig() const { return defaultDir() + "/launcher_config.json"; }

  // Runs the launcher headless against a closed port so the run itself ends
  // at once; only the settings handling is of interest here.
  test::ProcessOutput run(std::vector<std::string> args) {
    // The caller's arguments come after the program path. HOME is the fixture's directory, which
    // keeps the default paths away from the real user's settings.
    std::vector<std::string> argv = {DH_LAUNCHER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {"HOME=" + home.Path()}, home.Path());
  }
  // The exact text the launcher saves: key order, two-space indent and final newline all count, as
  // the tests compare whole files. The default "tr" is the locale written when the saved settings
  // name none. Values are inserted without JSON escaping, so they must not hold quotes or
  // backslashes.
  static std::string configJSON(const std::string& url, const std::string& dir,
                                const std::string& locale = "tr") {
    return "{\n  \"manifest_url\": \"" + url + "\",\n  \"install_dir\": \"" + dir +
           "\",\n  \"locale\": \"" + locale + "\"\n}\n";
  }
};

const char* kClosed = "http://127.0.0.1:1/releases/manifest.json";

// Help is printed to standard error and leaves standard output empty, yet the status is 0. The
// absent Library folder shows that the default directory was not created.
TEST_F(StartUp, HelpTouchesNothing) {
  auto r = run({"-h"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_NE(r.Err.find("--skip-self-update"), std::string::npos);
  EXPECT_EQ(r.Out, "");
  EXPECT_FALSE(PathExists(home / "Library"));
}

TEST_F(StartUp, BadOptionExitsTwoWithUsage) {
  auto r = run({"--cli", "--frobnicate"});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_NE(r.Err.find("--frobnicate"), std::string::npos);
  EXPECT_NE(r.Err.find("--update-only"), std::string::npos);
  EXPECT_FALSE(PathExists(home / "Library"));
}

// A --dir or --manifest value the settings would refuse is a malformed
// value: status 2 with the problem and the usage, in either mode, before
// anything is read or written.
TEST_F(StartUp, OverridesTheSettingsWouldRefuseExitTwo) {
  // The values are judged after clean-up, not as typed: the spaces around /proc/self are trimmed
  // first, and the long chain of ".." is resolved from the working directory, where climbing past
  // the root stays at the root, hence the message about "/".
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--cli", "--dir", "/etc"}, "invalid value for --dir: the system folder /etc"},
      {{"--no-open", "--dir= /proc/self "},
       "invalid value for --dir: inside the system folder /proc"},
      {{"--cli", "--dir", "../../../../../../../../../../.."},
       "invalid value for --dir: the system folder /"},
      {{"--update-only", "--dir", home / "a\nb"},
       "invalid value for --dir: contains a control character"},
      {{"--cli", "--manifest", "https://r.example/\x1b[2Jm.json"},
       "invalid value for --manifest: contains a control character"},
      {{"--cli", "--manifest", "file:///etc/passwd"},
       "invalid value for --manifest: not an http or https URL"},
      {{"--no-open", "--manifest=javascript:alert(1)"},
       "invalid value for --manifest: not an http or https URL"},
      {{"--cli", "--manifest", "https://r.example/\u200bm.json"},
       "invalid value for --manifest: contains the invisible character U+200B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = run(c.args);
    EXPECT_EQ(r.ExitCode, 2);
    // rfind with position 0 can match only at the very start, so the problem must be the first
    // line of standard error, ahead of the usage.
    EXPECT_EQ(r.Err.rfind(c.error + "\n", 0), 0u) << r.Err;
    EXPECT_NE(r.Err.find("--update-only"), std::string::npos) << "the usage follows";
    EXPECT_EQ(r.Out, "");
    EXPECT_FALSE(PathExists(home / "Library"));
    EXPECT_FALSE(PathExists(home / "games"));
  }
}

// A relative --dir is taken against the working directory and saved
// absolute; so is the default when there is no home directory.
TEST_F(StartUp, RelativeDirIsTakenAgainstTheWorkingDirectory) {
  // The second row shows that the path is tidied before use: "more" does not exist, yet "
  // ./more/../games2/ " becomes games2 below the working directory. An empty env list stands for
  // the usual HOME; the last row sets HOME to nothing to reach the default for a user without a
  // home directory.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string dir;  // below home, the working directory
  } cases[] = {
      {{"--update-only", "--dir", "games"}, {}, "games"},
      {{"--cli", "--dir= ./more/../games2/ "}, {}, "games2"},
      {{"--update-only"}, {"HOME="}, "duskharbor-forge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // Built by hand because run() always sets HOME to the temporary directory, which the last row
    // must replace.
    std::vector<std::string> argv = {DH_LAUNCHER_EXE, "--skip-self-update", "--manifest", kClosed};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(
        argv, c.env.empty() ? std::vector<std::string>{"HOME=" + home.Path()} : c.env, home.Path());
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    // The leading newline ties the match to the start of a line, and the absolute path shows that
    // the run used the same directory it saved.
    EXPECT_NE(r.Out.find("\ninstall:  " + (home / c.dir) + "\n"), std::string::npos) << r.Out;
    EXPECT_EQ(ReadFileOrEmpty(home / (c.dir + "/launcher_config.json")),
              configJSON(kClosed, home / c.dir));
  }
}

// Saved values the rules refuse are reported once and not used; the command
// line's values are used and saved all the same, and so is the rest of the
// file.
TEST_F(StartUp, SavedValuesTheRulesRefuseAreLeftOutAndTheCommandLineWins) {
  // Differs from kClosed only in the port, so the output and the rewritten file show whether the
  // saved URL or the one from the command line was used.
  const std::string other = "http://127.0.0.1:2/releases/manifest.json";
  struct Case {
    const char* name;
    std::string saved;  // the settings file in home/a
    std::vector<std::string> args;
    std::string warning;        // after "warning: <file>: "
    std::string manifest, dir;  // what the run uses
    // In the first row the rewrite keeps locale "en" but drops the refused host override. The
    // second row saved no locale, so "tr" is added. The third passes no override: the file keeps
    // its bytes, refused install_dir included, while the run itself uses the default directory.
    std::string file;           // the file afterwards
  } cases[] = {
      {"a host override holding markup, and --manifest",
       R"({"manifest_url":")" + other + R"(","install_dir":")" + (home / "a") +
           R"(","locale":"en","server_host_override":"<"})",
       {"--dir", home / "a", "--manifest", kClosed},
       "invalid server_host_override: not a host name or IP address",
       kClosed,
       home / "a",
       configJSON(kClosed, home / "a", "en")},
      {"a file manifest URL, and --manifest",
       R"({"manifest_url":"file:///etc/passwd","install_dir":")" + (home / "a") + R"("})",
       {"--dir", home / "a", "--manifest", kClosed},
       "invalid manifest_url: not an http or https URL",
       kClosed,
       home / "a",
       configJSON(kClosed, home / "a")},
      {"a system folder, without --dir",
       R"({"manifest_url":")" + std::string(kClosed) + R"(","install_dir":"/etc"})",
       {"--config", home / "a/launcher_config.json"},
       "invalid install_dir: the system folder /etc",
       kClosed,
       defaultDir(),
       R"({"manifest_url":")" + std::string(kClosed) + R"(","install_dir":"/etc"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = home / "a/launcher_config.json";
    WriteFileOrDie(file, c.saved);
    std::vector<std::string> args = {"--update-only", "--skip-self-update"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    const std::string warning = "warning: " + file + ": " + c.warning + " (not used)\n";
    EXPECT_EQ(r.Err.rfind(warning, 0), 0u) << r.Err;
    // The first warning sits at position 0, so searching from 1 finds only a repeat.
    EXPECT_EQ(r.Err.find(warning, 1), std::string::npos) << "reported once: " << r.Err;
    EXPECT_EQ(r.Err.find("could not save config"), std::string::npos) << r.Err;
    EXPECT_NE(r.Out.find("manifest: " + c.manifest + "\ninstall:  " + c.dir + "\n"),
              std::string::npos)
        << r.Out;
    EXPECT_EQ(ReadFileOrEmpty(file), c.file);
  }
}

// Spaces and the tab around the values are trimmed before saving. With --config the settings go to
// that file alone, creating its folder x, and no copy appears in the install directory or the
// default one.
TEST_F(StartUp, NewUserWithDirManifestAndConfigWritesExactSettings) {
  const std::string cfg = home / "x/c.json";
  auto r = run({"--update-only", "--skip-self-update", "--dir", " " + (home / "a") + " ",
                "--manifest= " + std::string(kClosed) + "\t", "--config", cfg});
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  EXPECT_EQ(ReadFileOrEmpty(cfg), configJSON(kClosed, home / "a"));
  EXPECT_FALSE(PathExists(home / "a/launcher_config.json"));
  EXPECT_FALSE(PathExists(defaultConfig()));
}

// The settings file is looked up in the directory given by --dir, not in the one the file names.
// Its install_dir then changes from b to a, and the locale "en" is carried over.
TEST_F(StartUp, DirOverridesSavedInstallDirInItsOwnConfig) {
  WriteFileOrDie(home / "a/launcher_config.json", configJSON(kClosed, home / "b", "en"));
  auto r = run({"--update-only", "--skip-self-update", "--dir", home / "a"});
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  EXPECT_EQ(ReadFileOrEmpty(home / "a/launcher_config.json"),
            configJSON(kClosed, home / "a", "en"));
}

// A blank --dir is not the same as leaving it out: it replaces the saved directory b with the
// default, whereas a run without the option keeps the saved one.
TEST_F(StartUp, BlankDirFallsBackToDefaultAndIsSaved) {
  WriteFileOrDie(defaultConfig(), configJSON(kClosed, home / "b"));
  auto r = run({"--update-only", "--skip-self-update", "--dir", "   "});
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  EXPECT_EQ(ReadFileOrEmpty(defaultConfig()), configJSON(kClosed, defaultDir()));
}

TEST_F(StartUp, BlankManifestResetsToBuiltInDefault) {
  WriteFileOrDie(defaultConfig(), configJSON(kClosed, defaultDir()));
  auto r = run({"--update-only", "--skip-self-update", "--manifest", "  "});
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  // The built-in URL is a build setting and may carry surrounding white space; the saved value is
  // the trimmed one.
  EXPECT_EQ(ReadFileOrEmpty(defaultConfig()),
            configJSON(TrimSpace(DH_DEFAULT_MANIFEST_URL), defaultDir()));
}

// Overrides are compared after trimming, so the space before the URL does not count as a change. A
// rewrite would produce the indented layout of configJSON and fail the comparison.
TEST_F(StartUp, UnchangedOverridesWriteNothing) {
  // Unusual formatting shows whether the file was rewritten.
  const std::string saved = "{\"manifest_url\":\"" + std::string(kClosed) +
                            "\",\"install_dir\":\"" + (home / "a") + "\",\"locale\":\"en\"}";
  WriteFileOrDie(home / "a/launcher_config.json", saved);
  auto r = run({"--update-only", "--skip-self-update", "--dir", home / "a", "--manifest",
                std::string(" ") + kClosed});
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  EXPECT_EQ(ReadFileOrEmpty(home / "a/launcher_config.json"), saved);
}

// The settings stay in the file they were read from, even though it names another install
// directory.
TEST_F(StartUp, SavedInstallDirIsUsedWithoutDir) {
  const std::string saved = configJSON(kClosed, home / "elsewhere");
  WriteFileOrDie(defaultConfig(), saved);
  auto r = run({"--update-only", "--skip-self-update"});
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  EXPECT_EQ(ReadFileOrEmpty(defaultConfig()), saved);
  EXPECT_FALSE(PathExists(home / "elsewhere/launcher_config.json"));
}

TEST_F(StartUp, UnsavableConfigWarnsAndGoesOn) {
  // A regular file in place of the parent folder makes the save fail for every user, root
  // included, which permission bits would not.
  WriteFileOrDie(home / "blocker", "not a directory");
  auto r = run({"--update-only", "--skip-self-update", "--config", home / "blocker/c.json",
                "--manifest", kClosed});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("warning: could not save config: "), std::string::npos) << r.Err;
}

// Neither --cli nor --update-only: the windowed mode runs, after the same
// settings handling as the headless one.
TEST_F(StartUp, WithoutCliOrUpdateOnlyTheWindowedModeRuns) {
  // PATH names a folder that this test does not create, so together with --no-open the run has no
  // browser command to find there.
  test::BackgroundProcess launcher(
      {DH_LAUNCHER_EXE, "--no-open", "--dir", home / "a", "--manifest", kClosed},
      {"HOME=" + home.Path(), "PATH=" + (home / "bin")}, home.Path(), "launcher");
  // The text stops before the port number, which the test does not choose. Waiting for this line
  // also orders the steps: the settings are read below only once the launcher has announced
  // itself.
  auto url = launcher.WaitForLine("Duskharbor Forge Launcher UI listening at http://127.0.0.1:",
                                  std::chrono::seconds(20));
  ASSERT_TRUE(url) << launcher.Out() << launcher.Err();
  EXPECT_NE(ReadFileOrEmpty(home / "a/launcher_config.json").find(kClosed), std::string::npos);
  // SIGTERM must lead to an orderly exit with status 0 within three seconds, not to death by the
  // signal.
  launcher.Signal(SIGTERM);
  auto ended = launcher.Wait(std::chrono::seconds(3));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ExitCode, 0) << launcher.Err();
}

}  // namespace
}  // namespace dh
