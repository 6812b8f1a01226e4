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
  RE2 handler{R"(@on[a-z]+(?::[a-z]+)?\s*=\s*["']([A-Za-z_]\w*))"};
};

const Patterns& patterns() {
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
  s.Line = moveLine(s.Line, n);
  if (s.EndLine != 0) s.EndLine = moveLine(s.EndLine, n);
  for (Symbol& m : s.Methods) {
    m.Line = moveLine(m.Line, n);
    if (m.EndLine != 0) m.EndLine = moveLine(m.EndLine, n);
  }
}

}  // namespace

std::string razorComponentName(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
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
  m.File = std::string(path);
  m.Language = "razor";
  m.SourceHash = hashString(content);
  const std::string component = razorComponentName(path);
  {
    Symbol c;
    c.Symbol = component;
    c.Kind = "component";
    c.Line = 1;
    c.Hash = m.SourceHash;
    m.Symbols.push_back(std::move(c));
  }

  re2::StringPiece rest(content.data(), content.size());
  std::string word, value;
  while (RE2::FindAndConsume(&rest, re.directive, &word, &value)) {
    m.Imports.push_back("@" + word + " " + std::string(trimSpace(value)));
    // An empty match cannot happen ("@" plus a word), so the search moves on.
  }

  std::unordered_set<std::string> ids, handlers;
  const auto lines = splitLines(content);
  for (size_t i = 0; i < lines.size(); i++) {
    re2::StringPiece line(lines[i].data(), lines[i].size());
    std::string id;
    while (RE2::FindAndConsume(&line, re.elementId, &id)) {
      if (!ids.insert(id).second) continue;
      Symbol s;
      s.Symbol = "#" + id;
      s.Kind = "element";
      s.Line = static_cast<int64_t>(i) + 1;
      s.Hash = hashString(id);
      m.Symbols.push_back(std::move(s));
    }
    line = re2::StringPiece(lines[i].data(), lines[i].size());
    std::string name;
    while (RE2::FindAndConsume(&line, re.handler, &name)) {
      if (!handlers.insert(name).second) continue;
      Symbol s;
      s.Symbol = name;
      s.Kind = "handler";
      s.Line = static_cast<int64_t>(i) + 1;
      s.Hash = hashString("razor-on:" + name);
      m.Symbols.push_back(std::move(s));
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
    wrapped += "\n}";
    FileManifest block = parseCSharp(path, wrapped, limits);
    for (Symbol& s : block.Symbols) {
      if (s.Kind == "class" && s.Symbol == wrapper) {
        for (Symbol& member : s.Methods) {
          moveSymbol(member, n);
          m.Symbols.push_back(std::move(member));
        }
        continue;
      }
      moveSymbol(s, n);
      m.Symbols.push_back(std::move(s));
    }
    from = close + 1;
  }
  return m;
}

}  // namespace zv::parsers
