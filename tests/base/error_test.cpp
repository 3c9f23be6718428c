#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace dh {
namespace {

TEST(Error, WrappingKeepsTheCauseChain) {
  Error missing = Error::FromErrno("open /x", ENOENT);
  EXPECT_EQ(missing.message(), "open /x: No such file or directory");
  Error wrapped = Error::Wrap("pack update failed", Error::Wrap("read", missing));
  EXPECT_EQ(wrapped.message(), "pack update failed: read: open /x: No such file or directory");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotFound));
  EXPECT_TRUE(wrapped.HasErrno(ENOENT));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kCanceled));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "read: open /x: No such file or directory");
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
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace dh
