// Text helpers used all over the program: UTF-8 decoding and cuts, Unicode
// white space, case mapping and case folding (code points mapped by the C
// library's C.UTF-8 tables), Go-style %q quoting, the shortening of texts for
// summaries, and the decoding of console program output.
//
// Invalid UTF-8 is never an error here: a byte that does not start a valid
// encoding counts as one unit of its own (one "rune" of value U+FFFD).
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  size_t size;    // bytes consumed: 1..4 (1 for an invalid byte; 0 at the end)
};
// Decodes the code point starting at s[i] (i < s.size()); surrogates, overlong
// forms and values above U+10FFFF are invalid.
DecodedRune decodeRune(std::string_view s, size_t i);
// Appends the UTF-8 form of r (invalid code points as U+FFFD).
void appendRune(std::string& out, char32_t r);
bool utf8Valid(std::string_view s);
// Every invalid byte replaced by U+FFFD.
std::string sanitizeUTF8(std::string_view s);
// Number of code points (invalid bytes count one each).
size_t runeCount(std::string_view s);
// The longest prefix of at most n bytes that does not split a character.
std::string_view utf8CutBytes(std::string_view s, size_t n);
// The first n code points.
std::string_view utf8CutRunes(std::string_view s, size_t n);

// White space as Unicode defines it: \t \n \v \f \r, blank, U+0085, U+00A0 and
// the White_Space characters above Latin-1.
bool isSpaceRune(char32_t r);
std::string_view trimSpace(std::string_view s);
// The pieces of s between runs of white space (ASCII and Unicode), in order;
// views into s.
std::vector<std::string_view> splitFields(std::string_view s);
// Appends to `out` the pieces of s between the separators (every one, empty
// pieces too: "a//b" gives "a", "", "b"; "" gives one empty piece); views
// into s.
void splitViewsInto(std::string_view s, char sep, std::vector<std::string_view>& out);
std::string toLower(std::string_view s);
// toLower into a caller's buffer, reused between calls: ASCII is folded in
// place, any other text goes through the full mapping. The view is into buf.
std::string_view toLowerInto(std::string_view s, std::string& buf);
std::string toUpper(std::string_view s);
char32_t runeToLower(char32_t r);
// Letters, decimal digits and case by the C library's Unicode classes.
bool isLetterRune(char32_t r);
bool isDigitRune(char32_t r);
bool isUpperRune(char32_t r);
bool isLowerRune(char32_t r);
char32_t runeToUpper(char32_t r);
// ASCII-only case mapping.
std::string asciiLower(std::string_view s);
// asciiLower without an allocation for texts of up to N bytes: `view` is the
// lowered text, on the object's own buffer (or in a string when longer).
template <size_t N>
struct AsciiLowered {
  explicit AsciiLowered(std::string_view s) {
    if (s.size() > N) {
      longer = asciiLower(s);
      view = longer;
      return;
    }
    for (size_t i = 0; i < s.size(); ++i)
      buf[i] = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
    view = std::string_view(buf, s.size());
  }
  AsciiLowered(const AsciiLowered&) = delete;
  AsciiLowered& operator=(const AsciiLowered&) = delete;

  std::string_view view;

 private:
  char buf[N];
  std::string longer;
};
// The last element of a path: what follows its last '/' or '\\' (all of it
// when there is none).
std::string_view lastPathElement(std::string_view path);
// Equal under simple Unicode case folding.
bool equalFold(std::string_view a, std::string_view b);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
// Printable as Go's unicode.IsPrint: letters, marks, numbers, punctuation,
// symbols and the ASCII blank.
bool isPrintRune(char32_t r);

// A text in double quotes with Go's %q escapes: \a \b \f \n \r \t \v \\ \",
// \xNN for other control bytes and invalid bytes, \uNNNN or \UNNNNNNNN for
// other non-printable characters; printable characters are kept.
std::string quoteQ(std::string_view s);

// Words (split at white space runs) joined with single blanks; when longer than
// n bytes, the first n bytes (which may cut a character) followed by "…".
std::string compactText(std::string_view s, size_t n);

// The first line of a text (a CR LF pair counts as LF), trimmed; longer than
// 160 characters it is cut to 160 and "…" is added.
std::string firstLine(std::string_view s);

// Output of a console program: valid UTF-8 is returned unchanged, anything else
// is decoded byte by byte as IBM code page 850.
std::string decodeConsoleOutput(std::string_view bytes);

// One URL path segment: every byte except letters, digits and "-._~" as %XX
// (libcurl's escaping).
std::string escapePathSegment(std::string_view s);

// The value of a hexadecimal digit (either case), -1 for any other byte.
int hexVal(char c);
// %XX unescaping (either case); a "%" not followed by two hex digits is kept
// as it is.
std::string percentUnescape(std::string_view s);

}  // namespace zv
