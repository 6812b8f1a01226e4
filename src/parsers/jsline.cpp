/*
 * Turns JavaScript or TypeScript text into a manifest without a syntax tree, and splices that
 * reading into a tree reading that broke at top level. parseJavaScriptFallback takes the lines in
 * order: it cleans each with the state left by the line before, tries the patterns, then updates
 * the brace depth and closes finished scopes. Only after that does jsFallbackAttachCalls run,
 * because it needs the end lines to assign calls. jsMergeAfterError runs the same reader over the
 * whole source and chooses between the two results from the error line on.
 */
#include "parsers/jsline.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <unordered_set>

#include "base/hash.h"
#include "base/text.h"
#include "parsers/comments.h"
#include "parsers/javascript.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

// Names that never make a method on a line that looks like "name(...) {".
bool isFallbackKeyword(std::string_view name) {
  static const auto* k = new std::unordered_set<std::string_view>{
      "if", "for", "while", "switch", "catch", "function", "return", "with", "do"};
  return k->count(name) > 0;
}

// The line patterns, tried in this order; capture group 1 is the name.
struct LinePatterns {
  // Has no capture group, so it is tested with a plain PartialMatch; match1 asks for group 1 and
  // would fail on it. The required white space keeps out import('x').
  RE2 import{R"(^import\s+)"};
  RE2 function{R"(^(?:export\s+)?(?:async\s+)?function\s*\*?\s*([A-Za-z_$]\w*)\s*\()"};
  RE2 klass{R"(^(?:export\s+)?class\s+([A-Za-z_$]\w*))"};
  // Must be tried before valueVar, which would also accept these lines and make them variables.
  RE2 arrow{
      R"(^(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$]\w*)(?:\s*:\s*[^=]+?)?\s*=\s*(?:async\s+)?)"
      R"((?:\([^)]*\)(?:\s*:\s*[^=>{;]+?)?|[A-Za-z_$]\w*)\s*=>)"};
  RE2 funcExpr{
      R"(^(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$]\w*)(?:\s*:\s*[^=]+?)?\s*=\s*(?:async\s+)?function)"};
  RE2 objectVar{R"(^(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$]\w*)(?:\s*:\s*[^=]+?)?\s*=\s*\{)"};
  RE2 method{
      R"(^(?:async\s+)?(?:static\s+)?\*?\s*([A-Za-z_$]\w*)\s*\([^)]*\)\s*(?::\s*[^{;]+?)?\s*\{)"};
  RE2 valueVar{
      R"(^(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$]\w*)(?:\s*:\s*[^=]+?)?\s*=\s*(.+))"};
  RE2 call{R"(([A-Za-z_$][A-Za-z0-9_$]*)\s*\()"};
};

const LinePatterns& patterns() {
  static const LinePatterns* p = new LinePatterns();
  return *p;
}

// Leaves name as it was when nothing matches, so the reader can try pattern after pattern with one
// variable.
bool match1(const RE2& re, std::string_view text, std::string* name) {
  re2::StringPiece g;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &g)) return false;
  *name = std::string(g.data(), g.size());
  return true;
}

// One open scope of the line reader.
struct FallbackScope {
  std::string name;
  int64_t depthAt = 0;  // brace depth before the line that opened it
  int64_t symIdx = -1;  // its symbol's position in the result, -1 for none
};

// Block symbols are hashed over this view, so re-indenting a line keeps its hash, while a trailing
// carriage return stays and counts.
std::string_view stripLeadingBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
    i++;
  return s.substr(i);
}

std::string joinScopes(const std::vector<FallbackScope>& scopes) {
  std::string out;
  for (size_t i = 0; i < scopes.size(); i++) {
    if (i) out += '.';
    out += scopes[i].name;
  }
  return out;
}

bool startsWithBlank(std::string_view raw) {
  return !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
}

}  // namespace

std::string jsSanitizeLine(std::string_view line, JsLineState& state) {
  std::string out;
  out.reserve(line.size());
  bool inSingle = false, inDouble = false;
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    const char c = line[i];
    // The open states are tested before any opener, so openers inside a comment or string are
    // dropped as content. In a = "x//y"; // c the first // lies in the string and the second ends
    // the line, which leaves a = ; and a blank.
    if (state.inBlockComment) {
      if (c == '*' && i + 1 < n && line[i + 1] == '/') {
        state.inBlockComment = false;
        i += 2;
      } else {
        i++;
      }
    } else if (state.inTemplate) {
      if (c == '\\') {
        i += 2;
      } else {
        if (c == '`') state.inTemplate = false;
        i++;
      }
    } else if (inSingle || inDouble) {
      if (c == '\\') {
        i += 2;
      } else {
        if ((inSingle && c == '\'') || (inDouble && c == '"')) inSingle = inDouble = false;
        i++;
      }
    } else if (c == '/' && i + 1 < n && line[i + 1] == '/') {
      break;
    } else if (c == '/' && i + 1 < n && line[i + 1] == '*') {
      state.inBlockComment = true;
      i += 2;
    } else if (c == '"') {
      inDouble = true;
      i++;
    } else if (c == '\'') {
      inSingle = true;
      i++;
    } else if (c == '`') {
      state.inTemplate = true;
      i++;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

std::string_view jsPrevWord(std::string_view text) {
  size_t e = text.size();
  while (e > 0 && (text[e - 1] == ' ' || text[e - 1] == '\t'))
    e--;
  size_t b = e;
  auto wordChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
  };
  while (b > 0 && wordChar(text[b - 1]))
    b--;
  return text.substr(b, e - b);
}

std::vector<std::string> jsCallsOnLine(std::string_view cleaned,
                                       const std::set<std::string, std::less<>>& localNames) {
  std::vector<std::string> out;
  const RE2& re = patterns().call;
  const re2::StringPiece text(cleaned.data(), cleaned.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= cleaned.size() && re.Match(text, pos, cleaned.size(), RE2::UNANCHORED, groups, 2)) {
    const size_t nameAt = static_cast<size_t>(groups[1].data() - cleaned.data());
    const std::string_view name(groups[1].data(), groups[1].size());
    const size_t end = static_cast<size_t>(groups[0].data() - cleaned.data()) + groups[0].size();
    // Goes on right after the opening bracket, so arguments are searched too: in mix(get(x)) the
    // next search starts at 4 and finds get.
    pos = end > pos ? end : pos + 1;
    if (isJsCallKeyword(name) || localNames.count(name)) continue;
    const std::string_view prev = jsPrevWord(cleaned.substr(0, nameAt));
    if (prev == "new" || prev == "class" || prev == "function") continue;
    out.emplace_back(name);
  }
  return out;
}

void jsFallbackAttachCalls(std::vector<Symbol>& symbols, const std::vector<std::string>& cleaned,
                           const std::vector<std::set<std::string, std::less<>>>& localNames) {
  if (cleaned.empty()) return;
  static const std::set<std::string, std::less<>> kNone;
  // Each line is scanned once and its calls are shared by the symbols that span it, so a call in a
  // method is credited to its class as well.
  std::vector<std::vector<std::string>> lineCalls(cleaned.size());
  for (size_t i = 0; i < cleaned.size(); i++) {
    if (cleaned[i].empty() || cleaned[i].find('(') == std::string::npos) continue;
    lineCalls[i] = jsCallsOnLine(cleaned[i], i < localNames.size() ? localNames[i] : kNone);
  }
  const int64_t lastLine = static_cast<int64_t>(cleaned.size());
  for (auto& s : symbols) {
    if (s.kind != "class" && s.kind != "method" && s.kind != "function") continue;
    std::unordered_set<std::string> seen{s.name};
    std::vector<std::string> calls;
    const int64_t to = std::min(std::max(s.endLine, s.line), lastLine);
    for (int64_t ln = std::max<int64_t>(s.line, 1); ln <= to; ln++) {
      for (const auto& c : lineCalls[static_cast<size_t>(ln - 1)]) {
        if (seen.insert(c).second) calls.push_back(c);
      }
    }
    s.calls = std::move(calls);
  }
}

FileManifest parseJavaScriptFallback(std::string_view path, std::string_view source,
                                     std::string_view language) {
  FileManifest m;
  m.file = std::string(path);
  m.language = std::string(language);
  m.sourceHash = hashString(source);

  const LinePatterns& p = patterns();
  const std::vector<std::string_view> raw = splitLines(source);
  std::vector<std::string> cleanedLines(raw.size());
  std::vector<std::set<std::string, std::less<>>> localNames(raw.size());
  std::vector<FallbackScope> scopes;
  std::unordered_set<std::string> seen;
  JsLineState state;
  int64_t depth = 0;

  for (size_t i = 0; i < raw.size(); i++) {
    const int64_t n = static_cast<int64_t>(i) + 1;
    const std::string_view head = stripLeadingBlanks(raw[i]);
    const std::string sanitized = jsSanitizeLine(head, state);
    cleanedLines[i] = std::string(trimSpace(sanitized));
    const std::string& cleaned = cleanedLines[i];
    // Counted on the cleaned text, so braces in strings, templates and comments do not move the
    // depth.
    const int64_t opens = std::count(cleaned.begin(), cleaned.end(), '{');
    const int64_t closes = std::count(cleaned.begin(), cleaned.end(), '}');

    // The comment block is only read for lines that make a symbol.
    auto withBlock = [&](Symbol& s) {
      CommentBlock cb = scanCommentBlock(raw, i, "//");
      s.tags = std::move(cb.tags);
      s.region = std::move(cb.region);
    };

    // Adds a function, class or method under the open scopes. The symbol's depth counts named
    // scopes, not braces, so a function inside a top-level if block still has depth 0.
    auto blockSymbol = [&](const std::string& name, const char* kind) {
      Symbol s;
      s.name = name;
      s.kind = kind;
      s.line = n;
      withBlock(s);
      s.hash = hashString(head);
      localNames[i].insert(name);
      if (!scopes.empty()) {
        s.parent = joinScopes(scopes);
        s.qualified = s.parent + "." + name;
        s.depth = static_cast<int64_t>(scopes.size());
      }
      const std::string key = s.qualified.empty() ? s.name : s.qualified;
      int64_t idx = -1;
      // idx stays -1 for a duplicate. A body left open still pushes its scope below, so inner
      // names are qualified, but closing it cannot overwrite the end line of the first one.
      if (seen.insert(key).second) {
        m.symbols.push_back(std::move(s));
        idx = static_cast<int64_t>(m.symbols.size()) - 1;
      }
      // No body is left open here. function one() { return 1; } has one brace each way and ends on
      // its line; function over(a: string): void; ends through its semicolon; function nextLine()
      // with its brace on the next line keeps 0.
      if (closes >= opens) {
        if (idx >= 0) {
          Symbol& kept = m.symbols[static_cast<size_t>(idx)];
          if (opens >= 1 && opens == closes) {
            kept.endLine = n;
          } else if (!cleaned.empty() && cleaned.back() == ';') {
            kept.endLine = n;
          }
        }
      } else {
        // depth still holds the value from before this line, as it is updated after matching; the
        // scope closes when the depth returns to it.
        scopes.push_back(FallbackScope{name, depth, idx});
      }
    };

    std::string name;
    if (RE2::PartialMatch(cleaned, p.import)) {
      // Keeps the original text because cleaning would have dropped the quoted module path.
      m.imports.emplace_back(trimSpace(head));
    } else if (match1(p.function, cleaned, &name)) {
      blockSymbol(name, "function");
    } else if (match1(p.klass, cleaned, &name)) {
      blockSymbol(name, "class");
    } else if (match1(p.arrow, cleaned, &name) || match1(p.funcExpr, cleaned, &name)) {
      blockSymbol(name, "function");
    } else if (match1(p.objectVar, cleaned, &name)) {
      if (!startsWithBlank(raw[i]) && scopes.empty()) {
        Symbol s;
        s.name = name;
        s.kind = "variable";
        s.line = n;
        const size_t eq = cleaned.find('=');
        s.valueHint =
            jsValueHint(eq == std::string::npos ? std::string_view()
                                                : std::string_view(cleaned).substr(eq + 1));
        s.hash = hashString(name + "=" + s.valueHint);
        withBlock(s);
        localNames[i].insert(name);
        if (seen.insert(name).second) m.symbols.push_back(std::move(s));
      }
      // Opened even when no symbol was stored, so that methods inside are qualified, as in
      // api.get; the index is -1 because a variable gets no end line.
      if (opens > closes) scopes.push_back(FallbackScope{name, depth, -1});
    } else if (!scopes.empty() && match1(p.method, cleaned, &name) && !isFallbackKeyword(name)) {
      blockSymbol(name, "method");
    } else {
      re2::StringPiece g1, g2;
      if (RE2::PartialMatch(cleaned, p.valueVar, &g1, &g2)) {
        name.assign(g1.data(), g1.size());
        if (!startsWithBlank(raw[i]) && !seen.count(name)) {
          seen.insert(name);
          localNames[i].insert(name);
          Symbol s;
          s.name = name;
          s.kind = "variable";
          s.line = n;
          s.valueHint = jsValueHint(std::string_view(g2.data(), g2.size()));
          s.hash = hashString(name + "=" + s.valueHint);
          withBlock(s);
          m.symbols.push_back(std::move(s));
        }
      }
    }

    // The floor of 0 stops a surplus closing brace from shifting the depth of what follows.
    depth = std::max<int64_t>(0, depth + opens - closes);
    // One line can close several scopes. A class opened at depth 0 raises it to 1; the brace that
    // brings it back to 0 meets 0 >= 0 and ends the class there. A line such as } else { nets to
    // zero and closes nothing.
    while (!scopes.empty() && scopes.back().depthAt >= depth) {
      if (scopes.back().symIdx >= 0) {
        m.symbols[static_cast<size_t>(scopes.back().symIdx)].endLine = n;
      }
      scopes.pop_back();
    }
  }
  const int64_t lineCount = static_cast<int64_t>(raw.size());
  for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
    if (it->symIdx < 0) continue;
    Symbol& s = m.symbols[static_cast<size_t>(it->symIdx)];
    if (s.endLine == 0) s.endLine = lineCount;
  }
  jsFallbackAttachCalls(m.symbols, cleanedLines, localNames);
  return m;
}

int64_t jsFirstTopLevelError(TSNode root) {
  if (ts_node_is_null(root)) return 0;
  TreeCursor cur(root);
  if (!ts_tree_cursor_goto_first_child(&cur.c)) return 0;
  // Moves from sibling to sibling without descending, so an error inside a function body is not
  // reported.
  do {
    TSNode c = ts_tree_cursor_current_node(&cur.c);
    if (nodeType(c) == "ERROR") return startLine(c);
  } while (ts_tree_cursor_goto_next_sibling(&cur.c));
  return 0;
}

std::pair<std::vector<Symbol>, std::vector<std::string>> jsMergeAfterError(
    std::string_view path, std::string_view source, std::string_view language, int64_t errorLine,
    const std::vector<Symbol>& treeSymbols, const std::vector<std::string>& treeImports) {
  // Reads from the first line, not from errorLine, so that open scopes, comments and names already
  // seen are right when the error line is reached.
  FileManifest lines = parseJavaScriptFallback(path, source, language);
  auto countFrom = [errorLine](const std::vector<Symbol>& syms) {
    return std::count_if(syms.begin(), syms.end(), [errorLine](const Symbol& s) {
      return s.line >= errorLine && s.depth == 0;
    });
  };
  const auto treeCount = countFrom(treeSymbols);
  const auto lineCount = countFrom(lines.symbols);
  if (treeCount >= lineCount) return {treeSymbols, treeImports};

  jsIndexLog(path, fmt::format("PARTIAL js tree  {}  (syntax error at line {}: {} symbols after "
                               "it from the regex reading)",
                               path, errorLine, lineCount));
  std::vector<Symbol> syms;
  // The cut is by start line: a symbol that begins above the error stays as the tree had it, even
  // if its body reaches past that line.
  for (const auto& s : treeSymbols)
    if (s.line < errorLine) syms.push_back(s);
  for (auto& s : lines.symbols)
    if (s.line >= errorLine) syms.push_back(std::move(s));
  std::vector<std::string> imports = treeImports;
  // Imports are compared by exact text and taken from the whole file, including the part above the
  // error line.
  std::unordered_set<std::string> have(imports.begin(), imports.end());
  for (auto& imp : lines.imports)
    if (have.insert(imp).second) imports.push_back(std::move(imp));
  return {std::move(syms), std::move(imports)};
}

}  // namespace zv::parsers
