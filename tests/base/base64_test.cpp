#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace dh {
namespace {

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  // RFC 4648 section 10, plus bytes that use the top of the alphabet.
  struct Case {
    std::string raw, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeBase64(c.raw), c.text);
    auto back = DecodeBase64(c.text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.raw);
  }
}

TEST(Base64, SkipsLineBreaksAndSpaces) {
  auto r = DecodeBase64(" Zm9v\r\nYmFy\n\t");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "foobar");
}

TEST(Base64, RefusesEverythingButOneCanonicalText) {
  const char* bad[] = {
      "Zm9",           // not a whole group
      "Zg",            // padding left out
      "Zg=",           // padding cut short
      "Zm9v=",         // padding after a full group
      "Zg==Zm9v",      // padding in the middle
      "Z===",          // too much padding
      "Zm=v",          // "=" inside a group
      "Zh==",          // stray bits after the last byte
      "Zm9=",          // stray bits: "fo" is "Zm8="
      "Zm-v",          // base64url alphabet
      "Zm9v\x01",      // control character
      "Zm9v\u00e9AA",  // a non-ASCII letter (UTF-8)
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeBase64(text));
  }
}

}  // namespace
}  // namespace dh
