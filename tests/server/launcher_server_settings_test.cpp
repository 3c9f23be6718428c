// The control server's settings: reading, replacing and refusing them, and
// what a save does to the last error.

#include <gtest/gtest.h>

#include "base/paths.h"
#include "server/launcher_server_fixture.h"

namespace dh {
namespace {

using namespace launcher_server_test;

// The cases share one server and one stream, so their order matters: after a refused save the
// expected locale is the one left by the last accepted save. An accepted body replaces the
// settings rather than merging into them, and a locale that is absent or unsupported becomes "tr".
TEST_F(ControlServer, SettingsReadAndReplaceTheWholeConfiguration) {
  start();
  // Opened before the first save, because the loop below takes the next event on this stream as
  // the one that save caused.
  auto stream = openStream();

  auto got = parse(call("GET", "/api/config").Body);
  EXPECT_EQ(text(got, "manifest_url"), release.URL("/releases/manifest.json"));
  EXPECT_EQ(text(got, "install_dir"), installDir);
  EXPECT_EQ(text(got, "locale"), "tr");
  EXPECT_EQ(at(got, "server_host_override"), nullptr);
  EXPECT_EQ(at(got, "server_port_override"), nullptr);
  EXPECT_EQ(at(got, "engine_override_path"), nullptr);

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string locale;  // expected after the request
  } cases[] = {
      {"upper-case locale", R"({"locale":" EN ","server_host_override":"game.example"})", 200,
       "en"},
      {"unsupported locale", R"({"locale":"de"})", 200, "tr"},
      {"trailing text is not read", R"({"locale":"en"} trailing {)", 200, "en"},
      {"empty body", "", 400, "en"},
      {"malformed", R"({"locale":)", 400, "en"},
      {"port as text", R"({"server_port_override":"80"})", 400, "en"},
      {"array", "[1,2]", 400, "en"},
      {"a bare number", "17", 400, "en"},
      {"empty object", "{}", 200, "tr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/config", "Content-Type: application/json\r\n", c.body);
    EXPECT_EQ(r.Status, c.status) << r.Body;
    JsonValue reply = parse(r.Body);
    if (c.status == 400) {
      // rfind with start position 0 matches only at the front, so this tests the prefix and leaves
      // the parser's own wording free to vary.
      EXPECT_EQ(text(reply, "error").rfind("invalid JSON payload: ", 0), 0u) << r.Body;
    } else {
      EXPECT_EQ(text(reply, "locale"), c.locale);
      // A save produces exactly one status event, with the new settings.
      auto e = nextEvent(*stream);
      // Stops the test here when no event came, since the lines below dereference e.
      ASSERT_TRUE(e);
      EXPECT_EQ(e->name, "status");
      EXPECT_EQ(text(parse(e->data), "config.locale"), c.locale);
    }
    // Read back after refusals too: after the 400 for the empty body, for example, the locale must
    // still be the "en" saved by the case before it.
    EXPECT_EQ(text(parse(call("GET", "/api/config").Body), "locale"), c.locale);
  }
  // {} reset everything but the install directory.
  auto reset = parse(call("GET", "/api/config").Body);
  EXPECT_EQ(text(reset, "manifest_url"), DH_DEFAULT_MANIFEST_URL);
  EXPECT_EQ(text(reset, "install_dir"), installDir);
  // The first case had set this to game.example; null shows that a later body without the field
  // dropped it.
  EXPECT_EQ(at(reset, "server_host_override"), nullptr);
  // A surplus status event would be queued ahead of the keep-alive and be returned here instead.
  // The 200 ms wait is longer than one keep-alive period of 150 ms.
  EXPECT_EQ(stream->NextEvent(200ms), ": keepalive") << "no further event for the refused saves";

  // Reply strings escape <, > and &.
  auto escaped = call("POST", "/api/config", "", R"({"manifest_url":"http://x/<a>&b"})");
  // Looks at the raw body, because parsing would turn the escapes back into the characters and
  // hide whether they were used.
  EXPECT_NE(escaped.Body.find(R"("manifest_url":"http://x/\u003ca\u003e\u0026b")"),
            std::string::npos)
      << escaped.Body;
}

TEST_F(ControlServer, SettingsSaveFailureIsA500) {
  // The settings file's directory is a regular file, so saving must fail.
  test::WriteFileOrDie(dir / "blocked", "x");
  // A path below a regular file cannot be created even by root, which a directory without write
  // permission would not guarantee. The rebuild comes before start() so that the server runs on
  // the updater with this path.
  env.Rebuild([&](UpdaterOptions& o) { o.ConfigPath = dir / "blocked/launcher_config.json"; });
  start();
  // The body itself is valid, so the request gets past parsing and the setting rules, and the
  // failure comes from the write.
  auto r = call("POST", "/api/config", "", R"({"locale":"en"})");
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(text(parse(r.Body), "error").rfind("save config: ", 0), 0u) << r.Body;
}

TEST_F(ControlServer, ALanguageOnlySaveKeepsTheLastErrorAndOtherSavesClearIt) {
  start();
  // A refused launch is what puts an error in the status. Its text is read back rather than
  // spelled out here, so the cases compare against whatever was recorded.
  ASSERT_EQ(call("POST", "/api/launch").Status, 400);
  const std::string message = text(status(), "last_error");
  ASSERT_FALSE(message.empty());
  // The bodies below repeat the current manifest URL and install directory. Left out, they would
  // fall back to other values, and the save would change more than the language.
  const JsonValue cfg = parse(call("GET", "/api/config").Body);
  const std::string manifest = text(cfg, "manifest_url");
  struct Case {
    const char* name;
    std::string body;
    bool keeps;
  } cases[] = {
      {"the language alone",
       R"({"locale":"en","install_dir":")" + installDir + R"(","manifest_url":")" + manifest +
           R"("})",
       true},
      {"the language back, upper case",
       R"({"locale":"TR","install_dir":")" + installDir + R"(","manifest_url":")" + manifest +
           R"("})",
       true},
      {"an override",
       R"({"locale":"tr","install_dir":")" + installDir + R"(","manifest_url":")" + manifest +
           R"(","server_host_override":"game.example"})",
       false},
  };
  // The case that clears the error has to come last, since the ones before it need the error still
  // in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stream for each case, so the next event read from it belongs to this case's save.
    auto stream = openStream();
    ASSERT_EQ(call("POST", "/api/config", "", c.body).Status, 200);
    auto e = nextEvent(*stream);
    ASSERT_TRUE(e && e->name == "status");
    JsonValue s = parse(e->data);
    if (c.keeps) {
      EXPECT_EQ(text(s, "last_error"), message);
      EXPECT_EQ(text(s, "last_error_op"), "launch");
    } else {
      // A cleared error is reported as null, not as an empty string.
      EXPECT_EQ(at(s, "last_error"), nullptr);
      EXPECT_EQ(at(s, "last_error_op"), nullptr);
    }
  }
}

// Settings that would only fail later are refused at once, with a message
// that names the setting; nothing is saved, nothing is announced.
TEST_F(ControlServer, SettingsThatBreakTheRulesAre400AndChangeNothing) {
  start();
  // Stays open through all refusals, so a wrongly announced one would be the first event read at
  // the end.
  auto stream = openStream();
  const Config before = updater->Config();
  const std::string file = test::ReadFileOrEmpty(updater->ConfigPath());
  // Without this check, a missing file would read as empty before and after each case, and the
  // comparison would prove nothing.
  ASSERT_NE(file, "");
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"NUL in the install directory", R"({"install_dir":"/games\u0000/dh"})",
       "invalid install_dir: contains a control character"},
      {"the root as the install directory", R"({"install_dir":"/"})",
       "invalid install_dir: the system folder /"},
      {"/etc as the install directory", R"({"install_dir":" /etc/ "})",
       "invalid install_dir: the system folder /etc"},
      {"/proc/self as the install directory", R"({"install_dir":"/proc/self"})",
       "invalid install_dir: inside the system folder /proc"},
      {"a zero-width space in the install directory", R"({"install_dir":"/games/\u200bdh"})",
       "invalid install_dir: contains the invisible character U+200B"},
      {"a file manifest URL", R"({"manifest_url":"file:///etc/passwd"})",
       "invalid manifest_url: not an http or https URL"},
      {"a script manifest URL", R"js({"manifest_url":"javascript:alert(1)"})js",
       "invalid manifest_url: not an http or https URL"},
      {"a right-to-left override in the manifest URL",
       R"({"manifest_url":"https://r.example/\u202enosj.m"})",
       "invalid manifest_url: contains the invisible character U+202E"},
      {"an isolate in the engine override", R"({"engine_override_path":"/opt/\u2067exe"})",
       "invalid engine_override_path: contains the invisible character U+2067"},
      {"a manifest URL of 1 MB",
       R"({"manifest_url":"https://r.example/)" + std::string(1000 * 1000, 'm') + "\"}",
       "invalid manifest_url: longer than 8192 bytes"},
      {"an engine override of 1 MB",
       R"({"engine_override_path":"/)" + std::string(1000 * 1000, 'e') + "\"}",
       "invalid engine_override_path: longer than 4096 bytes"},
      {"line break in the host", R"({"server_host_override":"play.example\nX=1"})",
       "invalid server_host_override: contains a control character"},
      {"host of 200 KB", R"({"server_host_override":")" + std::string(200 * 1024, 'h') + "\"}",
       "invalid server_host_override: longer than 253 characters"},
      {"malformed host", R"({"server_host_override":"play example"})",
       "invalid server_host_override: not a host name or IP address"},
      {"escape code in the manifest URL", R"({"manifest_url":"https://r.example/\u001b[2J"})",
       "invalid manifest_url: contains a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/config", "Content-Type: application/json\r\n", c.body);
    EXPECT_EQ(r.Status, 400);
    // Compares the whole reply, final newline included. Plain concatenation works because no
    // expected message contains a character that JSON would escape.
    EXPECT_EQ(r.Body, "{\"error\":\"" + c.error + "\"}\n");
    // The settings in memory and the bytes on disk are checked separately, since a refusal must
    // leave both alone.
    EXPECT_EQ(updater->Config(), before);
    EXPECT_EQ(test::ReadFileOrEmpty(updater->ConfigPath()), file);
  }
  // The first event after the refusals is the one of the next good save.
  EXPECT_EQ(call("POST", "/api/config", "", R"({"install_dir":" /games/dh "})").Status, 200);
  auto e = nextEvent(*stream);
  ASSERT_TRUE(e);
  // The blanks around the path in the request are trimmed before it is saved.
  EXPECT_EQ(text(parse(e->data), "config.install_dir"), "/games/dh");
}

// A relative install directory from the page is taken against the
// launcher's working directory and saved absolute.
TEST_F(ControlServer, ARelativeInstallDirectoryIsSavedAbsolute) {
  start();
  // The server runs inside the test process, so both resolve relative paths against the same
  // working directory.
  auto here = AbsPath(".");
  ASSERT_TRUE(here);
  auto r = call("POST", "/api/config", "", R"({"install_dir":" games/../dh "})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  // The blanks are trimmed and "games/.." cancels out, which leaves "dh" directly under the
  // working directory.
  EXPECT_EQ(text(parse(r.Body), "install_dir"), JoinPath(*here, "dh"));
  EXPECT_EQ(updater->Config().InstallDir, JoinPath(*here, "dh"));
}

// An older file the save rules refuse (a relative install directory, markup
// as the host): the launcher uses what it can, and the page can still save,
// the language switch first of all.
TEST_F(ControlServer, AnOlderSettingsFileDoesNotBlockSaving) {
  // Written before the rebuild, because the updater takes its settings from the file when it is
  // constructed.
  test::WriteFileOrDie(updater->ConfigPath(),
                       R"({"manifest_url":")" + release.URL("/releases/manifest.json") +
                           R"(","install_dir":"games/dh","server_host_override":"<"})");
  env.Rebuild([](UpdaterOptions&) {});
  auto here = AbsPath(".");
  ASSERT_TRUE(here);
  EXPECT_EQ(updater->Config().InstallDir, JoinPath(*here, "games/dh"));
  // A host that breaks the rules is loaded as no override, while the relative directory is kept
  // and made absolute.
  EXPECT_EQ(updater->Config().ServerHostOverride, "");
  start();
  JsonValue cfg = parse(call("GET", "/api/config").Body);
  // Sends back the values just read, as a page would when switching the language. The directory is
  // already absolute by then, so it passes the save rules and stays the same.
  auto r = call("POST", "/api/config", "",
                R"({"locale":"en","install_dir":")" + text(cfg, "install_dir") +
                    R"(","manifest_url":")" + text(cfg, "manifest_url") + "\"}");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(text(parse(r.Body), "locale"), "en");
  EXPECT_EQ(updater->Config().InstallDir, JoinPath(*here, "games/dh"));
}

// The body limit, 1 MiB, at its edge: a body of exactly the limit is read and
// judged (a setting that large is refused by name), one byte more is 413
// before any handler.
TEST_F(ControlServer, ASettingsBodyOfTheLimitIsJudgedAndOneByteMoreIs413) {
  start();
  const size_t limit = 1 << 20;
  const std::string head = R"({"locale":"en"})";
  const std::string urlHead = R"({"manifest_url":"https://r.example/)";
  // Builds a body of exactly size bytes: the head, the filler and the two closing characters. For
  // the limit that is 35 + 1,048,539 + 2 = 1,048,576. A size below 37 would wrap around in the
  // unsigned subtraction.
  const auto urlBody = [&](size_t size) {
    return urlHead + std::string(size - urlHead.size() - 2, 'm') + "\"}";
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // "" for a save
  } cases[] = {
      {"the limit, blanks after the value", head + std::string(limit - head.size(), ' '), 200, ""},
      {"the limit, one long value", urlBody(limit), 400,
       "invalid manifest_url: longer than 8192 bytes"},
      {"one byte over, blanks after the value", head + std::string(limit + 1 - head.size(), ' '),
       413, "payload too large"},
      {"one byte over, one long value", urlBody(limit + 1), 413, "payload too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the arithmetic above: a body that missed the edge could still get the expected status
    // and would no longer test the limit.
    ASSERT_EQ(c.body.size() == limit || c.body.size() == limit + 1, true) << c.body.size();
    auto r = call("POST", "/api/config", "", c.body);
    // Prints only the start of the reply, to keep a failure message short.
    EXPECT_EQ(r.Status, c.status) << r.Body.substr(0, 200);
    if (c.error.empty()) {
      EXPECT_EQ(text(parse(r.Body), "locale"), "en");
    } else {
      // A 413 uses the same JSON error form as a refused setting, so one comparison serves both.
      EXPECT_EQ(r.Body, "{\"error\":\"" + c.error + "\"}\n");
    }
  }
}

}  // namespace
}  // namespace dh
