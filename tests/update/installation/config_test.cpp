/*
 * Checks the launcher's settings from raw text to use: how values are normalised, which ones
 * validation refuses and with what message, and how an Updater loads, saves and acts on them. The
 * free functions are mostly driven by tables of cases. The Updater tests usually write a JSON file
 * into a temporary directory, build an Updater over it, then compare the settings in memory with
 * the bytes or mode on disk. Some results hang on process-wide state, namely HOME, the umask and
 * the working directory, so those tests set or read it themselves. Expected default paths and
 * platform keys are those of macOS on arm64.
 */
#include "update/installation/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/build_info.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/executable_path.h"
#include "platform/files.h"
#include "support/test_util.h"
#include "support/updater_fixture.h"
#include "update/updater.h"

namespace dh {
namespace {

using test::ReadFileOrEmpty;
using test::TempDir;
using test::WriteFileOrDie;

// Trimmed because normalizeConfig trims the URL it falls back to, so the comparison holds even if
// the built-in constant has white space around it.
std::string builtInURL() { return TrimSpace(defaultManifestURL); }

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
// returning void. After a failure it yields "", so the table being built can still be completed.
std::string cwd() {
  auto here = AbsPath(".");
  EXPECT_TRUE(here);
  return here ? *here : "";
}

// Keeps only the nine permission bits, dropping the file type, so results compare directly with
// octal values such as 0600. The struct starts zeroed, so a failed stat is reported without
// reading indeterminate memory.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Config is filled by position: manifest URL, install directory, locale, host, port, engine path.
// DownloadConnections is not named here and keeps its default. Out-of-range ports turn into 0
// instead of being clamped: 65535 survives, while 65536 and -1 both give 0.
TEST(NormalizeConfig, Table) {
  struct Case {
    const char* name;
    Config in;
    // Stands in for the install directory when that is blank after trimming. An absolute fallback
    // is not even cleaned, so "/fall//back/" keeps its doubled and final slashes, while a relative
    // one is joined to the working directory.
    std::string fallback;
    Config want;
  } cases[] = {
      {"trims and falls back",
       {"  ", "  ", " EN ", " host ", 65535, " /e "},
       "/fallback",
       {builtInURL(), "/fallback", "en", "host", 65535, "/e"}},
      {"unknown locale becomes tr", {"u", "/d", "de", "", 0, ""}, "", {"u", "/d", "tr", "", 0, ""}},
      {"negative port dropped", {"u", "/d", "tr", "", -1, ""}, "", {"u", "/d", "tr", "", 0, ""}},
      {"too large port dropped",
       {"u", "/d", "tr", "", 65536, ""},
       "",
       {"u", "/d", "tr", "", 0, ""}},
      {"absolute fallback kept exactly as given",
       {"u", "", "tr", "", 0, ""},
       "/fall//back/",
       {"u", "/fall//back/", "tr", "", 0, ""}},
      {"relative directory taken against the working directory",
       {"u", " games/../dh/ ", "tr", "", 0, ""},
       "",
       {"u", JoinPath(cwd(), "dh"), "tr", "", 0, ""}},
      {"relative fallback taken against the working directory",
       {"u", "", "tr", "", 0, ""},
       "duskharbor-forge",
       {"u", JoinPath(cwd(), "duskharbor-forge"), "tr", "", 0, ""}},
      {"Unicode white space trimmed",
       {"\u2003https://u/m.json\u00a0", "\u3000/d\u2029", "\u205f\u0085EN\u202f", "\u1680h\u2028",
        0, "\u2009/e\u200a"},
       "",
       {"https://u/m.json", "/d", "en", "h", 0, "/e"}},
      {"zero-width space is kept",
       {"u", "/d", "\u200ben", "\u200bh", 0, ""},
       "",
       {"u", "/d", "tr", "\u200bh", 0, ""}},
      {"locale lower-cased as Unicode text",
       {"u", "/d", "TR", "", 0, ""},
       "",
       {"u", "/d", "tr", "", 0, ""}},
      {"fullwidth letters are another locale",
       {"u", "/d", "\uff25\uff2e", "", 0, ""},
       "",
       {"u", "/d", "tr", "", 0, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeConfig(c.in, c.fallback), c.want) << c.name;
  }
}

// The expected value is computed with the same functions instead of being spelled out, so the test
// holds whatever HOME is when it runs.
TEST(NormalizeConfig, EmptyFallbackUsesDefaultInstallDir) {
  Config c = normalizeConfig(Config{}, "");
  EXPECT_EQ(c.InstallDir, AbsoluteInstallDir(DefaultInstallDir()));
}

// Changes HOME for the whole process and ends with it unset; a test that needs a particular value
// has to set it itself.
TEST(DefaultInstallDir, FollowsHome) {
  ::setenv("HOME", "/home/player", 1);
  EXPECT_EQ(DefaultInstallDir(), "/home/player/Library/Application Support/DuskharborForge");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as no HOME. The result is then a bare relative name, not a path starting
  // at "/Library", and callers have to make it absolute.
  EXPECT_EQ(DefaultInstallDir(), "duskharbor-forge");
  ::unsetenv("HOME");
  EXPECT_EQ(DefaultInstallDir(), "duskharbor-forge");
}

// What ValidateConfig says of one field's value (normalised, as saved), with
// the other fields valid; "" when it accepts it.
struct RuleCase {
  const char* name;
  // A pointer to member picks the field under test, so one table and one loop serve all the text
  // settings. Numeric settings do not fit this type and need a test of their own.
  std::string Config::*field;
  std::string value;
  std::string want;
};

// The expected text is the whole message: the JSON key, then the reason. Where a value breaks
// several rules, the table also fixes which is reported: a 200 KB host is "longer than 253
// characters", although its single label is far over 63 as well.
TEST(ValidateConfig, Rules) {
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253, the longest name allowed. One final dot is not counted,
  // so longName + "." passes with 254 bytes. Adding "d" instead makes the last label 62, still
  // legal, so the total length is the only reason left to refuse it.
  const std::string longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                               std::string(63, 'c') + "." + std::string(61, 'd');  // 253
  const RuleCase cases[] = {
      {"absolute install directory", &Config::InstallDir, "/games/dh", ""},
      {"install directory below /usr/local", &Config::InstallDir, "/usr/local/games/dh", ""},
      {"install directory of 4096 bytes", &Config::InstallDir, "/" + std::string(4095, 'd'), ""},
      {"install directory of 4097 bytes", &Config::InstallDir, "/" + std::string(4096, 'd'),
       "invalid install_dir: longer than 4096 bytes"},
      {"the root", &Config::InstallDir, "/", "invalid install_dir: the system folder /"},
      {"the root, unclean", &Config::InstallDir, "//./",
       "invalid install_dir: the system folder /"},
      {"/etc", &Config::InstallDir, "/etc", "invalid install_dir: the system folder /etc"},
      {"/etc with a final slash", &Config::InstallDir, "/etc/",
       "invalid install_dir: the system folder /etc"},
      {"/etc reached through ..", &Config::InstallDir, "/usr/../etc",
       "invalid install_dir: the system folder /etc"},
      {"/etc in capitals", &Config::InstallDir, "/ETC",
       "invalid install_dir: the system folder /etc"},
      {"below /etc", &Config::InstallDir, "/etc/dh",
       "invalid install_dir: inside the system folder /etc"},
      {"/proc/self", &Config::InstallDir, "/proc/self",
       "invalid install_dir: inside the system folder /proc"},
      {"/usr", &Config::InstallDir, "/usr", "invalid install_dir: the system folder /usr"},
      {"/home", &Config::InstallDir, "/home", "invalid install_dir: the system folder /home"},
      {"/Applications", &Config::InstallDir, "/Applications",
       "invalid install_dir: the system folder /Applications"},
      {"below /System", &Config::InstallDir, "/System/Library/dh",
       "invalid install_dir: inside the system folder /System"},
      {"NUL in the install directory", &Config::InstallDir, std::string("/games\0/dh", 10),
       "invalid install_dir: contains a control character"},
      {"line break in the install directory", &Config::InstallDir, "/games\n/dh",
       "invalid install_dir: contains a control character"},
      {"zero-width space in the install directory", &Config::InstallDir, "/games/\u200bdh",
       "invalid install_dir: contains the invisible character U+200B"},
      {"host name", &Config::ServerHostOverride, "play.example.com", ""},
      {"host name with its final dot", &Config::ServerHostOverride, "play.example.com.", ""},
      {"one-label name", &Config::ServerHostOverride, "localhost", ""},
      {"underscore and digits", &Config::ServerHostOverride, "game_1.lan", ""},
      {"hyphen inside a label", &Config::ServerHostOverride, "play-1.example", ""},
      {"IPv4 address", &Config::ServerHostOverride, "192.0.2.7", ""},
      {"IPv6 address", &Config::ServerHostOverride, "2001:db8::7", ""},
      {"name of 253 characters", &Config::ServerHostOverride, longName, ""},
      {"name of 253 characters and its final dot", &Config::ServerHostOverride, longName + ".", ""},
      {"name of 254 characters", &Config::ServerHostOverride, longName + "d",
       "invalid server_host_override: longer than 253 characters"},
      {"name of 254 characters and a final dot", &Config::ServerHostOverride, longName + "d.",
       "invalid server_host_override: longer than 253 characters"},
      {"name of 200 KB", &Config::ServerHostOverride, std::string(200 * 1024, 'h'),
       "invalid server_host_override: longer than 253 characters"},
      {"label of 63 characters", &Config::ServerHostOverride, std::string(63, 'a') + ".example",
       ""},
      {"label of 64 characters", &Config::ServerHostOverride, std::string(64, 'a') + ".example",
       "invalid server_host_override: not a host name or IP address"},
      {"first label starting with a hyphen", &Config::ServerHostOverride, "-play.example",
       "invalid server_host_override: not a host name or IP address"},
      {"later label starting with a hyphen", &Config::ServerHostOverride, "play.-example",
       "invalid server_host_override: not a host name or IP address"},
      {"one-label name starting with a hyphen", &Config::ServerHostOverride, "-play",
       "invalid server_host_override: not a host name or IP address"},
      {"label ending in a hyphen", &Config::ServerHostOverride, "play-.example",
       "invalid server_host_override: not a host name or IP address"},
      {"last label ending in a hyphen", &Config::ServerHostOverride, "play.example-.",
       "invalid server_host_override: not a host name or IP address"},
      {"line break in the host", &Config::ServerHostOverride, "play.example\nX=1",
       "invalid server_host_override: contains a control character"},
      {"escape code in the host", &Config::ServerHostOverride, "play\x1b[31m.example",
       "invalid server_host_override: contains a control character"},
      {"isolate before the host", &Config::ServerHostOverride, "\u2066play.example",
       "invalid server_host_override: contains the invisible character U+2066"},
      {"markup in the host", &Config::ServerHostOverride, "<b>",
       "invalid server_host_override: not a host name or IP address"},
      {"IPv6 address in brackets", &Config::ServerHostOverride, "[::1]",
       "invalid server_host_override: not a host name or IP address"},
      {"host and port", &Config::ServerHostOverride, "play.example:7777",
       "invalid server_host_override: not a host name or IP address"},
      {"space in the host", &Config::ServerHostOverride, "play example",
       "invalid server_host_override: not a host name or IP address"},
      {"empty label", &Config::ServerHostOverride, "play..example",
       "invalid server_host_override: not a host name or IP address"},
      {"IPv4 address out of range", &Config::ServerHostOverride, "10.0.0.300",
       "invalid server_host_override: not a host name or IP address"},
      {"non-ASCII name", &Config::ServerHostOverride, "sunucu.\u00f6rnek",
       "invalid server_host_override: not a host name or IP address"},
      {"manifest URL", &Config::ManifestURL, "https://r.example/m.json?a=1&b=2", ""},
      {"manifest URL in capitals", &Config::ManifestURL, "HTTP://R.EXAMPLE/M.JSON", ""},
      {"manifest URL with credentials and a port", &Config::ManifestURL,
       "https://u:p@r.example:8443/m.json", ""},
      {"manifest URL of 8192 bytes", &Config::ManifestURL,
       "https://r.example/" + std::string(8192 - 18, 'm'), ""},
      {"no manifest URL (a build without one)", &Config::ManifestURL, "", ""},
      {"manifest URL of 8193 bytes", &Config::ManifestURL,
       "https://r.example/" + std::string(8193 - 18, 'm'),
       "invalid manifest_url: longer than 8192 bytes"},
      {"file URL", &Config::ManifestURL, "file:///etc/passwd",
       "invalid manifest_url: not an http or https URL"},
      {"script URL", &Config::ManifestURL, "javascript:alert(1)",
       "invalid manifest_url: not an http or https URL"},
      {"another scheme", &Config::ManifestURL, "ftp://r.example/m.json",
       "invalid manifest_url: not an http or https URL"},
      {"a scheme ending in http", &Config::ManifestURL, "xhttp://r.example/m.json",
       "invalid manifest_url: not an http or https URL"},
      {"no scheme", &Config::ManifestURL, "r.example/m.json",
       "invalid manifest_url: not an http or https URL"},
      {"scheme-relative", &Config::ManifestURL, "//r.example/m.json",
       "invalid manifest_url: not an http or https URL"},
      {"http without slashes", &Config::ManifestURL, "http:r.example/m.json",
       "invalid manifest_url: not an http or https URL"},
      {"no host", &Config::ManifestURL, "https:///m.json",
       "invalid manifest_url: an http or https URL without a host"},
      {"credentials without a host", &Config::ManifestURL, "https://u:p@/m.json",
       "invalid manifest_url: an http or https URL without a host"},
      {"port without a host", &Config::ManifestURL, "https://:80/m.json",
       "invalid manifest_url: an http or https URL without a host"},
      {"line break in the manifest URL", &Config::ManifestURL, "https://r.example/\r\nm.json",
       "invalid manifest_url: contains a control character"},
      {"right-to-left override in the manifest URL", &Config::ManifestURL,
       "https://r.example/\u202enosj.m",
       "invalid manifest_url: contains the invisible character U+202E"},
      {"byte order mark before the manifest URL", &Config::ManifestURL,
       "\ufeffhttps://r.example/m.json",
       "invalid manifest_url: contains the invisible character U+FEFF"},
      {"relative engine override", &Config::EngineOverridePath, "bin/engine", ""},
      {"engine override of 4097 bytes", &Config::EngineOverridePath, std::string(4097, 'e'),
       "invalid engine_override_path: longer than 4096 bytes"},
      {"DEL in the engine override", &Config::EngineOverridePath, "/opt/engine\x7f",
       "invalid engine_override_path: contains a control character"},
      {"C1 control in the engine override", &Config::EngineOverridePath, "/opt/\u0085engine",
       "invalid engine_override_path: contains a control character"},
      {"zero-width joiner in the engine override", &Config::EngineOverridePath, "/opt/en\u200dgine",
       "invalid engine_override_path: contains the invisible character U+200D"},
      {"left-to-right mark in the engine override", &Config::EngineOverridePath,
       "/opt/engine\u200e",
       "invalid engine_override_path: contains the invisible character U+200E"},
      {"non-ASCII letters in the engine override", &Config::EngineOverridePath,
       "/opt/oyun/\u00e7al\u0131\u015ft\u0131r", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every field starts out acceptable, so a refusal can only come from the one value replaced on
    // the next line.
    Config cfg{"https://r.example/m.json", "/games/dh", "tr", "", 0, ""};
    cfg.*c.field = c.value;
    auto r = ValidateConfig(cfg);
    // Turning success into an empty string lets accepted and refused cases share one comparison,
    // and a wrong reason fails as clearly as a wrong verdict.
    EXPECT_EQ(r ? "" : r.error().Message(), c.want);
  }
}

// Follows one number through validation, the value in effect, and a round trip through the file
// format. 0 is the stored form of "not set" and stands for 4.
TEST(ValidateConfig, DownloadConnections) {
  struct Case {
    int64_t value;
    std::string want;
    // The number in effect, defined even for settings that validation refuses. Out-of-range values
    // fall back to the default and are not clamped: 17 gives 4, not 16, and -1 gives 4, not 1.
    int effective;
  };
  const std::string refused =
      "invalid download_connections: not between 1 and 16 (0: the default of 4)";
  const Case cases[] = {
      {0, "", 4}, {1, "", 1}, {4, "", 4}, {16, "", 16}, {17, refused, 4}, {-1, refused, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Config cfg{"https://r.example/m.json", "/games/dh", "tr", "", 0, ""};
    cfg.DownloadConnections = c.value;
    auto r = ValidateConfig(cfg);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want);
    EXPECT_EQ(EffectiveDownloadConnections(cfg), c.effective);
    // Written only when it is not the default; read back as written.
    const std::string file = EncodeConfigFile(cfg);
    EXPECT_EQ(file.find("download_connections") != std::string::npos, c.value != 0) << file;
    // Neither encoding nor parsing applies the range, so 17 and -1 come back unchanged. Refusing
    // them is the work of ValidateConfig alone.
    auto back = ParseConfigJson(file);
    // Must be fatal, because the next line dereferences the optional.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->DownloadConnections, c.value);
  }
}

// A link is judged by the folder it leads to.
TEST(ValidateConfig, AnInstallDirectoryLinkedToASystemFolderIsThatFolder) {
  TempDir dir;
  ASSERT_EQ(::symlink("/etc", (dir / "games").c_str()), 0);
  // Called directly, CheckInstallDir gives the bare reason; the "invalid install_dir: " prefix
  // seen in the rules table is absent here.
  auto r = CheckInstallDir(dir / "games");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the system folder /etc");
  // The link is a parent here, not the last component, so links have to be followed along the path
  // and the remaining "dh" judged below the target.
  r = CheckInstallDir(dir / "games/dh");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "inside the system folder /etc");
  // A plain name in the same temporary directory passes, though nothing exists there yet. This
  // shows that the link caused the two refusals above, not the place it is in.
  EXPECT_TRUE(CheckInstallDir(dir / "elsewhere"));
}

// A relative install directory is taken against the working directory and
// kept absolute: given to the Updater, saved, or read from an older file.
TEST(UpdaterConfig, RelativeInstallDirectoriesBecomeAbsolute) {
  TempDir dir;
  const std::string here = cwd();
  // The first argument is the settings file, the second the install directory. With no file named,
  // launcher_config.json inside the resolved install directory is used.
  EXPECT_EQ(ResolveSettingsPaths("", "games").InstallDir, JoinPath(here, "games"));
  EXPECT_EQ(ResolveSettingsPaths("", "games").ConfigPath,
            JoinPath(here, "games/launcher_config.json"));
  // Only the install directory is made absolute; a settings path given by the caller comes back as
  // it was, even when relative.
  EXPECT_EQ(ResolveSettingsPaths("rel.json", "./games/").ConfigPath, "rel.json");
  ::unsetenv("HOME");
  // HOME has to be gone for this line: the default directory is then the relative
  // "duskharbor-forge", which is joined to the working directory like any other relative one.
  EXPECT_EQ(ResolveSettingsPaths("", "").InstallDir, JoinPath(here, "duskharbor-forge"));

  const std::string path = dir / "launcher_config.json";
  WriteFileOrDie(path, R"({"install_dir":"games/dh","locale":"tr"})");
  // The directory passed here is only the fallback. The file names its own install_dir, which
  // takes precedence.
  auto u = Updater::NewUpdater(path, dir.Path());
  EXPECT_EQ(u->Config().InstallDir, JoinPath(here, "games/dh"));
  EXPECT_EQ(u->SettingsLeftOut(), std::vector<std::string>{});
  // The language switch saves, and the file names the folder absolutely.
  Config c = u->Config();
  c.Locale = "en";
  ASSERT_TRUE(u->SetConfig(c));
  // The search text includes the space after the colon because the file is written indented, with
  // ": " between key and value.
  EXPECT_NE(ReadFileOrEmpty(path).find("\"install_dir\": \"" + JoinPath(here, "games/dh") + "\""),
            std::string::npos)
      << ReadFileOrEmpty(path);
  // Relative to the working directory, not to the install directory in use: from /a/b, "../other"
  // gives /a/other.
  c.InstallDir = "../other";
  ASSERT_TRUE(u->SetConfig(c));
  EXPECT_EQ(u->Config().InstallDir, JoinPath(DirName(here), "other"));
}

// Values of a file that break the rules are left out of what is used, as if
// the file had not named them, and each is listed once; the rest is used.
TEST(UpdaterConfig, LoadedValuesThatBreakTheRulesAreLeftOut) {
  TempDir dir;
  const std::string path = dir / "launcher_config.json";
  WriteFileOrDie(path, R"({"manifest_url":"file:///etc/passwd","install_dir":"/proc/self",
                           "locale":"en","server_host_override":"<",
                           "server_port_override":7777,"engine_override_path":"/opt/\u202eexe"})");
  auto u = Updater::NewUpdater(path, dir / "inst");
  // Each refused field falls back separately: the URL to the built-in one, the directory to the
  // one given at construction, host and engine path to empty. The valid locale and port from the
  // same file stay in use.
  EXPECT_EQ(u->Config(), (Config{builtInURL(), dir / "inst", "en", "", 7777, ""}));
  // Comparing vectors fixes the order and number of the messages as well as their text.
  EXPECT_EQ(u->SettingsLeftOut(),
            (std::vector<std::string>{
                "invalid manifest_url: not an http or https URL",
                "invalid install_dir: inside the system folder /proc",
                "invalid server_host_override: not a host name or IP address",
                "invalid engine_override_path: contains the invisible character U+202E",
            }));
  // What is used can be saved again, with a new value beside it.
  Config c = u->Config();
  c.ManifestURL = "https://r.example/m.json";
  ASSERT_TRUE(u->SetConfig(c));
  // Parsed without normalisation, the file already equals the settings in use, so what is saved is
  // the normalised form.
  EXPECT_EQ(ParseConfigJson(ReadFileOrEmpty(path)).value(), u->Config());

  WriteFileOrDie(path, R"({"locale":"en","server_host_override":"play.example"})");
  // Reading again rebuilds the list instead of adding to it, so complaints about the earlier
  // contents disappear once the file is good.
  ASSERT_TRUE(u->LoadConfig());
  EXPECT_EQ(u->SettingsLeftOut(), std::vector<std::string>{});
}

// The file is private exactly when it holds credentials; an older file that
// holds them and that others may read is made private when it is read.
TEST(UpdaterConfig, AFileHoldingCredentialsIsReadableByItsOwnerAlone) {
  // With a umask of 022 a file created as 0644 keeps that mode, so the exact comparisons below do
  // not depend on the environment the tests run in. The former mask is put back at the end.
  const mode_t oldMask = ::umask(022);
  TempDir dir;
  const std::string path = dir / "launcher_config.json";
  auto u = Updater::NewUpdater(path, dir.Path());
  // The cases run in order against the same file, so it goes from 0600 to 0644 and back to 0600.
  // The mode must therefore follow every save, not just the one that creates the file. In the
  // third URL the "@" is in the query, not before the host, so it marks no credentials.
  struct Case {
    const char* name;
    std::string url;
    unsigned mode;
  } cases[] = {
      {"user and password", "https://player:pw@r.example/m.json", 0600},
      {"a token as the user", "https://tok3n@r.example/m.json", 0600},
      {"no credentials", "https://r.example/m.json?u=a@b", 0644},
      {"credentials again", "http://a:b@127.0.0.1:8080/m.json", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = u->Config();
    cfg.ManifestURL = c.url;
    ASSERT_TRUE(u->SetConfig(cfg));
    EXPECT_EQ(modeOf(path), c.mode);
  }
  WriteFileOrDie(path, R"({"manifest_url":"https://player:pw@r.example/m.json"})");
  // Sets the starting mode explicitly, since the file was last saved as 0600 and the helper's
  // rewrite need not change that.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // Building an Updater is enough to tighten the mode: it reads the file, and no save takes place.
  u = Updater::NewUpdater(path, dir.Path());
  EXPECT_EQ(modeOf(path), 0600u);
  WriteFileOrDie(path, R"({"manifest_url":"https://r.example/m.json"})");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  u = Updater::NewUpdater(path, dir.Path());
  // Without credentials, reading leaves the mode as it was.
  EXPECT_EQ(modeOf(path), 0644u);
  ::umask(oldMask);
}

// Refused settings change nothing, in memory or on disk; blanks around a
// value are trimmed first, so they are no reason to refuse it.
TEST(UpdaterConfig, SetConfigRefusesSettingsThatBreakTheRules) {
  TempDir dir;
  auto u = Updater::NewUpdater("", dir.Path());
  Config good = u->Config();
  // The line break at the edge is trimmed away before the rules run. The one in the middle of the
  // bad value further down survives trimming and is refused as a control character.
  good.ServerHostOverride = "\n play.example \t";
  ASSERT_TRUE(u->SetConfig(good));
  EXPECT_EQ(u->Config().ServerHostOverride, "play.example");
  const Config before = u->Config();
  const std::string file = ReadFileOrEmpty(dir / "launcher_config.json");
  // Guards the last check: a file that was missing or empty would read as "" both times and make
  // the comparison succeed without proving anything.
  ASSERT_NE(file, "");

  Config bad = before;
  bad.ServerHostOverride = "play.example\nLD_PRELOAD=/tmp/x";
  auto r = u->SetConfig(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid server_host_override: contains a control character");
  EXPECT_EQ(u->Config(), before);
  EXPECT_EQ(ReadFileOrEmpty(dir / "launcher_config.json"), file);
}

// A file that exists but names no keys behaves like no settings at all: built-in URL, locale "tr",
// and the install directory given at construction.
TEST(UpdaterConfig, FileWithEmptyObjectGivesDefaults) {
  TempDir dir;
  WriteFileOrDie(dir / "launcher_config.json", "{}");
  auto u = Updater::NewUpdater("", dir.Path());
  Config c = u->Config();
  EXPECT_EQ(c.ManifestURL, builtInURL());
  EXPECT_EQ(c.InstallDir, dir.Path());
  EXPECT_EQ(c.Locale, "tr");
  EXPECT_EQ(c.ServerHostOverride, "");
  EXPECT_EQ(c.ServerPortOverride, 0);
  EXPECT_EQ(u->ConfigPath(), dir / "launcher_config.json");
}

TEST(UpdaterConfig, UnparsableFileKeepsDefaultsAndReportsParseError) {
  TempDir dir;
  const std::string path = dir / "launcher_config.json";
  // The first body also holds a valid "en", yet the locale must stay "tr": one value of the wrong
  // type discards the whole file, unlike a value that merely breaks a rule.
  for (const char* body : {R"({"server_port_override":"7000","locale":"en"})",
                           R"({"server_port_override":70.5})", "{", "[]"}) {
    WriteFileOrDie(path, body);
    auto u = Updater::NewUpdater(path, dir.Path());
    EXPECT_EQ(u->Config().Locale, "tr") << body;
    // Construction succeeds in spite of the bad file and falls back to defaults, so an explicit
    // load is how a caller gets to see the parse error.
    auto r = u->LoadConfig();
    ASSERT_FALSE(r) << body;
    // rfind with position 0 can only match at the start, which makes this a prefix test. The
    // parser's own wording after the prefix is left open.
    EXPECT_EQ(r.error().Message().rfind("parse " + path + ": ", 0), 0u) << r.error().Message();
    ASSERT_NE(r.error().Cause(), nullptr);
  }
}

// Pins how the JSON is read: later duplicates win, null empties a field instead of keeping the
// earlier value, and keys match by case folding, so the long s (U+017F) in one key counts as "s".
// Unknown keys are skipped whatever they hold. Anything but white space after the value fails, and
// so does a wrong type, even if a later duplicate is good.
TEST(UpdaterConfig, ReadingRulesOfTheFile) {
  struct Case {
    const char* name;
    std::string body;
    Config want;  // after normalisation; ignored when the file is unparsable
    // Defaults to true, so only the unparsable cases have to spell it out.
    bool parses = true;
  };
  const std::string url = builtInURL();
  // Absolute, so normalisation leaves it alone, and it need not exist because these cases only
  // read settings.
  const std::string dirDefault = "/from/construction";
  const Case cases[] = {
      {"empty object", "{}", {url, dirDefault, "tr", "", 0, ""}},
      {"top-level null", "null", {url, dirDefault, "tr", "", 0, ""}},
      {"later key wins",
       R"({"locale":"tr","locale":"en","install_dir":"/a","install_dir":"/b"})",
       {url, "/b", "en", "", 0, ""}},
      {"later null empties the field",
       R"({"server_port_override":7000,"server_port_override":null,
           "server_host_override":"h","server_host_override":null})",
       {url, dirDefault, "tr", "", 0, ""}},
      {"keys without regard to letter case",
       R"({"LOCALE":"en","Server_Port_Override":7,"\u017ferver_host_override":"h"})",
       {url, dirDefault, "en", "h", 7, ""}},
      {"unknown keys and values ignored",
       R"({"x":{"locale":"en"},"y":[1,2.5,"z"],"locale":"en"})",
       {url, dirDefault, "en", "", 0, ""}},
      {"NUL and garbage after the value",
       R"({"locale":"en"})" + std::string(1, '\0') + "garbage",
       {},
       false},
      {"byte-order mark", "\xEF\xBB\xBF{}", {}, false},
      {"trailing text", "{} {}", {}, false},
      {"top-level array", "[]", {}, false},
      {"port as text", R"({"server_port_override":"7000"})", {}, false},
      {"port as a fraction", R"({"server_port_override":70.5})", {}, false},
      {"wrong type before a later good value",
       R"({"server_port_override":"7","server_port_override":7})",
       {},
       false},
  };
  TempDir dir;
  const std::string path = dir / "launcher_config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(path, c.body);
    auto u = Updater::NewUpdater(path, dirDefault);
    // The constructor has already read the file; loading again yields the result that tells parsed
    // from unparsable.
    auto loaded = u->LoadConfig();
    if (!c.parses) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().Message().rfind("parse " + path + ": ", 0), 0u)
          << loaded.error().Message();
      // Nothing from an unparsable file may reach the settings, so they must equal the defaults
      // set at construction.
      EXPECT_EQ(u->Config(), (Config{url, dirDefault, "tr", "", 0, ""}));
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(u->Config(), c.want);
  }
}

// A port of 70000 is a valid integer, so the file parses and normalisation turns the port into 0;
// text or a fraction in the same place would fail the whole file. Mixed-case keys and padded
// values are accepted too.
TEST(UpdaterConfig, LenientReadNormalisesValues) {
  TempDir dir;
  const std::string path = dir / "c.json";
  WriteFileOrDie(path, R"({"Manifest_URL":" https://x/m.json ","LOCALE":" EN ","unknown":[1],
                          "server_port_override":70000})");
  auto u = Updater::NewUpdater(path, dir / "inst");
  Config c = u->Config();
  EXPECT_EQ(c.ManifestURL, "https://x/m.json");
  EXPECT_EQ(c.Locale, "en");
  EXPECT_EQ(c.InstallDir, dir / "inst");  // no install_dir key: construction's choice stays
  EXPECT_EQ(c.ServerPortOverride, 0);
}

TEST(UpdaterConfig, SaveWritesExactBytes) {
  TempDir dir;
  // Neither "nested" nor "cfg" exists yet, so the save has to create the whole chain of
  // directories.
  const std::string path = dir / "nested/cfg/launcher_config.json";
  auto u = Updater::NewUpdater(path, "/games/dh");
  ASSERT_TRUE(u->SetConfig({"https://r.example/m.json?a=1&b=<2>", "/games/dh", "en", "", 0, ""}));
  EXPECT_EQ(ReadFileOrEmpty(path),
            "{\n"
            "  \"manifest_url\": \"https://r.example/m.json?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "  \"install_dir\": \"/games/dh\",\n"
            "  \"locale\": \"en\"\n"
            "}\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masks out the write bits of group and others, so 0664 would pass as well as 0644, while the
  // read bits must all be there.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  ASSERT_EQ(::stat((dir / "nested/cfg").c_str(), &st), 0);
  // Only the owner's access to the new directory is checked, because the other bits depend on the
  // umask.
  EXPECT_EQ(st.st_mode & 0700, 0700u);

  // With every text field and the port set, each gets its line, in a fixed order and with the port
  // as a bare number.
  ASSERT_TRUE(u->SetConfig({"http://u/m", "/games/dh", "tr", "play.example", 7777, "/opt/engine"}));
  EXPECT_EQ(ReadFileOrEmpty(path),
            "{\n"
            "  \"manifest_url\": \"http://u/m\",\n"
            "  \"install_dir\": \"/games/dh\",\n"
            "  \"locale\": \"tr\",\n"
            "  \"server_host_override\": \"play.example\",\n"
            "  \"server_port_override\": 7777,\n"
            "  \"engine_override_path\": \"/opt/engine\"\n"
            "}\n");
  // No temporary file may remain beside the settings after a successful save.
  EXPECT_FALSE(test::PathExists(path + ".tmp"));
}

TEST(UpdaterConfig, SetConfigKeepsNewSettingsWhenSaveFails) {
  TempDir dir;
  // A regular file stands where the settings file's directory would have to be. This makes the
  // save fail even for root, which removing permissions would not.
  WriteFileOrDie(dir / "blocker", "file");
  auto u = Updater::NewUpdater(dir / "blocker/launcher_config.json", dir.Path());
  auto r = u->SetConfig({"https://new/m.json", "", "en", "", 0, ""});
  EXPECT_FALSE(r);
  // A failed save differs from a refusal: the settings passed the rules, so they stay in use in
  // memory even though the error is returned.
  EXPECT_EQ(u->Config().ManifestURL, "https://new/m.json");
  EXPECT_EQ(u->Config().InstallDir, dir.Path());  // empty value fell back to the current one
}

// Host and port are each looked up on their own: the user's override first, then the published
// manifest. Port 24567 fills in once a host is known but neither source names a port. With no host
// at all the result is "" and 0.
TEST(UpdaterPaths, EffectiveServer) {
  test::UpdaterWithRelease f;
  Updater* u = f.TheUpdater.get();
  Config c = u->Config();
  auto a = u->EffectiveServer();
  EXPECT_EQ(a.Host, "");
  EXPECT_EQ(a.Port, 0);

  c.ServerHostOverride = "override.example";
  ASSERT_TRUE(u->SetConfig(c));
  a = u->EffectiveServer();
  EXPECT_EQ(a.Host, "override.example");
  // No manifest has been fetched at this point, so the port can only be the default.
  EXPECT_EQ(a.Port, 24567);

  test::ManifestParams published;
  published.PCKSHA256 = test::Sha256Hex("pack");
  published.ServerHost = "manifest.example";
  // In a manifest, 0 means that no port is named, so the default applies again below.
  published.ServerPort = 0;
  ASSERT_NE(f.PublishAndFetch(published), nullptr);
  c.ServerHostOverride = "";
  ASSERT_TRUE(u->SetConfig(c));
  a = u->EffectiveServer();
  EXPECT_EQ(a.Host, "manifest.example");
  EXPECT_EQ(a.Port, 24567);

  published.ServerPort = 4000;
  ASSERT_NE(f.PublishAndFetch(published), nullptr);
  c.ServerHostOverride = "override.example";  // host and port chosen independently
  ASSERT_TRUE(u->SetConfig(c));
  a = u->EffectiveServer();
  EXPECT_EQ(a.Host, "override.example");
  // The host comes from the override and the port from the manifest, so overriding one does not
  // discard the published value of the other.
  EXPECT_EQ(a.Port, 4000);
  c.ServerPortOverride = 5000;
  ASSERT_TRUE(u->SetConfig(c));
  EXPECT_EQ(u->EffectiveServer().Port, 5000);
}

// The order of choice is the override in the settings, then the path passed in, then the
// executable in the install state, and last the default app bundle.
TEST(UpdaterPaths, ResolveEnginePath) {
  TempDir dir;
  auto u = Updater::NewUpdater("", dir.Path());
  InstallState st;
  st.Executable = " Game.app/Contents/MacOS/Game ";
  EXPECT_EQ(u->resolveEnginePath("", nullptr), dir / "Duskharbor.app/Contents/MacOS/Duskharbor");
  EXPECT_EQ(u->resolveEnginePath("/abs/engine", &st), "/abs/engine");
  // Trimmed, cleaned and placed below the install directory: "./bin//engine" becomes "bin/engine"
  // there. An absolute path, as in the check above, is returned without joining.
  EXPECT_EQ(u->resolveEnginePath("  ./bin//engine ", &st), dir / "bin/engine");
  EXPECT_EQ(u->resolveEnginePath("", &st), dir / "Game.app/Contents/MacOS/Game");
  Config c = u->Config();
  c.EngineOverridePath = "relative/engine";
  ASSERT_TRUE(u->SetConfig(c));
  // The override beats even an absolute argument and is returned as entered: unlike the other
  // relative paths, it is not joined to the install directory.
  EXPECT_EQ(u->resolveEnginePath("/abs/engine", &st), "relative/engine");
  EXPECT_EQ(u->PCKPath(), dir / "duskharbor.pck");
  EXPECT_EQ(u->InstallStatePath(), dir / "install_state.json");
}

TEST(UpdaterPaths, CurrentExecutable) {
  auto exe = resolveCurrentExecutable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->front(), '/');
  EXPECT_TRUE(fileExists(*exe));
  TempDir dir;
  auto u = Updater::NewUpdater("", dir.Path());
  // ExecutablePath reports only what was given at construction, here nothing, while
  // CurrentExecutablePath falls back to asking the platform for the running program.
  EXPECT_EQ(u->ExecutablePath(), "");
  EXPECT_EQ(*u->CurrentExecutablePath(), *exe);
  // A path given at construction replaces the platform's answer and comes back unchanged.
  u = Updater::NewUpdater({.InstallDir = dir.Path(), .ExecutablePath = "/some/launcher"});
  EXPECT_EQ(*u->CurrentExecutablePath(), "/some/launcher");
}

TEST(UpdaterPaths, EffectivePlatform) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string platform;
    std::string want;
  };
  const Case cases[] = {
      {"default", std::string(kPlatformKey), "darwin_arm64"},
      {"empty stands for the built-in key", "", "darwin_arm64"},
      {"given", "windows_amd64", "windows_amd64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = Updater::NewUpdater({.InstallDir = dir.Path(), .Platform = c.platform});
    // Platform returns the raw option, even when empty; only effectivePlatform puts the built-in
    // key in its place.
    EXPECT_EQ(u->Platform(), c.platform);
    EXPECT_EQ(u->effectivePlatform(), c.want);
  }
  // The two-argument form takes no platform and stores the built-in key itself, so even the raw
  // value is filled in.
  EXPECT_EQ(Updater::NewUpdater("", dir.Path())->Platform(), "darwin_arm64");
}

}  // namespace
}  // namespace dh
