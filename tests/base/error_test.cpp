#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace dh {
namespace {

TEST(Error, WrappingKeepsTheCauseChain) {
  Error missing = Error::FromErrno("open /x", ENOENT);
  EXPECT_EQ(missing.Message(), "open /x: No such file or directory");
  Error wrapped = Error::Wrap("pack update failed", Error::Wrap("read", missing));
  EXPECT_EQ(wrapped.Message(), "pack update failed: read: open /x: No such file or directory");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotFound));
  EXPECT_TRUE(wrapped.HasErrno(ENOENT));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kCanceled));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "read: open /x: No such file or directory");
}

TEST(Quote, EscapesLikeAQuotedLiteral) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n\x01\x7f", "\"tab\\tnl\\n\\x01\\x7f\""},
      {"d\xc3\xa9j\xc3\xa0", "\"d\xc3\xa9j\xc3\xa0\""},  // valid UTF-8 kept
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},              // stray bytes shown
      {"\a\b\f\r\v", "\"\\a\\b\\f\\r\\v\""},
      {"\x1b[31m", "\"\\x1b[31m\""},
      // Non-printable characters beyond ASCII: C1 controls, spaces other than
      // U+0020, format characters, private use, unassigned code points.
      {"a\u0081b", "\"a\\u0081b\""},
      {"no\u00a0break", "\"no\\u00a0break\""},
      {"zero\u200bwidth", "\"zero\\u200bwidth\""},
      {"\u2028\u2029\u3000", "\"\\u2028\\u2029\\u3000\""},
      {"soft\u00adhyphen\u202eoverride", "\"soft\\u00adhyphen\\u202eoverride\""},
      {"\ue000\U000F0000", "\"\\ue000\\U000f0000\""},
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},  // a noncharacter
      {"\U000E0001", "\"\\U000e0001\""},
      // Printable ones stay: letters, marks, symbols, the replacement character.
      {"\u0130\u0301\u20ac\U0001F600\ufffd", "\"\u0130\u0301\u20ac\U0001F600\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace dh
