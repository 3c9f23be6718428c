#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dh {

// Decodes the UTF-8 sequence at s[i] into cp and returns its length in bytes,
// or 0 when the bytes there are not a valid, shortest-form sequence (stray
// continuation bytes, overlong forms, surrogates, values past U+10FFFF).
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp);

// Appends the UTF-8 form of a code point (U+0000 to U+10FFFF, no surrogates).
void AppendUTF8(std::string& out, uint32_t cp);

// Unicode character properties, from the Unicode character database.
//
// True for the code points with the White_Space property: the ASCII controls
// tab to carriage return, U+0085 and the space, line and paragraph separators.
bool IsUnicodeSpace(uint32_t cp);
// True for letters, marks, numbers, punctuation, symbols and U+0020. False
// for controls, format characters, other spaces, private-use, surrogate and
// unassigned code points.
bool IsPrintable(uint32_t cp);
// True for the control characters U+0000-U+001F, U+007F and U+0080-U+009F.
bool IsControl(uint32_t cp);
// True for the code points with the Default_Ignorable_Code_Point property
// (soft hyphen, zero-width spaces and joiners, direction marks, the byte
// order mark, ...), which some file systems leave out when comparing names.
bool IsDefaultIgnorable(uint32_t cp);

// Trims Unicode white space at both ends. Malformed UTF-8 is never trimmed:
// it ends the trimming on its side.
std::string TrimSpace(std::string_view s);

// Unicode lower-casing of the whole text, one code point at a time (simple
// case mapping, so the Kelvin sign becomes "k"). Malformed bytes are kept as
// they are.
std::string ToLower(std::string_view s);
// Case changes of the ASCII letters only, for protocol texts such as URL
// schemes, header names and stage names; every other byte is kept.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// Equality without regard to letter case: code points are compared after
// mapping each to upper case of its lower case, so "K" (U+212A) equals "k"
// and "ſ" (U+017F) equals "s". Malformed bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b);
// Full Unicode case folding, as case-insensitive file systems compare names:
// every code point is replaced by its case folding, which may be several
// ("ß" becomes "ss", the ligature "ﬁ" becomes "fi", "K" (U+212A) becomes
// "k"). Malformed bytes are kept as they are.
std::string CaseFold(std::string_view s);
// ASCII-only equality without regard to letter case, and its prefix form.
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);

// The letter of the two-character backslash escape shared by our quoted
// texts and JSON strings ("\"", "\\", \b, \f, \n, \r, \t), or 0.
char ShortEscapeLetter(uint32_t cp);
// Lower-case hexadecimal digits.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// Appends s with backslash escapes, for quoted texts (see Quote in
// base/error.h): double quotes, backslashes and every code point that is not
// printable are escaped (\a \b \f \n \r \t \v, else \xNN below U+0080,
// \uNNNN, \UNNNNNNNN), and so is every malformed byte (\xNN). Everything
// else is copied as it is.
void AppendQuotedBody(std::string& out, std::string_view s);

// s with its control characters and malformed bytes escaped as above, and
// every other byte unchanged: for texts that come from the network on their
// way to a terminal, so they cannot carry terminal control sequences.
std::string EscapeControls(std::string_view s);

// s with every code point that is not printable (controls, format characters
// such as the bidirectional overrides and zero-width spaces, spaces other
// than U+0020, unassigned ones) and every malformed byte escaped as above,
// and the rest unchanged: for texts that must read on one line as they are
// (a log), however they were made to look.
std::string EscapeUnprintable(std::string_view s);

// Lower-case hexadecimal of raw bytes.
std::string HexEncode(const unsigned char* data, size_t len);
std::string HexEncode(std::string_view bytes);
// The value of one hexadecimal digit (either letter case), or -1.
int HexDigitValue(char c);

// Decodes the %XX escapes of a URL part (a path); every other byte, '+'
// included, stays as it is. Nothing when a '%' is not followed by two
// hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view in);

}  // namespace dh
