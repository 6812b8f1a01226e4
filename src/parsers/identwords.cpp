/*
 * Cuts identifiers into lower-case words and recognises test paths by folder and file name.
 * tokenizeIdent walks the text one code point at a time with one rune of lookahead, testing for a
 * separator first and asking for the letter class only when there is none. isTestSourcePath works
 * on a lower-cased copy of the path and needs no letter classes.
 */
#include "parsers/identwords.h"

#include <re2/re2.h>

#include "base/text.h"

namespace zv::parsers {
namespace {

enum class RuneClass { Other, Upper, Lower, Digit };

// Unicode general categories Lu, Ll and Nd; ASCII is decided directly, the
// rest through RE2's Unicode tables.
RuneClass classify(char32_t r) {
  if (r < 0x80) {
    if (r >= 'A' && r <= 'Z') return RuneClass::Upper;
    if (r >= 'a' && r <= 'z') return RuneClass::Lower;
    if (r >= '0' && r <= '9') return RuneClass::Digit;
    return RuneClass::Other;
  }
  // Built once, on the first rune outside ASCII, and shared by later calls.
  static const RE2 re(R"((\p{Lu})|(\p{Ll})|(\p{Nd}))");
  std::string one;
  appendRune(one, r);
  re2::StringPiece up, low, dig;
  // The alternatives exclude each other, so on a match one group holds the rune and the other two
  // stay empty.
  if (!RE2::FullMatch(one, re, &up, &low, &dig)) return RuneClass::Other;
  if (!up.empty()) return RuneClass::Upper;
  if (!low.empty()) return RuneClass::Lower;
  return RuneClass::Digit;
}

bool isSeparator(char32_t r) {
  switch (r) {
    case ' ':
    case '#':
    case '-':
    case '.':
    case '/':
    case ':':
    case '_':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> tokenizeIdent(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    // Leading, doubled and trailing separators reach here with no word pending and add nothing:
    // __init__ gives just init.
    if (current.empty()) return;
    words.push_back(toLower(current));
    current.clear();
  };
  RuneClass prev = RuneClass::Other;
  size_t i = 0;
  DecodedRune cur = text.empty() ? DecodedRune{0, 0} : decodeRune(text, 0);
  while (i < text.size()) {
    size_t next = i + cur.size;
    DecodedRune ahead = next < text.size() ? decodeRune(text, next) : DecodedRune{0, 0};
    char32_t r = cur.rune;
    if (isSeparator(r)) {
      flush();
      prev = RuneClass::Other;
    } else {
      RuneClass cls = classify(r);
      if (!current.empty() && cls == RuneClass::Upper) {
        bool nextLower = ahead.size != 0 && classify(ahead.rune) == RuneClass::Lower;
        // In XMLFile, M and L follow a capital but have no lower-case letter after them, so the
        // run goes on; F has i after it, so XML is flushed and F opens the next word.
        if (prev == RuneClass::Lower || prev == RuneClass::Digit ||
            (prev == RuneClass::Upper && nextLower)) {
          flush();
        }
      }
      appendRune(current, r);
      prev = cls;
    }
    i = next;
    cur = ahead;
  }
  flush();
  return words;
}

bool isTestSourcePath(std::string_view path) {
  std::string p = toLower(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string_view name = p;
  size_t slash = p.rfind('/');
  if (slash != std::string::npos) {
    // The last segment is the file name and is not compared with the folder names, so src/test is
    // no test path.
    std::string_view folders = std::string_view(p).substr(0, slash);
    name = std::string_view(p).substr(slash + 1);
    size_t pos = 0;
    while (true) {
      size_t end = folders.find('/', pos);
      std::string_view seg = folders.substr(pos, end == std::string_view::npos ? end : end - pos);
      if (seg == "spec" || seg == "test" || seg == "tests" || seg == "testdata" ||
          seg == "__tests__") {
        return true;
      }
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
  }
  return hasSuffix(name, "_test.go") || hasSuffix(name, "_test.py") ||
         (hasPrefix(name, "test_") && hasSuffix(name, ".py")) || hasSuffix(name, "_spec.rb") ||
         name.find(".test.") != std::string_view::npos ||
         name.find(".spec.") != std::string_view::npos;
}

}  // namespace zv::parsers
