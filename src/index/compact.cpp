/*
 * Turns a source file into a short outline in which each entry starts with its original line
 * number. fileToCompactData splits the text into line views, picks a formatter by file extension,
 * and that formatter appends to one output string. The formatters read line by line with regular
 * expressions, not a parser, and keep small states for import runs, open strings, comments, rules
 * or elements. The line views point into the caller's data, which must stay alive until the
 * outline is built.
 */
#include "index/compact.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>

#include "base/files.h"
#include "base/text.h"
#include "index/query.h"
#include "index/viewread.h"
#include "parsers/parse.h"

namespace zv::index {
namespace {

struct Patterns {
  // Groups: 1 async, 2 name, 3 parameters, 4 return type. The formatters match against trimmed
  // lines, so ^ means the first character after the indent, and nested definitions match too.
  RE2 pyDef{R"re(^(async\s+)?def\s+(\w+)\s*\(([^)]*)\)\s*(?:->\s*([^:]+))?:)re"};
  RE2 pyClass{R"re(^class\s+(\w+)(?:\(([^)]*)\))?:)re"};
  RE2 pyImport{R"re(^(?:import|from)\s+(.+))re"};
  RE2 pyConst{R"re(^([A-Z_][A-Z0-9_]*)\s*=)re"};
  RE2 pyComment{R"re(^\s*#)re"};
  RE2 pyRoute{R"re(@(?:router|app)\.(get|post|put|patch|delete)\("([^"]+)")re"};
  RE2 htmlTag{R"re(^<(/?\w+)([^>]*)>)re"};
  RE2 htmlClass{R"re(class="([^"]+)")re"};
  RE2 htmlID{R"re(id="([^"]+)")re"};
  RE2 jsComment{R"re(^\s*//)re"};
  RE2 jsFunc{R"re((?:async\s+)?(?:function\s+(\w+)|const\s+(\w+)\s*=\s*(?:async\s*)?\())re"};
  RE2 jsClass{R"re(^class\s+(\w+))re"};
  RE2 jsImport{R"re(^import\s+)re"};
  RE2 jsExport{R"re(^export\s+)re"};
  RE2 cssSelector{R"re(^[.#\w*\[\]@:,\s>+~-]+\{)re"};
};

const Patterns& pat() {
  // Compiled once, on first use, and then shared read-only by all formatters; building these
  // expressions for each file would be costly.
  static const Patterns p;
  return p;
}

// Captures of the leftmost match (group 0 is the whole match); empty when
// there is no match. Groups that did not take part are null views.
template <size_t N>
bool matchRe(const RE2& re, std::string_view t, std::array<re2::StringPiece, N>& g) {
  // N counts group 0, so a pattern with two groups needs an array of three. Slots past the
  // pattern's last group come back null. The captures point into t and are valid only as long as
  // its text.
  return re.Match(re2::StringPiece(t.data(), t.size()), 0, t.size(), RE2::UNANCHORED, g.data(),
                  static_cast<int>(N));
}

bool matches(const RE2& re, std::string_view t) {
  // Asking for no captures lets RE2 answer yes or no without locating the match.
  return re.Match(re2::StringPiece(t.data(), t.size()), 0, t.size(), RE2::UNANCHORED, nullptr, 0);
}

std::string_view view(const re2::StringPiece& p) {
  // An optional group that took no part, such as async in pyDef, becomes an empty view, which
  // callers test with empty().
  return p.data() ? std::string_view(p.data(), p.size()) : std::string_view();
}

// The first k bytes and "..." when the text is longer than `over` bytes.
std::string cut(std::string_view t, size_t over, size_t k) {
  // Callers pass k as over minus 3, so the result never exceeds the limit: with 60 and 57, a text
  // of 61 bytes becomes 57 plus the dots, 60 in all.
  if (t.size() > over) return std::string(t.substr(0, k)) + "...";
  return std::string(t);
}

// Needs the raw line, since a trimmed one has lost its indent. The Python and JS formatters use it
// to tell top-level statements from body lines.
bool indented(std::string_view raw) {
  return !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
}

bool containsFold(std::string_view text, std::string_view lowerWord) {
  return containsLower(text, lowerWord);
}

std::string lineRef(size_t n) {
  return fmt::format("{}: ", n);
}

std::string joinWith(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.append(sep);
    out.append(v[i]);
  }
  return out;
}

std::string stripChars(std::string_view s, char c) {
  // Removes the whole run at each end, so three quotes on both sides of a docstring go in one
  // call. A text made only of c becomes empty.
  while (!s.empty() && s.front() == c)
    s.remove_prefix(1);
  while (!s.empty() && s.back() == c)
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// A read failure comes back as a one-line text in place of the outline, so the caller gets a
// string either way. absPath is used for reading; displayPath gives the header and the extension.
std::string fileToCompact(const std::string& absPath, std::string_view displayPath) {
  auto data = readViewFile(absPath);
  if (!data)
    return fmt::format("// compact:error cannot read {}: {}\n", displayPath, data.message());
  return fileToCompactData(*data, displayPath);
}

std::string fileToCompactData(std::string_view data, std::string_view displayPath) {
  std::string ext;
  // The last dot counts only when no slash follows it: "a.b/Makefile" has no extension and goes to
  // the generic formatter.
  size_t dot = displayPath.rfind('.');
  if (dot != std::string_view::npos &&
      displayPath.find_first_of("/\\", dot) == std::string_view::npos)
    ext = asciiLower(displayPath.substr(dot));
  if (hasPrefix(data, "\xEF\xBB\xBF")) data.remove_prefix(3);
  Lines lines;
  size_t i = 0;
  for (;;) {
    size_t nl = data.find('\n', i);
    if (nl == std::string_view::npos) {
      // The rest after the last newline is stored even when empty, so lines is never empty, which
      // compactPython needs for n - 1. "a\nb\n" gives three entries, and the header counts 3.
      lines.push_back(data.substr(i));
      break;
    }
    lines.push_back(data.substr(i, nl - i));
    i = nl + 1;
  }
  std::string out =
      fmt::format("{} ({} lines; compact view, N: = original line)\n", displayPath, lines.size());
  if (ext == ".py") {
    compactPython(lines, out);
  } else if (ext == ".js" || ext == ".ts" || ext == ".jsx" || ext == ".tsx") {
    compactJS(lines, out);
  } else if (ext == ".css" || ext == ".scss") {
    compactCSS(lines, out);
  } else if (ext == ".htm" || ext == ".html") {
    compactHTML(lines, out);
  } else {
    compactGeneric(lines, out);
  }
  return out;
}

std::string guessStringType(const Lines& lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined.push_back(' ');
    joined.append(lines[i]);
  }
  auto has = [&](std::string_view s) { return joined.find(s) != std::string::npos; };
  // The first hit wins, so the order matters: a page holding a style element is HTML, not CSS. The
  // search is case-sensitive.
  if (has("<!DOCTYPE") || has("<html")) return "HTML";
  if (has("<style") || has("body{") || has("body {")) return "CSS";
  if (has("function ") || has("const ") || has("=>")) return "JS";
  if (has("SELECT ") || has("INSERT ")) return "SQL";
  return "text";
}

std::string compactPyParams(std::string_view params) {
  std::vector<std::string> names;
  size_t i = 0;
  for (;;) {
    size_t c = params.find(',', i);
    std::string_view part =
        trimSpace(params.substr(i, c == std::string_view::npos ? std::string_view::npos : c - i));
    // Drops the receiver and all starred parameters, then cuts annotation and default. "self, a:
    // int = 1, b=2, *args" gives "a, b".
    if (!part.empty() && part != "self" && part != "cls" && part[0] != '*') {
      size_t colon = part.find(':');
      if (colon != std::string_view::npos) part = part.substr(0, colon);
      size_t eq = part.find('=');
      if (eq != std::string_view::npos) part = part.substr(0, eq);
      names.emplace_back(trimSpace(part));
    }
    if (c == std::string_view::npos) break;
    i = c + 1;
  }
  return joinWith(names, ", ");
}

void compactPython(const Lines& lines, std::string& out) {
  const Patterns& p = pat();
  std::vector<std::string> group;
  size_t groupLine = 0;
  // Writes the collected imports as one entry under the line number of the first. It runs before
  // other code is written, which keeps the outline in line order.
  auto flush = [&] {
    if (group.empty()) return;
    out += lineRef(groupLine) + "import " + joinWith(group, ", ") + "\n";
    group.clear();
  };
  const size_t n = lines.size();
  for (size_t i = 0; i < n; ++i) {
    std::string_view t = trimSpace(lines[i]);
    if (t.empty() || matches(p.pyComment, t)) continue;
    std::array<re2::StringPiece, 5> g;
    if (matchRe(p.pyImport, t, g)) {
      if (group.empty()) groupLine = i + 1;
      group.emplace_back(trimSpace(view(g[1])));
      continue;
    }
    flush();

    // Triple-quoted strings.
    std::string_view closeDelim;
    size_t openAt = std::string_view::npos;
    for (std::string_view cand : {"r\"\"\"", "\"\"\"", "r'''", "'''"}) {
      size_t at = t.find(cand);
      if (at == std::string_view::npos) continue;
      // The raw prefix belongs to the opening delimiter only, so the search for the end uses the
      // bare quotes.
      std::string_view form = cand[0] == 'r' ? cand.substr(1) : cand;
      // A string closed on the same line is no block; the line goes on to the normal tests below.
      if (t.find(form, at + cand.size()) != std::string_view::npos) continue;
      closeDelim = form;
      openAt = at;
      break;
    }
    if (openAt != std::string_view::npos) {
      size_t closing;
      size_t first = t.find(closeDelim);
      if (t.find(closeDelim, first + closeDelim.size()) != std::string_view::npos) {
        closing = i;
      } else {
        // With no closing delimiter the block runs to the last line.
        closing = n - 1;
        for (size_t k = i + 1; k < n; ++k) {
          if (lines[k].find(closeDelim) != std::string_view::npos) {
            closing = k;
            break;
          }
        }
      }
      Lines inner;
      // The type is guessed from at most five lines after the opening one; with none in between it
      // is "text".
      for (size_t k = i + 1; k < closing && inner.size() < 5; ++k)
        inner.push_back(lines[k]);
      std::string kind = inner.empty() ? "text" : guessStringType(inner);
      std::string namePart;
      std::array<re2::StringPiece, 2> cg;
      if (matchRe(p.pyConst, t, cg)) namePart = std::string(view(cg[1])) + " = ";
      out += fmt::format("{}-{}: {}\"\"\"[{}: {} lines]\"\"\"\n", i + 1, closing + 1, namePart,
                         kind, closing - i + 1);
      // Jumps to the closing line, so that the string's content is not read as code.
      i = closing;
      continue;
    }

    // Decorators: not shown; a route decorator gives a note.
    std::string route;
    // Moves i along with t, so the entry carries the line number of the definition, not of its
    // decorator. With several route decorators the last one is kept; @router.get("/items") becomes
    // "@GET /items".
    while (hasPrefix(t, "@")) {
      std::array<re2::StringPiece, 3> rg;
      if (matchRe(p.pyRoute, t, rg))
        route = "@" + toUpper(view(rg[1])) + " " + std::string(view(rg[2]));
      if (i + 1 < n) {
        ++i;
        t = trimSpace(lines[i]);
      } else {
        break;
      }
    }

    std::array<re2::StringPiece, 3> clg;
    std::array<re2::StringPiece, 5> dg;
    std::array<re2::StringPiece, 2> kg;
    if (matchRe(p.pyClass, t, clg)) {
      std::string_view bases = view(clg[2]);
      if (!bases.empty())
        out += fmt::format("{}class {}({})\n", lineRef(i + 1), view(clg[1]), bases);
      else
        out += fmt::format("{}class {}\n", lineRef(i + 1), view(clg[1]));
    } else if (matchRe(p.pyDef, t, dg)) {
      std::string params = compactPyParams(view(dg[3]));
      std::string_view ret = trimSpace(view(dg[4]));
      std::string summary;
      // Looks ahead to the first non-blank line after the signature and takes it as the summary if
      // it opens a docstring. i does not move, so a docstring of several lines is still listed as
      // its own block later.
      for (size_t k = i + 1; k < n; ++k) {
        std::string_view next = trimSpace(lines[k]);
        if (next.empty()) continue;
        if (hasPrefix(next, "\"\"\"") || hasPrefix(next, "'''"))
          summary = std::string(trimSpace(stripChars(stripChars(next, '"'), '\'')));
        break;
      }
      std::string line = lineRef(i + 1);
      line += view(dg[1]).empty() ? "fn" : "async fn";
      line += " ";
      line += view(dg[2]);
      line += "(" + params + ")";
      if (!ret.empty() && ret != "None") line += " → " + std::string(ret);
      if (!route.empty()) line += "  " + route;
      if (!summary.empty()) line += "  // " + summary;
      out += line + "\n";
    } else if (matchRe(p.pyConst, t, kg)) {
      size_t eq = t.find('=');
      std::string value = cut(trimSpace(t.substr(eq + 1)), 60, 57);
      out += fmt::format("{}var {} = {}\n", lineRef(i + 1), view(kg[1]), value);
    } else if (!t.empty() && !indented(lines[i])) {
      // Other statements are kept only at top level; indented body lines are dropped, which gives
      // most of the shortening. t can be empty here when a blank line follows a decorator.
      out += lineRef(i + 1) + cut(t, 80, 77) + "\n";
    }
  }
  // Needed when the file ends in imports, as no later line would write them.
  flush();
}

void compactJS(const Lines& lines, std::string& out) {
  const Patterns& p = pat();
  int depth = 0;
  size_t groupCount = 0, groupLine = 0;
  auto flush = [&] {
    if (groupCount == 0) return;
    out += fmt::format("{}import [{} statements]\n", lineRef(groupLine), groupCount);
    groupCount = 0;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trimSpace(lines[i]);
    if (t.empty()) continue;
    // The opening line also goes through the test below, so a comment that ends on its own line
    // takes depth from 0 to 1 and back to 0, and only that line is skipped.
    if (t.find("/*") != std::string_view::npos) ++depth;
    if (depth > 0) {
      if (t.find("*/") != std::string_view::npos) --depth;
      continue;
    }
    if (matches(p.jsComment, t)) continue;
    if (matches(p.jsImport, t) || matches(p.jsExport, t)) {
      if (groupCount == 0) groupLine = i + 1;
      ++groupCount;
      continue;
    }
    flush();
    std::array<re2::StringPiece, 2> cg;
    std::array<re2::StringPiece, 3> fg;
    if (matchRe(p.jsClass, t, cg)) {
      out += fmt::format("{}class {}\n", lineRef(i + 1), view(cg[1]));
    } else if (matchRe(p.jsFunc, t, fg)) {
      // Group 1 holds the name after function, group 2 the name after const; one match fills only
      // one of them.
      std::string_view name = view(fg[1]).empty() ? view(fg[2]) : view(fg[1]);
      bool async = t.find("async") != std::string_view::npos;
      out += fmt::format("{}{} {}()\n", lineRef(i + 1), async ? "async fn" : "fn", name);
    } else if (!indented(lines[i])) {
      out += lineRef(i + 1) + cut(t, 80, 77) + "\n";
    }
  }
  flush();
}

void compactCSS(const Lines& lines, std::string& out) {
  const Patterns& p = pat();
  bool open = false;
  size_t ruleLine = 0;
  std::vector<std::string> props;
  auto closeRule = [&] {
    out += fmt::format("{}{{ {} }}\n", lineRef(ruleLine), cut(joinWith(props, "; "), 60, 57));
    props.clear();
    open = false;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trimSpace(lines[i]);
    if (t.empty() || hasPrefix(t, "/*") || hasPrefix(t, "//")) continue;
    if (!open && matches(p.cssSelector, t)) {
      std::string_view sel = t;
      if (hasSuffix(sel, "{")) sel.remove_suffix(1);
      out += lineRef(i + 1) + std::string(trimSpace(sel)) + "\n";
      open = true;
      ruleLine = i + 1;
      size_t brace = t.find('{');
      std::string_view after = trimSpace(t.substr(brace + 1));
      if (!after.empty() && after != "}") {
        if (hasSuffix(after, "}")) after.remove_suffix(1);
        props.emplace_back(after);
      }
      continue;
    }
    if (open && t.find('}') != std::string_view::npos) {
      closeRule();
    } else if (open && t.find(':') != std::string_view::npos) {
      // Only the property name is kept, not its value.
      props.emplace_back(trimSpace(t.substr(0, t.find(':'))));
    }
  }
  // A rule still open at the end of the file is written too, so its properties are not lost.
  if (open) closeRule();
}

void compactHTML(const Lines& lines, std::string& out) {
  const Patterns& p = pat();
  size_t scriptAt = 0, styleAt = 0;  // opening line of an open element, 0 when none
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trimSpace(lines[i]);
    size_t n = i + 1;
    if (t.empty() || hasPrefix(t, "<!--")) continue;
    if (containsFold(t, "<script")) {
      out += lineRef(n) + "<script>\n";
      scriptAt = n;
      continue;
    }
    // While a script is open, lines are dropped before the style and tag tests, so markup inside
    // script strings opens no style and gives no tag entry.
    if (scriptAt) {
      if (containsFold(t, "</script>")) {
        out += fmt::format("{}</script>  [{} lines JS]\n", lineRef(n), n - scriptAt);
        scriptAt = 0;
      }
      continue;
    }
    if (containsFold(t, "<style")) {
      out += lineRef(n) + "<style>\n";
      styleAt = n;
      continue;
    }
    if (styleAt) {
      if (containsFold(t, "</style>")) {
        out += fmt::format("{}</style>  [{} lines CSS]\n", lineRef(n), n - styleAt);
        styleAt = 0;
      }
      continue;
    }
    std::array<re2::StringPiece, 3> tg;
    // Only a tag at the start of the line is read; closing tags match as well, with the slash as
    // part of the name.
    if (matchRe(p.htmlTag, t, tg)) {
      std::string_view attrs = view(tg[2]);
      std::string deco;
      std::array<re2::StringPiece, 2> cg;
      if (matchRe(p.htmlClass, attrs, cg)) {
        std::vector<std::string_view> words = splitFields(view(cg[1]));
        deco = " .";
        // Shows at most three classes, then a mark for more: a div with class "a b c d" and id "m"
        // becomes <div .a.b.c… #m>.
        for (size_t k = 0; k < words.size() && k < 3; ++k) {
          if (k) deco += ".";
          deco += words[k];
        }
        if (words.size() >= 4) deco += "…";
      }
      std::array<re2::StringPiece, 2> ig;
      if (matchRe(p.htmlID, attrs, ig)) deco += " #" + std::string(view(ig[1]));
      out += fmt::format("{}<{}{}>\n", lineRef(n), view(tg[1]), deco);
      continue;
    }
    // Reached by lines that do not start with a tag, such as running text.
    out += lineRef(n) + cut(t, 80, 77) + "\n";
  }
}

void compactGeneric(const Lines& lines, std::string& out) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trimSpace(lines[i]);
    if (t.empty()) continue;
    // Fallback for every other extension: nothing but blank lines is left out, and long lines are
    // cut to 120 bytes.
    out += lineRef(i + 1) + cut(t, 120, 117) + "\n";
  }
}

}  // namespace zv::index
