#include "net/url_resolution.h"

#include <gtest/gtest.h>

#include <string>

namespace dh {
namespace {

TEST(ResolveURLReference, ReferenceResolutionExamples) {
  // RFC 3986's normal and abnormal examples of reference resolution against
  // its one base, all but the empty reference, which the launcher refuses
  // (see Failures).
  const char* base = "http://a/b/c/d;p?q";
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      {"  g  ", "http://a/b/c/g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = ResolveURLReference(base, c.ref);
    EXPECT_TRUE(r.has_value()) << c.ref << ": " << r.error().Message();
    if (!r.has_value()) continue;
    EXPECT_EQ(*r, c.want) << c.ref;
  }
}

TEST(ResolveURLReference, ManifestRelativeCases) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://cdn.test/releases/manifest.json", "game.pck", "https://cdn.test/releases/game.pck"},
      {"https://cdn.test:8443/releases/manifest.json", "sub/e.zip",
       "https://cdn.test:8443/releases/sub/e.zip"},
      {"https://cdn.test/releases/manifest.json", "/top.pck", "https://cdn.test/top.pck"},
      {"https://cdn.test/releases/manifest.json", "//mirror.test/x.pck",
       "https://mirror.test/x.pck"},
      {"https://cdn.test/releases/manifest.json", "http://other.test/y.pck",
       "http://other.test/y.pck"},
      {"https://cdn.test/releases/manifest.json", "HTTP://other.test/y.pck",
       "http://other.test/y.pck"},
      {"http://127.0.0.1:8080/manifest.json?token=1", "game.pck", "http://127.0.0.1:8080/game.pck"},
      {"http://[::1]:9/r/m.json", "../g.pck", "http://[::1]:9/g.pck"},
      {"http://h", "game.pck", "http://h/game.pck"},
      {"http://h/r/m.json", "//g/a/../b?x#y", "http://g/b?x#y"},
      {"http://h/r/m.json", "a%20b.pck", "http://h/r/a%20b.pck"},
      {"", "game.pck", "game.pck"},
      {"   ", "dir/../game.pck", "dir/../game.pck"},
      {"not a url", "https://abs.test/x", "https://abs.test/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    auto r = ResolveURLReference(c.base, c.ref);
    EXPECT_TRUE(r.has_value()) << c.base << " + " << c.ref << ": " << r.error().Message();
    if (!r.has_value()) continue;
    EXPECT_EQ(*r, c.want) << c.base << " + " << c.ref;
  }
}

TEST(ResolveURLReference, KeepsEscapesAndPathsAsWritten) {
  // Resolution does not normalise: a resolver that does (boost::urls::resolve
  // in 1.81, for one) gives another URL for each of these.
  struct Case {
    const char* name;
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"escapes in the reference, a dot segment escaped", "http://a/b/c/d;p?q",
       "a%2fb/%2e%2E/%7e%7E", "http://a/b/c/a%2fb/%2e%2E/%7e%7E"},
      {"escaped dots are no dot segment", "http://a/b/c/d;p?q", "%2e%2e/g",
       "http://a/b/c/%2e%2e/g"},
      {"escapes in the base path", "http://h/%7Er/m", "g", "http://h/%7Er/g"},
      {"a query keeps the base path whole", "http://h/a/../b/./c", "?q", "http://h/a/../b/./c?q"},
      {"a fragment keeps the base path whole", "http://h/a/../b/./c", "#f",
       "http://h/a/../b/./c#f"},
      {"the base's fragment is dropped", "http://h/a#frag", "?z", "http://h/a?z"},
      {"the reference's fragment replaces the base's", "http://h/a#frag", "#n", "http://h/a#n"},
      {"no climbing above the root", "http://a/b/c/d;p?q", "/..", "http://a/"},
      {"no climbing above the root, slash kept", "http://a/b/c/d;p?q", "../../../", "http://a/"},
      {"no climbing above the root of another authority", "http://h/r/m", "//g/..", "http://g/"},
      {"the base's scheme folded", "HTTP://a/b/c", "g", "http://a/b/g"},
      {"a path starting with two slashes under no authority stays a path", "foo:/a/b", "..//g",
       "foo:/.//g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ResolveURLReference(c.base, c.ref);
    EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    if (!r.has_value()) continue;
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(ResolveURLReference, Failures) {
  struct Case {
    const char* base;
    const char* ref;
    std::string want;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"http://a/", "", "empty URL reference"},
      {"http://a/", " \t\n", "empty URL reference"},
      {"http://a/", "a b", ""},
      {"http://a/", "http://[::1", ""},
      {"not a url", "g", "parse base URL: "},
      {"/relative/base", "g", "parse base URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    auto r = ResolveURLReference(c.base, c.ref);
    EXPECT_FALSE(r.has_value()) << c.base << " + " << c.ref << " gave " << *r;
    if (r.has_value()) continue;
    const std::string& got = r.error().Message();
    if (c.want.empty()) {
      // A bare parse failure: some text, and no prefix of ours.
      EXPECT_FALSE(got.empty()) << c.ref;
      EXPECT_EQ(got.find("parse base URL"), std::string::npos) << c.ref << ": " << got;
    } else if (c.want.back() == ' ') {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.base << ": " << got;
      EXPECT_GT(got.size(), c.want.size()) << c.base;
    } else {
      EXPECT_EQ(got, c.want) << c.ref;
    }
  }
}

}  // namespace
}  // namespace dh
