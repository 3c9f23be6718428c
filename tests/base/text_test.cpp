#include "base/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

namespace dh {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"ASCII", " \t\n\v\f\rx y\r\n", "x y"},
      {"next line and no-break space", "\u0085\u00a0x\u00a0\u0085", "x"},
      {"ogham, en quad to hair space", "\u1680\u2000\u200ax\u2009", "x"},
      {"line and paragraph separators", "\u2028x\u2029", "x"},
      {"narrow, mathematical, ideographic", "\u202f\u205fx\u3000", "x"},
      {"zero-width space is not white space", "\u200bx\u200b", "\u200bx\u200b"},
      {"byte-order mark is not white space", "\ufeffx", "\ufeffx"},
      {"Mongolian vowel separator is not white space", "\u180ex", "\u180ex"},
      {"other controls stay", "\x1cx\x1f\x01", "\x1cx\x1f\x01"},
      {"all white space", " \u3000\u00a0", ""},
      {"malformed bytes end the trimming", " \xa0x\xc2 ", "\xa0x\xc2"},
      {"a lone lead byte of a space is kept", "x\xe3\x80", "x\xe3\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(ToLower, ConvertsTheWholeText) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"ASCII", "ABC-xyz_09", "abc-xyz_09"},
      {"Kelvin sign", "\u212a", "k"},
      {"Latin, Greek, Cyrillic", "\u00c9\u0391\u0416", "\u00e9\u03b1\u0436"},
      {"dotted capital I", "\u0130", "i"},
      {"fullwidth", "\uff21", "\uff41"},
      {"beyond the first plane", "\U00010400", "\U00010428"},
      {"no case", "\u4e2d1\U0001F600", "\u4e2d1\U0001F600"},
      {"malformed bytes kept",
       "A\xff"
       "B\xc3",
       "a\xff"
       "b\xc3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToLower(c.in), c.want);
  }
  EXPECT_EQ(ToLowerASCII("AB\u212a\u00c9"), "ab\u212a\u00c9");
  EXPECT_EQ(ToUpperASCII("downloading_launcher\u00e9"), "DOWNLOADING_LAUNCHER\u00e9");
}

TEST(EqualFold, ComparesWithoutRegardToLetterCase) {
  struct Case {
    const char* name;
    std::string a, b;
    bool want;
  } cases[] = {
      {"same", "pck_url", "pck_url", true},
      {"ASCII case", "PCK_Url", "pck_url", true},
      {"Kelvin sign", "\u212a", "k", true},
      {"Kelvin sign and capital K", "\u212a", "K", true},
      {"long s", "\u017f", "S", true},
      {"Greek final sigma", "\u03c2", "\u03a3", true},
      {"different lengths in bytes", "\u00e9t\u00e9", "\u00c9T\u00c9", true},
      {"different letters", "a", "b", false},
      {"prefix only", "version", "versions", false},
      {"empty", "", "", true},
      {"malformed bytes must be equal", "a\xff", "A\xff", true},
      {"malformed bytes differ", "a\xff", "a\xfe", false},
      {"malformed against valid", "\xc3", "\u00c3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
  EXPECT_TRUE(EqualFoldASCII("Location", "LOCATION"));
  EXPECT_FALSE(EqualFoldASCII("k", "\u212a"));
  EXPECT_TRUE(HasPrefixFoldASCII("HTTPS://x", "https://"));
  EXPECT_FALSE(HasPrefixFoldASCII("http", "https://"));
}

TEST(CaseFold, FoldsFullyAsCaseInsensitiveVolumesCompare) {
  const std::pair<std::string, std::string> cases[] = {
      {"Install_State.JSON", "install_state.json"},
      {"Stra\u00dfe", "strasse"},          // sharp s: two letters
      {"\u1e9e", "ss"},                    // capital sharp s
      {"con\ufb01g", "config"},            // "fi" ligature
      {"in\ufb06all", "install"},          // "st" ligature
      {"\u212a\u017f", "ks"},              // Kelvin sign, long s
      {"\u0130", "i\u0307"},               // capital I with a dot
      {"\u03a3\u03c2", "\u03c3\u03c3"},    // sigma, final sigma
      {"a\xff\xc3\x42", "a\xff\xc3\x62"},  // malformed bytes kept, "B" folded
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CaseFold(in), want);
  }
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"no escapes", "/api/status", "/api/status"},
      {"either letter case", "/a%2Fb%2fc", "/a/b/c"},
      {"a NUL byte", "%00", std::string(1, '\0')},
      {"a high byte", "%C3%a9", "\u00e9"},
      {"a plus stays", "a+b", "a+b"},
      {"a decoded percent is not decoded again", "%2541", "%41"},
      {"one digit at the end", "/x%4", std::nullopt},
      {"a lone percent at the end", "/x%", std::nullopt},
      {"not a hexadecimal digit", "/x%4g", std::nullopt},
      {"a sign is not a digit", "%+1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PercentDecode(c.in), c.want);
  }
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = std::isxdigit(static_cast<unsigned char>(b)) != 0;
    EXPECT_EQ(HexDigitValue(c) >= 0, digit) << b;
    if (digit) {
      EXPECT_EQ(HexDigitValue(c), std::stoi(std::string(1, c), nullptr, 16)) << b;
    }
  }
}

TEST(EscapeControls, EscapesOnlyWhatCanDriveATerminal) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"ordinary text unchanged", "1.2.0 \"beta\" C:\\x \u00e9\u200b\U0001F600",
       "1.2.0 \"beta\" C:\\x \u00e9\u200b\U0001F600"},
      {"escape sequence", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\a\\x1b[2J"},
      {"line breaks and tabs", "a\r\nb\tc", "a\\r\\nb\\tc"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 control sequence introducer", "\u009b31m", "\\u009b31m"},
      {"malformed bytes", "\x9b\xff", "\\x9b\\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeControls(c.in), c.want);
  }
}

// Over every code point: what the escapers let through raw is exactly what
// they promise, and an escaped code point leaves only printable ASCII.
TEST(Escaping, EveryCodePoint) {
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    AppendUTF8(s, cp);
    std::string quoted;
    AppendQuotedBody(quoted, s);
    const bool rawInQuote = quoted == s;
    const bool rawOnTerminal = EscapeControls(s) == s;
    if (rawInQuote != (IsPrintable(cp) && cp != '"' && cp != '\\') ||
        rawOnTerminal != !IsControl(cp)) {
      ADD_FAILURE() << "U+" << std::hex << cp;
      break;
    }
    for (const std::string& escaped : {quoted, EscapeControls(s)}) {
      if (escaped == s) continue;
      for (char c : escaped) {
        if (c < 0x20 || c > 0x7e) {
          ADD_FAILURE() << "U+" << std::hex << cp << " escapes to " << escaped;
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace dh
