/*
 * Feeds hand-written JSON text to ParseManifest and checks either the error message or the fields
 * of the parsed manifest. Small builders nest inside one another (pack fields in an entry, the
 * entry in a platform table, the table in a document), so a case spells out little beyond its own
 * deviation. Some tests also pass the result through WriteManifestJson and parse that text again,
 * which ties reader and writer together. Lookup by platform and the bare digest check are tested
 * directly. The tests share constants and builders but no changing state, so they can run in any
 * order.
 */
#include "update/release/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json_write.h"

namespace dh {
namespace {

// Two different digests that are well formed: 64 lower-case hex digits. Having two lets a test see
// which of two values was kept, and lower case matters because the parser returns digests
// lower-cased, so they can be compared with the result directly.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const char* kBase = "https://cdn.example.test/releases/v1/manifest.json";

// A complete document around one platform table (and optionally a launcher
// section), so that each case only states what it changes.
std::string doc(const std::string& platforms, const std::string& extra = "") {
  // Both arguments are pasted in as raw JSON. That allows platforms to be "null" or a value of the
  // wrong type, and it means extra has to start with its own comma. Since server is already
  // written here, an extra that names server again makes a repeated key, of which the later one
  // counts.
  return R"({"schema_version":1,"version":"1.0","server":{"host":"h","port":1},"platforms":)" +
         platforms + extra + "}";
}
// Repeats whole byte strings, which the std::string(count, char) constructor can't do for a
// character of several bytes. A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// Closes both the entry and the table around it, so the result is a whole value for doc(). The
// fields come without braces, as comma-separated members.
std::string entry(const std::string& fields) { return R"({"darwin_arm64":{)" + fields + "}}"; }
// The least an entry needs to be accepted: a pack URL and its digest. Further members go in more,
// which has to begin with a comma because it follows the digest's closing quote.
std::string pck(const std::string& more = "") {
  return R"("pck_url":"game.pck","pck_sha256":")" + kA + "\"" + more;
}

// Several bodies are incomplete on purpose and so pin the order of the checks. The schema 2 body
// has no version either, yet the schema is reported; protocol -1 and port 65536 come without
// platforms, yet the number is reported. A wrong JSON type is found before these: a numeric
// version gives a parse error although platforms is missing too.
TEST(ManifestParse, RejectsInvalidDocuments) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
    // Set where the message ends in text from a deeper layer, such as the JSON or URL parser. The
    // fixed start is then compared, and the loop also demands that some cause follows it.
    bool prefixOnly = false;
  };
  // Messages about an entry begin with its quoted key. The launcher has a prefix of its own, since
  // the same key can stand in both tables.
  const std::string q = "platform \"darwin_arm64\"";
  const std::string lq = "launcher platform \"darwin_arm64\"";
  // Leaves three objects open: the entry, the launcher's platform table and the launcher itself. A
  // case that uses it therefore ends in three closing braces, and doc() adds the last one for the
  // document.
  const std::string launcherOk = R"(,"launcher":{"version":"2","platforms":{"darwin_arm64":{)";
  // Strings with a NUL inside are built with an explicit length, because a plain literal would end
  // at the NUL. The digest lengths count bytes after trimming and lower-casing: U+200B takes three
  // bytes and is not trimmed, so 64 + 3 gives 67. The Kelvin sign takes three bytes as well but
  // lower-cases to the single byte k, so 63 + 1 gives 64, the length passes and the hex check
  // reports it. U+00A0 is not allowed around the document, yet counts as blank inside the version
  // text.
  const Case cases[] = {
      {"empty body", "", "manifest is empty"},
      {"white space only", " \n\t", "parse manifest JSON: ", true},
      {"trailing text", doc(entry(pck())) + " x", "parse manifest JSON: ", true},
      {"NUL and garbage after the value", doc(entry(pck())) + std::string("\0garbage", 8),
       "parse manifest JSON: ", true},
      {"NUL after the value", doc(entry(pck())) + std::string(1, '\0'),
       "parse manifest JSON: ", true},
      {"NUL in leading white space", std::string(" \0 ", 3) + doc(entry(pck())),
       "parse manifest JSON: ", true},
      {"byte-order mark", "\xEF\xBB\xBF" + doc(entry(pck())), "parse manifest JSON: ", true},
      {"Unicode white space is not JSON white space", "\xC2\xA0" + doc(entry(pck())),
       "parse manifest JSON: ", true},
      {"top-level array", "[1]", "parse manifest JSON: ", true},
      {"top-level string", "\"x\"", "parse manifest JSON: ", true},
      {"fractional integer", R"({"schema_version":1.0})", "parse manifest JSON: ", true},
      {"exponent integer", R"({"schema_version":1e0})", "parse manifest JSON: ", true},
      {"quoted integer", R"({"schema_version":"1"})", "parse manifest JSON: ", true},
      {"integer beyond 64 bits", R"({"schema_version":18446744073709551616})",
       "parse manifest JSON: ", true},
      {"wrong type for text", R"({"schema_version":1,"version":5})", "parse manifest JSON: ", true},
      {"wrong type for server", R"({"schema_version":1,"server":[]})",
       "parse manifest JSON: ", true},
      {"wrong type for table", R"({"schema_version":1,"platforms":[]})",
       "parse manifest JSON: ", true},
      {"wrong type for entry", doc(R"({"darwin_arm64":"x"})"), "parse manifest JSON: ", true},
      {"top-level null", "null", "unsupported manifest schema_version 0 (expected 1)"},
      {"schema missing", R"({"version":"1"})",
       "unsupported manifest schema_version 0 (expected 1)"},
      {"schema 2", R"({"schema_version":2})", "unsupported manifest schema_version 2 (expected 1)"},
      {"version missing", R"({"schema_version":1})", "manifest missing required field: version"},
      {"version blank", R"({"schema_version":1,"version":" \t\u00a0"})",
       "manifest missing required field: version"},
      {"protocol negative", R"({"schema_version":1,"version":"1","protocol_version":-1})",
       "invalid protocol_version: -1"},
      {"port too large", R"({"schema_version":1,"version":"1","server":{"port":65536}})",
       "invalid server port: 65536"},
      {"port negative", R"({"schema_version":1,"version":"1","server":{"port":-1}})",
       "invalid server port: -1"},
      {"platforms absent", R"({"schema_version":1,"version":"1"})",
       "manifest contains no platform entries"},
      {"platforms null", doc("null"), "manifest contains no platform entries"},
      {"platforms empty", doc("{}"), "manifest contains no platform entries"},
      {"blank platform key", doc(R"({"  ":{"pck_url":"x"}})"),
       "manifest contains empty platform key"},
      {"only entry has blank pck_url",
       doc(entry(R"("pck_url":"  ","engine_url":"e.zip","engine_sha256":")" + kA + "\"")),
       "manifest contains no populated platform entries"},
      {"null entry", doc(R"({"darwin_arm64":null})"),
       "manifest contains no populated platform entries"},
      {"pck digest 63 chars", doc(entry(R"("pck_url":"g","pck_sha256":")" + kA.substr(1) + "\"")),
       q + " invalid pck_sha256: expected 64 hex chars, got 63"},
      {"pck digest 65 chars", doc(entry(R"("pck_url":"g","pck_sha256":")" + kA + "a\"")),
       q + " invalid pck_sha256: expected 64 hex chars, got 65"},
      {"pck digest missing", doc(entry(R"("pck_url":"g")")),
       q + " invalid pck_sha256: expected 64 hex chars, got 0"},
      {"pck digest non-hex", doc(entry(R"("pck_url":"g","pck_sha256":")" + kA.substr(1) + "g\"")),
       q + " invalid pck_sha256: non-hex characters: ", true},
      {"pck size negative", doc(entry(pck(R"(,"pck_size":-1)"))), q + " invalid pck_size: -1"},
      {"pck url unparsable", doc(entry(R"("pck_url":"a b","pck_sha256":")" + kA + "\"")),
       q + " resolve pck_url: ", true},
      {"engine url without digest", doc(entry(pck(R"(,"engine_url":"e.zip")"))),
       q + " invalid engine_sha256: expected 64 hex chars, got 0"},
      {"engine digest without url", doc(entry(pck(R"(,"engine_sha256":")" + kA + "\""))),
       q + " has engine_sha256 without engine_url"},
      {"engine digest non-hex",
       doc(entry(pck(R"(,"engine_url":"e.zip","engine_sha256":")" + std::string(64, 'z') + "\""))),
       q + " invalid engine_sha256: non-hex characters: ", true},
      {"engine size negative",
       doc(entry(pck(R"(,"engine_url":"e.zip","engine_sha256":")" + kA + R"(","engine_size":-5)"))),
       q + " invalid engine_size: -5"},
      {"engine url unparsable",
       doc(entry(pck(R"(,"engine_url":"http://[x","engine_sha256":")" + kA + "\""))),
       q + " resolve engine_url: ", true},
      {"platform key quoted with escapes", doc(R"({"a\"b\nc":{"pck_url":"g","pck_sha256":"x"}})"),
       "platform \"a\\\"b\\nc\" invalid pck_sha256: expected 64 hex chars, got 1"},
      {"non-printable characters in a platform key are escaped",
       doc(R"({"\u00e9\u0081\u00a0\u200b\u0007\ud83d\ude00\ufeffx":{"pck_url":"g","pck_sha256":"x"}})"),
       "platform \"\u00e9\\u0081\\u00a0\\u200b\\a\U0001F600\\ufeffx\" invalid pck_sha256: "
       "expected 64 hex chars, got 1"},
      {"non-printable characters beyond the first plane",
       doc(R"({"x\udb40\udc01":{"pck_url":"g","pck_sha256":"x"}})"),
       "platform \"x\\U000e0001\" invalid pck_sha256: expected 64 hex chars, got 1"},
      {"digest with a Kelvin sign is lower-cased to k",
       doc(entry(R"("pck_url":"g","pck_sha256":")" + kA.substr(1) + "\u212A\"")),
       q + " invalid pck_sha256: non-hex characters: invalid hex digit 'k' (0x6b)"},
      {"zero-width space is not trimmed from a digest",
       doc(entry(R"("pck_url":"g","pck_sha256":")" + kA + "\u200b\"")),
       q + " invalid pck_sha256: expected 64 hex chars, got 67"},
      {"index digest short", doc(entry(pck(R"(,"pck_index":{"url":"g.idx","sha256":"ab"})"))),
       q + " invalid pck_index sha256: expected 64 hex chars, got 2"},
      {"index size negative",
       doc(entry(pck(R"(,"pck_index":{"url":"g.idx","sha256":")" + kB + R"(","size":-3})"))),
       q + " invalid pck_index size: -3"},
      {"index url unparsable",
       doc(entry(pck(R"(,"pck_index":{"url":"a b","sha256":")" + kB + R"("})"))),
       q + " resolve pck_index url: ", true},
      {"index of the wrong type", doc(entry(pck(R"(,"pck_index":"g.idx")"))),
       "parse manifest JSON: ", true},
      {"blank launcher key", doc(entry(pck()), R"(,"launcher":{"platforms":{" ":{}}})"),
       "launcher manifest contains empty platform key"},
      {"launcher digest short", doc(entry(pck()), launcherOk + R"("url":"l","sha256":"abc"}}})"),
       lq + " invalid sha256: expected 64 hex chars, got 3"},
      {"launcher digest missing", doc(entry(pck()), launcherOk + R"("url":"l"}}})"),
       lq + " invalid sha256: expected 64 hex chars, got 0"},
      {"launcher size negative",
       doc(entry(pck()), launcherOk + R"("url":"l","sha256":")" + kA + R"(","size":-2}}})"),
       lq + " invalid size: -2"},
      {"launcher url unparsable",
       doc(entry(pck()), launcherOk + R"("url":"a b","sha256":")" + kA + R"("}}})"),
       lq + " resolve url: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseManifest(c.body, kBase);
    EXPECT_FALSE(m.has_value()) << c.name;
    // A wrongly accepted body is recorded as a failure and the loop goes on to the next case.
    // Without this jump the next line would read an error from a result that holds a value.
    if (m.has_value()) continue;
    const std::string& got = m.error().Message();
    if (c.prefixOnly) {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
      // Strictly longer than the prefix, so a message that stops after "parse manifest JSON: "
      // with no cause behind it fails as well.
      EXPECT_GT(got.size(), c.want.size()) << c.name << ": cause text missing";
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// The index is optional, and its URL decides whether there is one. With a blank URL the digest "x"
// and the size -1 pass unnoticed, although either would be refused beside a real URL.
TEST(ManifestParse, ReadsTheOptionalPackIndex) {
  struct Case {
    const char* name;
    std::string fields;
    // Listed as resolved URL, lower-case digest and size. An empty pair of braces is the default
    // value, which stands for no index; a size left out of the JSON is expected as 0.
    PackIndexRef want;
  };
  // Given in upper case while kB is expected back, which shows that the index digest is
  // lower-cased like the others.
  const std::string upper(64, 'B');
  const Case cases[] = {
      {"relative index",
       R"(,"pck_index":{"url":" g.pck.idx ","sha256":")" + upper + R"(","size":77})",
       {"https://cdn.example.test/releases/v1/g.pck.idx", kB, 77}},
      {"absolute index elsewhere",
       R"(,"pck_index":{"url":"http://other.test/i","SHA256":")" + kB + R"("})",
       {"http://other.test/i", kB, 0}},
      {"blank url: no index, nothing else checked",
       R"(,"pck_index":{"url":" ","sha256":"x","size":-1})",
       {}},
      {"null index", R"(,"pck_index":null)", {}},
      {"no index", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseManifest(doc(entry(pck(c.fields))), kBase);
    // An ASSERT leaves the whole test function, not just this round of the loop, and is needed
    // before the result is dereferenced. The streamed text is evaluated on failure alone, so
    // error() is not called on a result that holds a value.
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ((*m)->Platforms.at("darwin_arm64").PCKIndex, c.want);
    // Written out only when there is one, and read back the same.
    JsonWriter w(false);
    WriteManifestJson(w, **m);
    const std::string text = w.Finish();
    EXPECT_EQ(text.find("pck_index") != std::string::npos, !c.want.URL.empty()) << text;
    // The first parse has already made the URLs absolute. Resolving them against the same base
    // again leaves them as they are, so the two entries can be compared whole.
    auto back = ParseManifest(text, kBase);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ((*back)->Platforms.at("darwin_arm64"), (*m)->Platforms.at("darwin_arm64"));
  }
}

// Mirrors stand in for the directory of the manifest. The sources of one file start with the
// address resolved from the manifest itself, followed by the mirrors in the order of the document.
TEST(ManifestParse, ReadsTheMirrors) {
  const std::string launcher =
      R"(,"launcher":{"version":"2","platforms":{"darwin_arm64":{"url":"sub/l","sha256":")" + kA +
      R"("}}})";
  // One entry mixes both kinds of URL: pack and index are relative and gain mirror addresses,
  // while the engine is absolute and on another host, so it keeps a single source.
  const std::string fields =
      pck(R"(,"engine_url":"https://other.test/e.zip","engine_sha256":")" + kB +
          R"(","pck_index":{"url":"game.pck.idx","sha256":")" + kB + R"("})");
  auto m = ParseManifest(doc(entry(fields), launcher + R"(,"mirrors":[" https://m1.test/rel ",)"
                                                       R"("HTTP://m2.test:8080/a/b/"])"),
                         kBase);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ((*m)->Mirrors,
            (std::vector<std::string>{"https://m1.test/rel/", "http://m2.test:8080/a/b/"}));
  const PlatformArtifact& a = (*m)->Platforms.at("darwin_arm64");
  using Sources = std::vector<std::string>;
  // A URL written relative to the manifest names the same bytes on every
  // mirror; one written absolute has no other place.
  EXPECT_EQ((*m)->SourcesOf(a.PCKURL),
            (Sources{"https://cdn.example.test/releases/v1/game.pck",
                     "https://m1.test/rel/game.pck", "http://m2.test:8080/a/b/game.pck"}));
  EXPECT_EQ((*m)->SourcesOf(a.PCKIndex.URL),
            (Sources{"https://cdn.example.test/releases/v1/game.pck.idx",
                     "https://m1.test/rel/game.pck.idx", "http://m2.test:8080/a/b/game.pck.idx"}));
  EXPECT_EQ((*m)->SourcesOf(a.EngineURL), (Sources{"https://other.test/e.zip"}));
  // The path below the manifest's directory is kept in full, so sub/l is looked for under sub/ on
  // the mirrors too, not directly under their root.
  EXPECT_EQ((*m)->SourcesOf((*m)->Launcher->Platforms.at("darwin_arm64").URL),
            (Sources{"https://cdn.example.test/releases/v1/sub/l", "https://m1.test/rel/sub/l",
                     "http://m2.test:8080/a/b/sub/l"}));

  // Written out with the manifest and read back the same; left out when none.
  JsonWriter w(false);
  WriteManifestJson(w, **m);
  auto back = ParseManifest(w.Finish(), kBase);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Equality here also needs the normalised form to be stable: a mirror that already ends in a
  // slash must not gain another when it is parsed again.
  EXPECT_EQ((*back)->Mirrors, (*m)->Mirrors);
  // No key, null and an empty list are to mean the same. The writer then omits the key, so these
  // three forms are not told apart after a round trip.
  for (const std::string& none :
       {std::string(), std::string(R"(,"mirrors":null)"), std::string(R"(,"mirrors":[])")}) {
    auto plain = ParseManifest(doc(entry(pck()), none), kBase);
    ASSERT_TRUE(plain.has_value()) << plain.error().Message();
    EXPECT_TRUE((*plain)->Mirrors.empty());
    JsonWriter out(false);
    WriteManifestJson(out, **plain);
    EXPECT_EQ(out.Finish().find("mirrors"), std::string::npos);
  }
}

TEST(ManifestParse, RefusesMalformedMirrors) {
  struct Case {
    const char* name;
    std::string mirrors;
    std::string want;
    bool prefixOnly = false;
  };
  const Case cases[] = {
      {"blank entry", R"([" "])", "invalid mirror 1: empty URL"},
      {"relative entry", R"(["https://ok.test/","mirror/"])", "invalid mirror 2: invalid URL ",
       true},
      {"another scheme", R"(["ftp://m.test/"])",
       "invalid mirror 1: scheme \"ftp\" is not http or https"},
      {"no host", R"(["https:///rel/"])", "invalid mirror 1: no host"},
      {"a query", R"(["https://m.test/rel/?token=1"])", "invalid mirror 1: a query or fragment"},
      {"a fragment", R"(["https://m.test/rel/#x"])", "invalid mirror 1: a query or fragment"},
      {"not a text", R"([7])", "parse manifest JSON: ", true},
      {"not a list", R"("https://m.test/")", "parse manifest JSON: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is pasted in as raw JSON, which lets a case put a number inside it or a plain text
    // in its place. Those two fail while the JSON is read, before a mirror number could be given.
    auto m = ParseManifest(doc(entry(pck()), R"(,"mirrors":)" + c.mirrors), kBase);
    ASSERT_FALSE(m.has_value());
    if (c.prefixOnly) {
      EXPECT_TRUE(m.error().Message().starts_with(c.want)) << m.error().Message();
    } else {
      EXPECT_EQ(m.error().Message(), c.want);
    }
  }
}

// The outer message carries the platform prefix, while the cause keeps the inner message without
// it. Cutting one character off kA gives the 63 in the expected text.
TEST(ManifestParse, KeepsTheCauseOfAWrappedFailure) {
  auto m = ParseManifest(doc(entry(R"("pck_url":"g","pck_sha256":")" + kA.substr(1) + "\"")), "");
  ASSERT_FALSE(m.has_value());
  // Cause() returns a pointer, so this has to stop the test before the next line dereferences it.
  ASSERT_NE(m.error().Cause(), nullptr);
  EXPECT_EQ(m.error().Cause()->Message(), "expected 64 hex chars, got 63");
}

// The accepted side of the limits in RejectsInvalidDocuments: ports 0 and 65535 pass where -1 and
// 65536 fail. An engine size of -3 passes because no engine URL is given; with a URL, a negative
// size is refused. Optional fields may be null, and the server may be absent altogether.
TEST(ManifestParse, AcceptsBoundaryValues) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"protocol 0 and port 0",
       R"({"schema_version":1,"version":"1","protocol_version":0,"server":{"port":0},"platforms":)" +
           entry(pck()) + "}"},
      {"port 65535", R"({"schema_version":1,"version":"1","server":{"port":65535},"platforms":)" +
                         entry(pck()) + "}"},
      {"no server at all",
       R"({"schema_version":1,"version":"1","platforms":)" + entry(pck()) + "}"},
      {"negative engine size without engine url", doc(entry(pck(R"(,"engine_size":-3)")))},
      {"null fields", doc(entry(pck(R"(,"engine_url":null,"executable":null)")),
                          R"(,"notes":null,"launcher":null,"server":null)")},
      {"surrounding white space", "\n  " + doc(entry(pck())) + "\n"},
      {"surrounding JSON white space of every kind", " \t\r\n" + doc(entry(pck())) + "\r\n\t "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseManifest(c.body, kBase);
    EXPECT_TRUE(m.has_value()) << c.name << ": " << (m ? "" : m.error().Message());
  }
}

// One document brings together trimming, case folding of keys, URL resolution and the dropping of
// entries. Unknown members such as version_extra, region and checksum_kind are put at several
// depths and must be ignored, even where a name begins like a known one.
TEST(ManifestParse, NormalisesTheDocument) {
  const std::string body = R"({
    "Schema_Version": 1,
    "VERSION": "  2.4.1 \n",
    "version_extra": "ignored",
    "protocol_version": 7,
    "published_at": " 2026-02-01 ",
    "server": {"host": "  play.example.test ", "port": 24567, "region": "eu"},
    "notes": " line one\nline two ",
    "platforms": {
      " darwin_arm64 ": {
        "pck_url": " game.pck ",
        "pck_sha256": ")" + std::string(64, 'A') +
                           R"(",
        "pck_size": 12,
        "engine_url": "https://other.example.test/engine.zip",
        "engine_sha256": " )" +
                           std::string(64, 'C') + R"( ",
        "engine_size": 34,
        "executable": " Duskharbor.app/Contents/MacOS/Duskharbor ",
        "checksum_kind": "sha256"
      },
      "linux_amd64": {"pck_url": "", "engine_url": "x.zip", "engine_sha256": ")" +
                           kA + R"("},
      "windows": {"pck_url": "../../shared/w.pck", "pck_sha256": ")" +
                           kB + R"(",
                  "engine_size": -1}
    },
    "launcher": {
      "version": " 0.2.0 ",
      "platforms": {
        " darwin_arm64": {"url": "bin/launcher", "sha256": ")" +
                           std::string(64, 'D') + R"(", "size": 99},
        "linux": {"url": " "}
      }
    },
    "unknown": {"deep": [1, 2, 3]}
  })";
  auto parsed = ParseManifest(body, kBase);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  const Manifest& m = **parsed;
  EXPECT_EQ(m.SchemaVersion, 1);
  EXPECT_EQ(m.Version, "2.4.1");
  EXPECT_EQ(m.ProtocolVersion, 7);
  // The publication date and the notes are kept exactly as written, blanks included, unlike the
  // version and the host, which are trimmed.
  EXPECT_EQ(m.PublishedAt, " 2026-02-01 ");
  EXPECT_EQ(m.Server.Host, "play.example.test");
  EXPECT_EQ(m.Server.Port, 24567);
  EXPECT_EQ(m.Notes, " line one\nline two ");

  // Three entries go in and two remain: linux_amd64 has an empty pack URL and is dropped, even
  // though its engine URL and digest are well formed.
  ASSERT_EQ(m.Platforms.size(), 2u);
  // The key was written with blanks around it and is found without them, since keys are trimmed
  // before they are stored.
  auto mac = m.Platform("darwin_arm64");
  ASSERT_TRUE(mac.has_value()) << mac.error().Message();
  EXPECT_EQ(mac->PCKURL, "https://cdn.example.test/releases/v1/game.pck");
  EXPECT_EQ(mac->PCKSHA256, kA);
  EXPECT_EQ(mac->PCKSize, 12);
  EXPECT_EQ(mac->EngineURL, "https://other.example.test/engine.zip");
  EXPECT_EQ(mac->EngineSHA256, std::string(64, 'c'));
  EXPECT_EQ(mac->EngineSize, 34);
  EXPECT_EQ(mac->Executable, "Duskharbor.app/Contents/MacOS/Duskharbor");

  auto win = m.Platform("windows");
  ASSERT_TRUE(win.has_value());
  // Two steps up from /releases/v1/ reach the root of the host, hence /shared/w.pck.
  EXPECT_EQ(win->PCKURL, "https://cdn.example.test/shared/w.pck");
  EXPECT_EQ(win->EngineURL, "");
  // Without an engine URL the size is neither checked nor reset, so the -1 from the document is
  // still there.
  EXPECT_EQ(win->EngineSize, -1);

  auto missing = m.Platform("linux_amd64");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "platform \"linux_amd64\" not available in manifest");
  // Only the parser trims keys. A lookup compares its argument as given, and the message quotes it
  // with the blanks, so callers have to pass the trimmed key.
  auto untrimmed = m.Platform(" darwin_arm64 ");
  ASSERT_FALSE(untrimmed.has_value());
  EXPECT_EQ(untrimmed.error().Message(), "platform \" darwin_arm64 \" not available in manifest");

  ASSERT_TRUE(m.Launcher.has_value());
  EXPECT_EQ(m.Launcher->Version, "0.2.0");
  // The launcher table follows the same rule as the main one: the linux entry has a blank URL and
  // is dropped without an error, though it has no digest.
  ASSERT_EQ(m.Launcher->Platforms.size(), 1u);
  auto launcher = m.Launcher->Platform("darwin_arm64");
  ASSERT_TRUE(launcher.has_value()) << launcher.error().Message();
  EXPECT_EQ(launcher->URL, "https://cdn.example.test/releases/v1/bin/launcher");
  EXPECT_EQ(launcher->SHA256, std::string(64, 'd'));
  EXPECT_EQ(launcher->Size, 99);
}

TEST(ManifestParse, LaterOccurrenceOfAKeyWinsWhole) {
  // A key named twice in one object takes the later value as a whole: a
  // record or table named twice is not merged with the earlier one, and a
  // later null empties the field.
  struct Case {
    const char* name;
    std::string body;
    // Left null in the cases that expect an error, because there is no manifest to look at then.
    std::function<void(const Manifest&)> check;
    std::string wantError = "";  // when not empty, parsing fails with this message
  };
  // Already holds a version and ends in a comma, as does table below. A case appends its last
  // member and the closing brace, so a "version" in it is the second one in the document.
  const std::string head = R"({"schema_version":1,"version":"1",)";
  const std::string table = R"("platforms":)" + entry(pck()) + ",";
  const std::string other = R"({"linux":{"pck_url":"l.pck","pck_sha256":")" + kB + R"("}})";
  // A merge would show up as a leftover value. The first entry for k has pck_size 5 and the second
  // has none, so 0 is expected, not 5; likewise port 5 of the first server must not survive into
  // the second. The last case shows that a replaced value is still type-checked: "4" as text fails
  // although a proper 4 follows.
  const Case cases[] = {
      {"text field", head + table + R"("version":"2","notes":"a","notes":"b"})",
       [](const Manifest& m) {
         EXPECT_EQ(m.Version, "2");
         EXPECT_EQ(m.Notes, "b");
       }},
      {"text then null", head + table + R"("version":null})", nullptr,
       "manifest missing required field: version"},
      {"integer then null", head + table + R"("protocol_version":4,"protocol_version":null})",
       [](const Manifest& m) { EXPECT_EQ(m.ProtocolVersion, 0); }},
      {"server without port replaces one with a port",
       head + table + R"("server":{"host":"h1","port":5},"server":{"host":"h2"}})",
       [](const Manifest& m) {
         EXPECT_EQ(m.Server.Host, "h2");
         EXPECT_EQ(m.Server.Port, 0);
       }},
      {"server then null", head + table + R"("server":{"host":"h1","port":5},"server":null})",
       [](const Manifest& m) {
         EXPECT_EQ(m.Server.Host, "");
         EXPECT_EQ(m.Server.Port, 0);
       }},
      {"second platforms table replaces the first", head + table + R"("platforms":)" + other + "}",
       [](const Manifest& m) {
         // An ASSERT inside one of these functions leaves that function alone; the loop below
         // still goes on to the remaining cases.
         ASSERT_EQ(m.Platforms.size(), 1u);
         EXPECT_EQ(m.Platforms.count("linux"), 1u);
       }},
      {"platforms then null", head + table + R"("platforms":null})", nullptr,
       "manifest contains no platform entries"},
      {"platform key named twice keeps the later entry",
       head + R"("platforms":{"k":{"pck_url":"one","pck_sha256":")" + kA +
           R"(","pck_size":5},"k":{"pck_url":"two","pck_sha256":")" + kB + R"("}}})",
       [](const Manifest& m) {
         ASSERT_EQ(m.Platforms.size(), 1u);
         const auto& k = m.Platforms.at("k");
         EXPECT_EQ(k.PCKURL, "http://a/two");
         EXPECT_EQ(k.PCKSHA256, kB);
         EXPECT_EQ(k.PCKSize, 0);
       }},
      {"entry field named twice",
       head + R"("platforms":{"k":{"pck_url":"one","pck_url":"two","pck_sha256":")" + kA +
           R"(","pck_size":5,"pck_size":null}}})",
       [](const Manifest& m) {
         const auto& k = m.Platforms.at("k");
         EXPECT_EQ(k.PCKURL, "http://a/two");
         EXPECT_EQ(k.PCKSize, 0);
       }},
      {"launcher without version replaces one with a version",
       head + table + R"("launcher":{"version":"x"},"launcher":{"platforms":{}}})",
       [](const Manifest& m) {
         ASSERT_TRUE(m.Launcher.has_value());
         EXPECT_EQ(m.Launcher->Version, "");
       }},
      {"launcher then null", head + table + R"("launcher":{"version":"x"},"launcher":null})",
       [](const Manifest& m) { EXPECT_FALSE(m.Launcher.has_value()); }},
      {"launcher table then null",
       head + table + R"("launcher":{"platforms":{"darwin_arm64":{"url":"u","sha256":")" + kA +
           R"("}},"platforms":null}})",
       [](const Manifest& m) {
         ASSERT_TRUE(m.Launcher.has_value());
         EXPECT_TRUE(m.Launcher->Platforms.empty());
       }},
      {"keys differing in letter case name one field",
       head + table + R"("VERSION":"upper","Version":"mixed"})",
       [](const Manifest& m) { EXPECT_EQ(m.Version, "mixed"); }},
      {"an earlier member of the wrong type still fails",
       head + table + R"("protocol_version":"4","protocol_version":4})", nullptr,
       "parse manifest JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseManifest(c.body, "http://a/b");
    if (!c.wantError.empty()) {
      ASSERT_FALSE(m.has_value());
      // Compares the start of the message, so full messages and the bare "parse manifest JSON: "
      // can stand in the same column.
      EXPECT_EQ(m.error().Message().substr(0, c.wantError.size()), c.wantError);
      // Error cases have to end here: their check is empty, and calling an empty std::function
      // throws std::bad_function_call.
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    c.check(**m);
  }
}

TEST(ManifestParse, KeysMatchFieldNamesWithoutRegardToUnicodeCase) {
  struct Case {
    const char* name;
    std::string key;  // stands for "version"
    bool matches;
  };
  const Case cases[] = {
      {"exact", "version", true},
      {"upper case", "VERSION", true},
      {"long s for s", "ver\u017fion", true},
      {"dotless i, whose upper case is I", "vers\u0131on", true},
      {"fullwidth letters are other letters", "\uff56ersion", false},
      {"an accented letter makes another name", "versi\u00f3n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseManifest(
        R"({"schema_version":1,")" + c.key + R"(":"7","platforms":)" + entry(pck()) + "}", "");
    // A key that doesn't match is skipped as an unknown member. The document is then one without a
    // version, which is why the expected error speaks of a missing field and not of a bad key.
    if (c.matches) {
      ASSERT_TRUE(m.has_value()) << m.error().Message();
      EXPECT_EQ((*m)->Version, "7");
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().Message(), "manifest missing required field: version");
    }
  }
  // Inside an entry too: the Kelvin sign (U+212A) is an upper-case k.
  auto m = ParseManifest(
      doc(R"({"darwin_arm64":{"pc\u212a_url":"g.pck","pck_sha256":")" + kA + R"("}})"),
      "http://a/b");
  // The Kelvin sign is written as a JSON escape in a raw literal, so the parser has to decode the
  // key before comparing it with the field names.
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ((*m)->Platforms.at("darwin_arm64").PCKURL, "http://a/g.pck");
}

// The exact spelling comes first on purpose: a parser that preferred an exact match over a folded
// one would return "exact" here.
TEST(ManifestParse, KeysMatchFieldNamesIgnoringCase) {
  auto m =
      ParseManifest(R"({"schema_version":1,"version":"exact","VERSION":"folded","platforms":)" +
                        entry(pck()) + "}",
                    "");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  // Both keys name the same field; document order decides, the later one wins.
  EXPECT_EQ((*m)->Version, "folded");
}

// A launcher section that is present but has no usable entry differs from an absent one: the
// optional is set and its table is empty. The version is not required here, unlike that of the
// manifest, as three of the four sections leave it out.
TEST(ManifestParse, LauncherSectionWithoutEntries) {
  for (const std::string launcher :
       {R"(,"launcher":{"version":"1"})", R"(,"launcher":{"platforms":{}})",
        R"(,"launcher":{"platforms":null})", R"(,"launcher":{"platforms":{"x":{"url":""}}})"}) {
    auto m = ParseManifest(doc(entry(pck()), launcher), kBase);
    ASSERT_TRUE(m.has_value()) << launcher << ": " << m.error().Message();
    ASSERT_TRUE((*m)->Launcher.has_value()) << launcher;
    EXPECT_TRUE((*m)->Launcher->Platforms.empty()) << launcher;
    auto lookup = (*m)->Launcher->Platform("darwin_arm64");
    ASSERT_FALSE(lookup.has_value()) << launcher;
    EXPECT_EQ(lookup.error().Message(),
              "launcher platform \"darwin_arm64\" not available in manifest")
        << launcher;
  }
  // The contrast to the loop above: with no section at all the optional itself is empty, so
  // callers have to test it before they look up a platform.
  auto none = ParseManifest(doc(entry(pck())), kBase);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE((*none)->Launcher.has_value());
}

TEST(ManifestLookup, ABlankPackURLIsNotAvailable) {
  // A hand-built manifest with a blank pack URL counts as not available.
  Manifest m;
  // Parsing drops an entry like this, so it can be made only by filling the table directly. The
  // lookup therefore has to examine the URL and not just whether the key exists.
  m.Platforms["k"].PCKURL = " ";
  auto blank = m.Platform("k");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "platform \"k\" not available in manifest");
}

// The length is checked first and the digits after it. The valid mixed-case text is 22 + 42 = 64
// characters long. Nothing is trimmed at this level: a blank plus 63 digits has the right length
// and fails as non-hex, so trimming is up to the caller.
TEST(ValidateSHA256Hex, Cases) {
  struct Case {
    std::string text;
    std::string want;  // empty: valid; otherwise the message prefix
  } cases[] = {
      {kA, ""},
      {"0123456789abcdefABCDEF" + std::string(42, '0'), ""},
      {"", "expected 64 hex chars, got 0"},
      {kA.substr(2), "expected 64 hex chars, got 62"},
      // Length counts bytes: 32 two-byte characters are 64 bytes, but not hex.
      {repeat("\xc3\xa9", 32), "non-hex characters: "},
      {repeat("\xc3\xa9", 31), "expected 64 hex chars, got 62"},
      {kA.substr(1) + "g", "non-hex characters: "},
      {" " + kA.substr(1), "non-hex characters: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = validateSHA256Hex(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error().Message());
      continue;
    }
    EXPECT_FALSE(r.has_value()) << c.text;
    // The failure is already recorded; going on would read an error that the result doesn't hold.
    if (r.has_value()) continue;
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want) << c.text;
  }
  // The cause names the first offending character.
  auto r = validateSHA256Hex(std::string(10, 'a') + "xz" + std::string(52, 'a'));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_NE(r.error().Cause()->Message().find("'x'"), std::string::npos)
      << r.error().Cause()->Message();
}

TEST(ManifestWrite, ExactCompactBytes) {
  const std::string body = R"({"schema_version":1,"version":"3.0","protocol_version":2,
    "published_at":"2026-03-01T10:00:00Z","server":{"host":"s.test","port":24567},
    "notes":"<b>new</b> & more",
    "platforms":{"z_last":{"pck_url":"z.pck","pck_sha256":")" +
                           kB + R"("},
                 "darwin_arm64":{"pck_url":"g.pck","pck_sha256":")" +
                           kA + R"(","pck_size":10,
                   "engine_url":"e.zip","engine_sha256":")" +
                           kB + R"(","engine_size":20,
                   "executable":"E.app"}},
    "launcher":{"version":"0.2","platforms":{}}})";
  auto m = ParseManifest(body, "http://h/r/manifest.json");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  JsonWriter w(false);
  WriteManifestJson(w, **m);
  const std::string want =
      R"({"schema_version":1,"version":"3.0","protocol_version":2,)"
      R"("published_at":"2026-03-01T10:00:00Z","server":{"host":"s.test","port":24567},)"
      R"("notes":"\u003cb\u003enew\u003c/b\u003e \u0026 more","platforms":{)"
      R"("darwin_arm64":{"pck_url":"http://h/r/g.pck","pck_sha256":")" +
      kA + R"(","pck_size":10,"engine_url":"http://h/r/e.zip","engine_sha256":")" + kB +
      R"(","engine_size":20,"executable":"E.app"},)"
      R"("z_last":{"pck_url":"http://h/r/z.pck","pck_sha256":")" +
      kB +
      R"(","pck_size":0,"engine_url":"","engine_sha256":"","engine_size":0,"executable":""}},)"
      R"("launcher":{"version":"0.2","platforms":{}}})"
      "\n";
  EXPECT_EQ(w.Finish(), want);

  // Without a launcher section the key is left out; the output parses back
  // to the same manifest.
  Manifest copy = **m;
  copy.Launcher.reset();
  JsonWriter w2(true);
  WriteManifestJson(w2, copy);
  const std::string text = w2.Finish();
  EXPECT_EQ(text.find("launcher"), std::string::npos);
  // An empty base is enough, because the written URLs are absolute and need nothing to resolve
  // against.
  auto again = ParseManifest(text, "");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ((*again)->Platforms, copy.Platforms);
  // Shows that the escapes written for the markup in the notes are decoded back to the original
  // characters.
  EXPECT_EQ((*again)->Notes, copy.Notes);
}

}  // namespace
}  // namespace dh
