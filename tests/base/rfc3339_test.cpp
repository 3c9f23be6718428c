#include "base/rfc3339.h"

#include <gtest/gtest.h>

#include <string>

namespace dh {
namespace {

TEST(RFC3339, ReadsInstants) {
  struct Case {
    const char* text;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2026-04-01T12:00:00Z", 1775044800, 0},
      {"2026-04-01t12:00:00z", 1775044800, 0},
      {"2026-04-01T14:30:00+02:30", 1775044800, 0},
      {"2026-04-01T09:00:00-03:00", 1775044800, 0},
      {"2026-04-01T12:00:00.5Z", 1775044800, 500000000},
      {"2026-04-01T12:00:00.123456789Z", 1775044800, 123456789},
      {"2026-04-01T12:00:00.1234567891Z", 1775044800, 123456789},  // past nanoseconds: dropped
      {"2024-02-29T00:00:00Z", 1709164800, 0},                     // leap day
      {"2000-02-29T00:00:00Z", 951782400, 0},                      // leap year by 400
      {"1969-12-31T23:59:59Z", -1, 0},
      {"2016-12-31T23:59:60Z", 1483228800, 0},  // leap second: the next minute's first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->Seconds, c.seconds);
    EXPECT_EQ(t->Nanos, c.nanos);
  }
}

TEST(RFC3339, OrdersByTimeNotByText) {
  auto a = ParseRFC3339("2026-04-01T12:00:00+01:00");  // 11:00Z
  auto b = ParseRFC3339("2026-04-01T11:30:00Z");
  auto c = ParseRFC3339("2026-04-01T11:30:00.000000001Z");
  ASSERT_TRUE(a && b && c);
  EXPECT_LT(*a, *b);
  EXPECT_LT(*b, *c);
  EXPECT_EQ(*ParseRFC3339("2026-04-01T11:00:00Z"), *a);
}

TEST(RFC3339, RefusesOtherForms) {
  const char* bad[] = {
      "",
      "2026-04-01",
      "2026-04-01T12:00:00",        // no offset
      "2026-04-01 12:00:00Z",       // space for T
      "2026-04-01T12:00Z",          // no seconds
      "2026-4-01T12:00:00Z",        // one-digit month
      "2026-13-01T12:00:00Z",       // month 13
      "2026-00-01T12:00:00Z",       // month 0
      "2026-04-31T12:00:00Z",       // April has 30 days
      "2025-02-29T12:00:00Z",       // not a leap year
      "1900-02-29T12:00:00Z",       // not a leap year by 100
      "2026-04-01T24:00:00Z",       // hour 24
      "2026-04-01T12:60:00Z",       // minute 60
      "2026-04-01T12:00:61Z",       // second 61
      "2026-04-01T12:00:00.Z",      // empty fraction
      "2026-04-01T12:00:00+0200",   // offset without colon
      "2026-04-01T12:00:00+24:00",  // offset hour 24
      "2026-04-01T12:00:00Z ",      // trailing space
      " 2026-04-01T12:00:00Z",      // leading space
      "2026-04-01T12:00:00ZZ",
      "+2026-04-01T12:00:00Z",
      "yesterday",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().Message().find("is not an RFC 3339 date and time"), std::string::npos)
        << t.error().Message();
  }
}

}  // namespace
}  // namespace dh
