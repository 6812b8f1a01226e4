/*
 * Builds the manifest of a Razor file by pattern search and brace counting, leaving only the code
 * blocks to a real parser. Symbols are appended in a fixed order: the component, then ids and
 * handlers line by line, then the contents of the code blocks. Each block is cut out, wrapped in a
 * class and passed to parseCSharp, whose line numbers are then shifted back. The wrapper's name
 * ties the two halves together: it is written into the text and looked for in the result.
 */
#include "parsers/razor.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "base/hash.h"
#include "base/text.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

struct Patterns {
  RE2 directive{R"((?m)^@(page|using|inject|inherits|implements|layout|namespace)\s+(.+?)\s*$)"};
  RE2 elementId{R"(\bid\s*=\s*["']([^"']+)["'])"};
  // The name ends at the first character that is not a word character, so a value of "Save(1)"
  // gives Save, while one that starts with "(", such as a lambda, gives nothing.
  RE2 handler{R"(@on[a-z]+(?::[a-z]+)?\s*=\s*["']([A-Za-z_]\w*))"};
};

const Patterns& patterns() {
  // Initialised once even when threads race for it, and never deleted, so no destructor runs at
  // exit while another thread may still be searching.
  static const Patterns* p = new Patterns();
  return *p;
}

// Moves a line of the wrapped block text to the Razor file: the wrapped
// text's line 2 is the file's line n + 1.
int64_t moveLine(int64_t line, int64_t n) {
  const int64_t moved = line + n - 1;
  return moved < 1 ? n + 1 : moved;
}

void moveSymbol(Symbol& s, int64_t n) {
  s.line = moveLine(s.line, n);
  // An end line of 0 means there is none and must stay 0 instead of turning into a plausible
  // number.
  if (s.endLine != 0) s.endLine = moveLine(s.endLine, n);
  for (Symbol& m : s.methods) {
    m.line = moveLine(m.line, n);
    if (m.endLine != 0) m.endLine = moveLine(m.endLine, n);
  }
}

}  // namespace

std::string razorComponentName(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // Searched only after the directories are cut off, so the dot in "dir.v2/Plain" does no harm.
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

FileManifest parseRazor(std::string_view path, std::string_view content) {
  return parseRazor(path, content, ParseLimits{});
}

FileManifest readRazor(std::string_view path, std::string_view, std::string_view content) {
  return parseRazor(path, content);
}

FileManifest parseRazor(std::string_view path, std::string_view content,
                        const ParseLimits& limits) {
  const Patterns& re = patterns();
  FileManifest m;
  m.file = std::string(path);
  m.language = "razor";
  m.sourceHash = hashString(content);
  const std::string component = razorComponentName(path);
  {
    Symbol c;
    c.name = component;
    c.kind = "component";
    c.line = 1;
    c.hash = m.sourceHash;
    m.symbols.push_back(std::move(c));
  }

  re2::StringPiece rest(content.data(), content.size());
  std::string word, value;
  while (RE2::FindAndConsume(&rest, re.directive, &word, &value)) {
    m.imports.push_back("@" + word + " " + std::string(trimSpace(value)));
    // An empty match cannot happen ("@" plus a word), so the search moves on.
  }

  // Both sets span the whole file, so the first line that mentions a name wins. They are separate
  // because an id and a handler may share a name.
  std::unordered_set<std::string> ids, handlers;
  const auto lines = splitLines(content);
  for (size_t i = 0; i < lines.size(); i++) {
    re2::StringPiece line(lines[i].data(), lines[i].size());
    std::string id;
    while (RE2::FindAndConsume(&line, re.elementId, &id)) {
      if (!ids.insert(id).second) continue;
      Symbol s;
      s.name = "#" + id;
      s.kind = "element";
      s.line = static_cast<int64_t>(i) + 1;
      s.hash = hashString(id);
      m.symbols.push_back(std::move(s));
    }
    // The id search has consumed the line; without this restart, handlers placed before the last
    // id would be missed.
    line = re2::StringPiece(lines[i].data(), lines[i].size());
    std::string name;
    while (RE2::FindAndConsume(&line, re.handler, &name)) {
      if (!handlers.insert(name).second) continue;
      Symbol s;
      s.name = name;
      s.kind = "handler";
      s.line = static_cast<int64_t>(i) + 1;
      s.hash = hashString("razor-on:" + name);
      m.symbols.push_back(std::move(s));
    }
  }

  const std::string wrapper = component + "CodeBlock";
  size_t from = 0;
  for (;;) {
    const size_t at = content.find("@code", from);
    if (at == std::string_view::npos) break;
    const size_t open = content.find('{', at);
    if (open == std::string_view::npos) break;
    size_t close = std::string_view::npos;
    int depth = 0;
    for (size_t i = open; i < content.size(); i++) {
      if (content[i] == '{') {
        depth++;
      } else if (content[i] == '}') {
        // The "}" met at depth 1 pairs with the opening brace; deeper ones only lower the count.
        if (depth == 1) {
          close = i;
          break;
        }
        depth--;
      }
    }
    if (close == std::string_view::npos) break;
    const int64_t n = std::count(content.begin(), content.begin() + open + 1, '\n');
    std::string wrapped = "class " + wrapper + " {\n";
    wrapped.append(content.substr(open + 1, close - open - 1));
    // The line break keeps a trailing "//" comment in the block from swallowing the closing brace.
    wrapped += "\n}";
    FileManifest block = parseCSharp(path, wrapped, limits);
    for (Symbol& s : block.symbols) {
      if (s.kind == "class" && s.name == wrapper) {
        for (Symbol& member : s.methods) {
          moveSymbol(member, n);
          m.symbols.push_back(std::move(member));
        }
        continue;
      }
      moveSymbol(s, n);
      m.symbols.push_back(std::move(s));
    }
    // Continuing after the block keeps an "@code" inside it from starting another one.
    from = close + 1;
  }
  return m;
}

}  // namespace zv::parsers
