#include "net/url_redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace dh {
namespace {

TEST(RedactURL, HidesTheUserinfoAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"user and password", "https://user:secret@host/m.json", "https://***@host/m.json"},
      {"a token as the user name", "https://tok3n@host:8443/a", "https://***@host:8443/a"},
      {"empty userinfo", "http://@127.0.0.1/", "http://***@127.0.0.1/"},
      {"no path", "http://u:p@127.0.0.1:80", "http://***@127.0.0.1:80"},
      {"an '@' in the password", "https://u:p@ss@host/x", "https://***@host/x"},
      {"an IPv6 literal", "http://u:p@[::1]:8080/x", "http://***@[::1]:8080/x"},
      {"the query is kept", "https://u:p@h/x?token=t&a=b#f", "https://***@h/x?token=t&a=b#f"},
      {"network-path reference", "//u:p@h/x", "//***@h/x"},
      {"without a scheme, as the client reads it", "u:p@127.0.0.1:81/m", "***@127.0.0.1:81/m"},
      {"without a scheme or path", "u:p@h", "***@h"},
      {"unknown scheme", "ftp://u:p@h/x", "ftp://***@h/x"},
      // Texts without userinfo stay exactly as they are.
      {"no userinfo", "https://host/m.json?X-Amz-Signature=abc",
       "https://host/m.json?X-Amz-Signature=abc"},
      {"an '@' in the path", "https://host/@scope/pkg@1.0", "https://host/@scope/pkg@1.0"},
      {"an '@' in the query", "https://host/x?mail=a@b", "https://host/x?mail=a@b"},
      {"an '@' in the fragment", "https://host/x#a@b", "https://host/x#a@b"},
      {"a URL in the query", "https://host/go?to=http://u:p@o/",
       "https://host/go?to=http://u:p@o/"},
      {"a path", "/home/a@b/x", "/home/a@b/x"},
      {"a relative reference", "packs/a@b.pck", "packs/a@b.pck"},
      {"empty", "", ""},
      {"malformed and without userinfo", "http://[::1/x y", "http://[::1/x y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactURL(c.in), c.want);
  }
}

}  // namespace
}  // namespace dh
