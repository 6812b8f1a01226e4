#include "base/text.h"

#include "base/idtext.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstring>

namespace zv {
namespace {

// The C library's Unicode tables, without touching the global locale.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr))
      l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

bool isCont(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// IBM code page 850, bytes 0x80..0xFF.
constexpr char16_t kCP850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  //
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  //
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  //
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,  //
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  //
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  //
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,  //
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,  //
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,  //
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  //
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,  //
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,  //
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,  //
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,  //
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,  //
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,  //
};

// Format characters (general category Cf), which are not printable.
bool isFormatRune(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kCf[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& rg : kCf)
    if (r >= rg.lo && r <= rg.hi) return true;
  return false;
}

}  // namespace

DecodedRune decodeRune(std::string_view s, size_t i) {
  if (i >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t left = s.size() - i;
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  auto bad = DecodedRune{kRuneError, 1};
  if (c < 0xC2 || c > 0xF4) return bad;
  if (c < 0xE0) {
    if (left < 2 || !isCont(p[1])) return bad;
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c < 0xF0) {
    if (left < 3) return bad;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
    if (p[1] < lo || p[1] > hi || !isCont(p[2])) return bad;
    return {static_cast<char32_t>(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (left < 4) return bad;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (p[1] < lo || p[1] > hi || !isCont(p[2]) || !isCont(p[3])) return bad;
  return {static_cast<char32_t>(((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                (p[3] & 0x3F)),
          4};
}

void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool utf8Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size()) {  // ASCII runs eight bytes at a time
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = decodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = decodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      appendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n)
    i += decodeRune(s, i).size;
  return n;
}

std::string_view utf8CutBytes(std::string_view s, size_t n) {
  if (n >= s.size()) return s;
  size_t i = 0;
  while (i < s.size()) {
    size_t sz = decodeRune(s, i).size;
    if (i + sz > n) break;
    i += sz;
  }
  return s.substr(0, i);
}

std::string_view utf8CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k)
    i += decodeRune(s, i).size;
  return s.substr(0, i);
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  // An ASCII byte is a rune of its own wherever it stands, so a text that
  // begins and ends with one that is no blank is its own trim.
  // ASCII blanks at either end go first (a body's closing line feed), so
  // only a text that begins or ends with another rune is decoded whole.
  auto asciiBlank = [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && isSpaceRune(static_cast<unsigned char>(c));
  };
  while (!s.empty() && asciiBlank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && asciiBlank(s.back()))
    s.remove_suffix(1);
  if (s.empty()) return s;
  if (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80)
    return s;
  size_t b = std::string_view::npos, e = 0;
  for (size_t i = 0; i < s.size();) {
    auto d = decodeRune(s, i);
    bool space = !(d.rune == kRuneError && d.size == 1) && isSpaceRune(d.rune);
    if (!space) {
      if (b == std::string_view::npos) b = i;
      e = i + d.size;
    }
    i += d.size;
  }
  if (b == std::string_view::npos) return s.substr(0, 0);
  return s.substr(b, e - b);
}

char32_t runeToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t l = utf8Locale();
  if (l == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), l));
}

bool isLetterRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  locale_t l = utf8Locale();
  return l != static_cast<locale_t>(nullptr) && iswalpha_l(static_cast<wint_t>(r), l) != 0;
}

bool isDigitRune(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  // The decimal digit blocks (Unicode category Nd) are runs of ten from a
  // zero; the C library files the non-ASCII ones under letters.
  static constexpr char32_t kZeros[] = {
      0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,
      0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,
      0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,
      0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0,
      0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950,
      0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};
  for (char32_t z : kZeros)
    if (r >= z && r < z + 10) return true;
  return r >= 0x1D7CE && r <= 0x1D7FF;  // mathematical digits
}

bool isUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  locale_t l = utf8Locale();
  return l != static_cast<locale_t>(nullptr) && iswupper_l(static_cast<wint_t>(r), l) != 0;
}

bool isLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  locale_t l = utf8Locale();
  return l != static_cast<locale_t>(nullptr) && iswlower_l(static_cast<wint_t>(r), l) != 0;
}

char32_t runeToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t l = utf8Locale();
  if (l == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), l));
}

namespace {
template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = decodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      out.push_back(s[i]);  // invalid bytes are kept as they are
    } else {
      appendRune(out, f(d.rune));
    }
    i += d.size;
  }
  return out;
}
}  // namespace

std::string toLower(std::string_view s) {
  return mapRunes(s, runeToLower);
}
std::string_view toLowerInto(std::string_view s, std::string& buf) {
  buf.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      buf = toLower(s);
      return buf;
    }
    buf[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return buf;
}
std::string toUpper(std::string_view s) {
  return mapRunes(s, runeToUpper);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view lastPathElement(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] != '/' && path[i - 1] != '\\')
    --i;
  return path.substr(i);
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto x = decodeRune(a, i);
    auto y = decodeRune(b, j);
    bool xBad = x.rune == kRuneError && x.size == 1;
    bool yBad = y.rune == kRuneError && y.size == 1;
    if (xBad || yBad) {
      if (!(xBad && yBad && a[i] == b[j])) return false;
    } else if (x.rune != y.rune && runeToLower(x.rune) != runeToLower(y.rune) &&
               runeToUpper(x.rune) != runeToUpper(y.rune)) {
      return false;
    }
    i += x.size;
    j += y.size;
  }
  return i == a.size() && j == b.size();
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;                                      // C1 controls
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;  // not characters
  if (isSpaceRune(r)) return false;                                // separators other than ' '
  if (isFormatRune(r)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;                              // private use
  if (r >= 0xF0000) return false;                                            // private use planes
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  locale_t l = utf8Locale();
  if (l == static_cast<locale_t>(nullptr)) return true;
  return iswprint_l(static_cast<wint_t>(r), l) != 0;
}

std::string formatBase36(int64_t v) {
  const bool neg = v < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char buf[16];
  size_t n = sizeof buf;
  do {
    buf[--n] = "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36];
    u /= 36;
  } while (u != 0);
  std::string out = neg ? "-" : "";
  out.append(buf + n, sizeof buf - n);
  return out;
}

std::string quoteQ(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto d = decodeRune(s, i);
    char32_t r = d.rune;
    if (r == kRuneError && d.size == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
      i += 1;
      continue;
    }
    i += d.size;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrintRune(r)) {
      appendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out.push_back(hex[(r >> 4) & 0xF]);
      out.push_back(hex[r & 0xF]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4)
        out.push_back(hex[(r >> sh) & 0xF]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4)
        out.push_back(hex[(r >> sh) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

void splitViewsInto(std::string_view s, char sep, std::vector<std::string_view>& out) {
  for (size_t i = 0;;) {
    const size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = decodeRune(s, i);
    if (isSpaceRune(d.rune)) {
      i += d.size;
      continue;
    }
    size_t start = i;
    while (i < s.size()) {
      DecodedRune e = decodeRune(s, i);
      if (isSpaceRune(e.rune)) break;
      i += e.size;
    }
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string compactText(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size());
  bool inWord = false;
  for (size_t i = 0; i < s.size();) {
    auto d = decodeRune(s, i);
    bool space = !(d.rune == kRuneError && d.size == 1) && isSpaceRune(d.rune);
    if (space) {
      inWord = false;
    } else {
      if (!inWord && !out.empty()) out.push_back(' ');
      inWord = true;
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  if (out.size() <= n) return out;
  out.resize(n);
  out += "\xE2\x80\xA6";  // …
  return out;
}

std::string firstLine(std::string_view s) {
  constexpr size_t kMaxRunes = 160;
  size_t nl = s.find('\n');
  std::string_view line = trimSpace(s.substr(0, nl));
  std::string_view cut = utf8CutRunes(line, kMaxRunes);
  if (cut.size() == line.size()) return std::string(line);
  std::string out(cut);
  out += "\xE2\x80\xA6";  // …
  return out;
}

std::string decodeConsoleOutput(std::string_view bytes) {
  if (utf8Valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      appendRune(out, kCP850[b - 0x80]);
    }
  }
  return out;
}

std::string percentUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zv
