#include <gtest/gtest.h>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_write.h"

namespace dh {
namespace {

TEST(JsonWrite, EscapesHtmlCharactersAndControls) {
  JsonWriter w(false);
  w.BeginObject();
  w.Field("s", std::string("<a href=\"x\">&\n\x01\xe2\x80\xa8"));
  w.EndObject();
  EXPECT_EQ(w.Finish(), "{\"s\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\n\\u0001\\u2028\"}\n");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
  std::string out;
  AppendJsonString(out,
                   "a\xff"
                   "b\xc3\xa9");
  EXPECT_EQ(out, "\"a\\ufffdb\xc3\xa9\"");
}

TEST(JsonWrite, PrettyLayoutAndEmptyContainers) {
  JsonWriter w(true);
  w.BeginObject();
  w.Field("a", int64_t{1});
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("nested");
  w.BeginObject();
  w.Field("b", true);
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(w.Finish(),
            "{\n  \"a\": 1,\n  \"empty\": {},\n  \"nested\": {\n    \"b\": true\n  }\n}\n");
}

TEST(JsonWrite, ShortestRoundTripNumbers) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"},
               {100, "100"},
               {99.5, "99.5"},
               {0.1, "0.1"},
               {1.0 / 3, "0.3333333333333333"},
               {1e21, "1e+21"},
               {1e-7, "1e-7"},
               {-2.25, "-2.25"},
               {123456789012, "123456789012"}};
  for (const auto& c : cases) EXPECT_EQ(FormatJsonNumber(c.v), c.want) << c.v;
}

TEST(JsonWrite, Rfc3339Times) {
  using namespace std::chrono;
  auto t = sys_days{year{2026} / 1 / 31} + hours{9} + minutes{5} + nanoseconds{120000000};
  EXPECT_EQ(FormatRFC3339WholeSeconds(time_point_cast<system_clock::duration>(t)),
            "2026-01-31T09:05:00Z");
  EXPECT_EQ(FormatRFC3339Nano(time_point_cast<system_clock::duration>(t)),
            "2026-01-31T09:05:00.12Z");
  auto whole = sys_days{year{2026} / 1 / 31};
  EXPECT_EQ(FormatRFC3339Nano(time_point_cast<system_clock::duration>(whole)),
            "2026-01-31T00:00:00Z");
}

struct Rec {
  std::string name;
  int64_t n = 0;
};

Result<Rec> decodeRec(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return Fail(v.error());
  Rec r;
  auto d = DecodeObject(*v, "Rec", {"name", "n"}, [&](size_t f, const JsonValue& val) {
    return f == 0 ? ReadString(val, "name", r.name) : ReadInt64(val, "n", r.n);
  });
  if (!d) return Fail(d.error());
  return r;
}

TEST(JsonRead, KeyMatchingAndDuplicates) {
  struct Case {
    const char* doc;
    const char* name;
    int64_t n;
  } cases[] = {
      {R"({"name":"a","NAME":"b"})", "b", 0},  // later key wins across case variants
      {R"({"NAME":"b","name":"a"})", "a", 0},
      {R"({"Name":"x","n":5,"extra":[1,{"y":2}]})", "x", 5},  // unknown keys skipped
      {R"({"name":null,"n":null})", "", 0},                   // null leaves fields empty
      {R"({"name":"a","n":4,"name":null,"n":null})", "", 0},  // a later null empties them
      {R"( {"n":-9223372036854775808} )", "", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeRec(c.doc);
    EXPECT_TRUE(r) << c.doc << ": " << r.error().Message();
    if (!r) continue;
    EXPECT_EQ(r->name, c.name) << c.doc;
    EXPECT_EQ(r->n, c.n) << c.doc;
  }
}

TEST(JsonRead, RejectsBadIntegersTypesAndTrailingText) {
  const char* bad[] = {
      R"({"n":1.0})",  R"({"n":1e2})",
      R"({"n":"5"})",  R"({"n":9223372036854775808})",
      R"({"name":5})", R"({"n":true})",
      R"({} x)",       R"({}{})",
      R"([])",         "",
  };
  for (const char* doc : bad) EXPECT_FALSE(decodeRec(doc)) << doc;
}

// A record with booleans, numbers and a member written only beside another.
struct Flags {
  bool On = false;
  double Ratio = 0;
  int64_t Count = 0;
  bool Exact = false;
};
const JsonFields<Flags, 4> kFlagFields = {{
    {"on", &Flags::On, true},
    {"ratio", &Flags::Ratio},
    {"count", &Flags::Count, false, [](const Flags& f) { return f.Count < 0; }},
    {"exact", &Flags::Exact, false, [](const Flags& f) { return f.Count < 0 || !f.Exact; }},
}};

TEST(JsonRecord, BooleansNumbersAndOmissionRules) {
  struct Case {
    Flags in;
    const char* json;
  };
  const Case cases[] = {
      {{}, R"({"ratio":0,"count":0})"},
      {{true, 0.25, 3, true}, R"({"on":true,"ratio":0.25,"count":3,"exact":true})"},
      {{true, -1e300, -1, true}, R"({"on":true,"ratio":-1e+300})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    JsonWriter w(false);
    WriteJsonRecord(w, c.in, kFlagFields);
    EXPECT_EQ(w.str(), c.json);
    auto back = ReadJsonRecord(*ParseJson(c.json), "Flags", kFlagFields);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->On, c.in.On);
    EXPECT_EQ(back->Ratio, c.in.Ratio);
  }
  // A number may be written as an integer; a boolean must be one.
  auto integral = ReadJsonRecord(*ParseJson(R"({"ratio":2,"on":null})"), "Flags", kFlagFields);
  ASSERT_TRUE(integral);
  EXPECT_EQ(integral->Ratio, 2);
  EXPECT_FALSE(ReadJsonRecord(*ParseJson(R"({"on":1})"), "Flags", kFlagFields));
  EXPECT_FALSE(ReadJsonRecord(*ParseJson(R"({"ratio":"2"})"), "Flags", kFlagFields));
}

TEST(JsonRead, ReadsTheWholeTextByItsLength) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantError;  // empty: parses
  } cases[] = {
      {"NUL and garbage after the value", std::string("{}\0garbage", 10),
       "parse error at line 1, column 3: unexpected NUL byte"},
      {"NUL alone after the value", std::string("1\0", 2),
       "parse error at line 1, column 2: unexpected NUL byte"},
      {"NUL inside a string on the second line", std::string("\n\"a\0\"", 5),
       "parse error at line 2, column 3: unexpected NUL byte"},
      {"byte-order mark", "\xEF\xBB\xBF{}",
       "parse error at line 1, column 1: unexpected byte-order mark"},
      {"byte-order mark after white space", " \xEF\xBB\xBF{}", "parse error at line 1, column "},
      {"escaped NUL is an ordinary character", R"({"name":"a\u0000b"})", ""},
      {"JSON white space around the value", " \t\r\n{}\n\r\t ", ""},
      {"other white space is not JSON white space", "{}\xC2\xA0", "parse error at line 1, column "},
      {"vertical tab is not JSON white space", "{}\v", "parse error at line 1, column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseJson(c.text);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().substr(0, c.wantError.size()), c.wantError)
        << r.error().Message();
  }
  auto r = decodeRec(R"({"name":"a\u0000b"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, std::string("a\0b", 3));
}

TEST(JsonRead, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // A hostile document of nothing but openers must fail cleanly, not crash.
  for (char open : {'[', '{'}) {
    std::string doc = open == '[' ? std::string(1000000, '[') : [] {
      std::string d;
      for (int i = 0; i < 300000; ++i) d += "{\"a\":";
      return d;
    }();
    auto r = ParseJson(doc);
    ASSERT_FALSE(r) << open;
    EXPECT_EQ(r.error().Message(), "exceeded max depth") << open;
  }
  // Ordinary nesting still parses.
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(ParseJson(ok));
}

}  // namespace
}  // namespace dh
