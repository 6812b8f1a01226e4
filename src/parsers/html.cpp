/*
 * Turns a page into a manifest by walking its syntax tree, or by matching patterns line by line
 * when the parse outcome is not ok. Both ways start from the same empty manifest and build symbols
 * with the same helpers, so equal ids and handler names get equal hashes. A set local to the call
 * lets the first use of an id win. The pattern object is shared between calls, built on first use
 * and then only read.
 */
#include "parsers/html.h"

#include <re2/re2.h>

#include <string>
#include <unordered_set>

#include "base/hash.h"
#include "base/text.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

// Each pattern has one capture group, the value wanted. The word boundary in id also holds after a
// hyphen, so data-id="x" gives x. The click pattern wants a bare identifier right before the
// parenthesis: save(1) gives save, return check() gives nothing.
struct HtmlPatterns {
  RE2 script{R"(<script[^>]*src\s*=\s*["']([^"']+)["'])"};
  RE2 sheet{R"(<link[^>]*href\s*=\s*["']([^"']+\.css[^"']*)["'])"};
  RE2 id{R"(\bid\s*=\s*["']([^"']+)["'])"};
  RE2 click{R"(\bonclick\s*=\s*["']([A-Za-z_$]\w*)\s*\()"};
};

const HtmlPatterns& patterns() {
  // Allocated once and not deleted, so the patterns stay valid while other static objects are
  // destroyed at exit.
  static const HtmlPatterns* p = new HtmlPatterns();
  return *p;
}

FileManifest emptyManifest(std::string_view path, std::string_view content) {
  FileManifest m;
  m.file = std::string(path);
  m.language = "html";
  m.sourceHash = hashString(content);
  return m;
}

Symbol elementSymbol(std::string_view id, int64_t line, int64_t end) {
  Symbol s;
  s.name = "#" + std::string(id);
  s.kind = "element";
  s.line = line;
  s.endLine = end;
  s.hash = hashString(id);
  return s;
}

Symbol handlerSymbol(std::string_view name, int64_t line, int64_t end) {
  Symbol s;
  s.name = std::string(name);
  s.kind = "handler";
  s.line = line;
  s.endLine = end;
  // The prefix keeps a handler's hash apart from that of an element id with the same text.
  s.hash = hashString("onclick:" + std::string(name));
  return s;
}

// An attribute's name and quoted value; false for an unquoted or bare one.
bool attributeParts(TSNode attr, std::string_view content, std::string_view* name,
                    std::string_view* value) {
  const TSNode n = firstChildOfType(attr, "attribute_name");
  const TSNode v = firstChildOfType(attr, "quoted_attribute_value");
  if (ts_node_is_null(n) || ts_node_is_null(v)) return false;
  *name = nodeText(content, n);
  std::string_view t = nodeText(content, v);
  while (!t.empty() && (t.front() == '"' || t.front() == '\''))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\''))
    t.remove_suffix(1);
  *value = t;
  return true;
}

}  // namespace

FileManifest parseHTML(std::string_view path, std::string_view content) {
  return parseHTML(path, content, ParseLimits{});
}

FileManifest parseHTML(std::string_view path, std::string_view content, const ParseLimits& limits) {
  initLangs();
  ParseOutcome pr = parseWithTimeout(grammarFor("html"), content, limits);
  if (!pr.ok()) return parseHTMLFallback(path, content);
  FileManifest m = emptyManifest(path, content);
  // Holds views into content, which outlives this call, so ids aren't copied.
  std::unordered_set<std::string_view> seen;
  walkPreorder(pr.root(), [&](TSNode node) {
    const std::string_view t = nodeType(node);
    if (t == "script_element") {
      eachChild(firstChildOfType(node, "start_tag"), [&](TSNode attr) {
        std::string_view name, value;
        if (nodeType(attr) == "attribute" && attributeParts(attr, content, &name, &value) &&
            name == "src")
          m.imports.push_back("script:" + std::string(value));
      });
    } else if (t == "element" || t == "self_closing_element") {
      // The grammar gives <br/> as an element holding a self_closing_tag.
      TSNode tag = firstChildOfType(node, "start_tag");
      if (ts_node_is_null(tag)) tag = firstChildOfType(node, "self_closing_tag");
      if (ts_node_is_null(tag) && t == "self_closing_element") tag = node;
      eachChild(tag, [&](TSNode attr) {
        std::string_view rawName, value;
        if (nodeType(attr) != "attribute" || !attributeParts(attr, content, &rawName, &value))
          return;
        const std::string name = asciiLower(rawName);
        if (name == "id" && !value.empty()) {
          if (seen.insert(value).second)
            m.symbols.push_back(elementSymbol(value, startLine(attr), endLine(attr)));
        } else if (name == "href" && hasSuffix(value, ".css")) {
          // The href of an <a> counts here as well as that of a <link>, and the suffix test is on
          // the whole value: theme.css passes, a.css?v=2 doesn't.
          m.imports.push_back("css:" + std::string(value));
        } else if (name == "onclick" && !value.empty()) {
          // Without a parenthesis find returns npos and the whole value is taken. The value return
          // check() gives "return check", and one that starts with a parenthesis gives no symbol.
          const std::string_view h = trimSpace(value.substr(0, value.find('(')));
          if (!h.empty()) m.symbols.push_back(handlerSymbol(h, startLine(attr), endLine(attr)));
        }
      });
    }
    return true;
  });
  return m;
}

FileManifest readHTML(std::string_view path, std::string_view, std::string_view content) {
  return parseHTML(path, content);
}

FileManifest parseHTMLFallback(std::string_view path, std::string_view content) {
  const HtmlPatterns& p = patterns();
  FileManifest m = emptyManifest(path, content);
  std::unordered_set<std::string> seen;
  int64_t n = 0;
  for (std::string_view line : splitLines(content)) {
    // Counted before the skip below, so lines without a match still move the number on.
    n++;
    if (line.find('=') == std::string_view::npos) continue;  // every pattern needs one
    re2::StringPiece g;
    re2::StringPiece in(line.data(), line.size());
    // FindAndConsume moves in past the match, so the loop finds further ones on the line, and in
    // must be reset for the next pattern. One pattern runs after another, so a line's ids come
    // before its handlers.
    while (RE2::FindAndConsume(&in, p.script, &g))
      m.imports.push_back("script:" + std::string(g.data(), g.size()));
    in = re2::StringPiece(line.data(), line.size());
    while (RE2::FindAndConsume(&in, p.sheet, &g))
      m.imports.push_back("css:" + std::string(g.data(), g.size()));
    in = re2::StringPiece(line.data(), line.size());
    while (RE2::FindAndConsume(&in, p.id, &g)) {
      std::string id(g.data(), g.size());
      if (seen.insert(id).second) m.symbols.push_back(elementSymbol(id, n, 0));
    }
    in = re2::StringPiece(line.data(), line.size());
    while (RE2::FindAndConsume(&in, p.click, &g))
      m.symbols.push_back(handlerSymbol(std::string_view(g.data(), g.size()), n, 0));
  }
  return m;
}

}  // namespace zv::parsers
