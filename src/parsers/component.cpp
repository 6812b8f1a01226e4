/*
 * Turns a Vue or Svelte component into one manifest by finding its first script block and handing
 * the body to the JavaScript reader. The component symbol is stored first, so a file without a
 * script block still yields a manifest with that one symbol. The script's symbols come back
 * numbered from the start of the body; shiftLines moves them to the file's lines before they are
 * appended.
 */
#include "parsers/component.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/hash.h"

namespace zv::parsers {
namespace {

struct ComponentPatterns {
  // The s flag lets "." cross line ends and i accepts <SCRIPT>. The lazy body stops at the first
  // closing tag, which keeps a second block out.
  RE2 script{R"((?is)<script([^>]*)>(.*?)</script>)"};
  RE2 typescript{R"re(lang\s*=\s*["']ts["']|lang\s*=\s*["']typescript["'])re"};
};

const ComponentPatterns& patterns() {
  // The object is never deleted, so the patterns remain usable while other statics are destroyed
  // at exit.
  static const ComponentPatterns* p = new ComponentPatterns();
  return *p;
}

void shiftLines(Symbol& s, int64_t offset) {
  s.line += offset;
  // An endLine of 0 marks an end that is not set and has to stay 0; adding the offset would turn
  // it into a real line number.
  if (s.endLine != 0) s.endLine += offset;
  for (auto& m : s.methods) {
    m.line += offset;
    if (m.endLine != 0) m.endLine += offset;
  }
}

}  // namespace

std::string componentName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = path.rfind('.');
  // A separator after the last dot means the dot belongs to a folder: "my.dir/file" keeps "file"
  // whole. A file named ".vue" is all extension and gets an empty name.
  if (dot == std::string_view::npos || path.find_first_of("/\\", dot) != std::string_view::npos)
    return std::string(base);
  const std::string_view ext = path.substr(dot);
  if (base.size() >= ext.size() && base.substr(base.size() - ext.size()) == ext)
    return std::string(base.substr(0, base.size() - ext.size()));
  return std::string(base);
}

FileManifest parseVueSvelte(std::string_view path, std::string_view source,
                            std::string_view language) {
  return parseVueSvelte(path, source, language, ParseLimits{});
}

FileManifest parseVueSvelte(std::string_view path, std::string_view source,
                            std::string_view language, const ParseLimits& limits) {
  const ComponentPatterns& p = patterns();
  FileManifest m;
  m.file = std::string(path);
  m.language = std::string(language);
  m.sourceHash = hashString(source);
  Symbol comp;
  comp.name = componentName(path);
  comp.kind = "component";
  comp.line = 1;
  comp.hash = m.sourceHash;
  m.symbols.push_back(std::move(comp));

  // Groups: the whole block, the opening tag's attributes, the body.
  re2::StringPiece g[3];
  const re2::StringPiece text(source.data(), source.size());
  if (!p.script.Match(text, 0, text.size(), RE2::UNANCHORED, g, 3)) return m;
  const std::string_view lang = RE2::PartialMatch(g[1], p.typescript) ? "typescript" : "javascript";
  // The body ends where the closing "</script>" (9 bytes) begins; measured
  // from the block's end, which an empty body also has.
  const size_t blockEnd = static_cast<size_t>(g[0].data() - source.data()) + g[0].size();
  // For "<script></script>" the block ends at 17, and 17 - 9 - 0 = 8 is the position just after
  // the opening tag.
  const size_t bodyStart = blockEnd - 9 - g[2].size();
  const std::string_view body = source.substr(bodyStart, g[2].size());
  const auto offset =
      static_cast<int64_t>(std::count(source.begin(), source.begin() + bodyStart, '\n'));
  // The component's own path is passed on, so whatever the script reader logs names the file the
  // user knows.
  FileManifest script = parseJavaScript(path, body, lang, limits);
  for (auto& s : script.symbols) {
    shiftLines(s, offset);
    m.symbols.push_back(std::move(s));
  }
  m.imports = std::move(script.imports);
  return m;
}

FileManifest readVueSvelte(std::string_view path, std::string_view language,
                           std::string_view content) {
  return parseVueSvelte(path, content, language);
}

}  // namespace zv::parsers
