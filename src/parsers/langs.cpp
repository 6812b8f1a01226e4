/*
 * Ties each compiled-in tree-sitter grammar to a name and gives the readers helpers over nodes and
 * text. The first call of initLangs or grammarFor runs the once-only load in grammarSet, which
 * checks the grammars' ABI in turn and keeps either the pointers or an error text. Both functions
 * throw on that error, so no caller gets a grammar from a set that failed. The node helpers share
 * no state and answer a null node with an empty result.
 */
#include "parsers/langs.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

extern "C" {
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_html();
const TSLanguage* tree_sitter_css();
const TSLanguage* tree_sitter_c_sharp();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_pascal();
const TSLanguage* tree_sitter_php();
const TSLanguage* tree_sitter_sql();
const TSLanguage* tree_sitter_json();
const TSLanguage* tree_sitter_yaml();
const TSLanguage* tree_sitter_markdown();
const TSLanguage* tree_sitter_go();
}

namespace zv::parsers {
namespace {

struct GrammarEntry {
  const char* name;
  const TSLanguage* (*load)();
};

// Row i here belongs to slot i of GrammarSet::langs, and the row order is also the order of
// grammarNames. A new grammar needs its extern declaration and a row; the count follows by itself.
constexpr GrammarEntry kGrammars[] = {
    {"python", tree_sitter_python},
    {"javascript", tree_sitter_javascript},
    {"html", tree_sitter_html},
    {"css", tree_sitter_css},
    {"c_sharp", tree_sitter_c_sharp},
    {"rust", tree_sitter_rust},
    {"c", tree_sitter_c},
    {"cpp", tree_sitter_cpp},
    {"java", tree_sitter_java},
    {"pascal", tree_sitter_pascal},
    {"php", tree_sitter_php},
    {"sql", tree_sitter_sql},
    {"json", tree_sitter_json},
    {"yaml", tree_sitter_yaml},
    {"markdown", tree_sitter_markdown},
    {"go", tree_sitter_go},
};
constexpr size_t kGrammarCount = sizeof(kGrammars) / sizeof(kGrammars[0]);

struct GrammarSet {
  const TSLanguage* langs[kGrammarCount] = {};
  std::string error;  // why the set could not be loaded; empty when loaded
};

// Loaded once; a grammar the runtime cannot load stays an error for the life
// of the process (the grammars are compiled in, so a retry cannot help).
const GrammarSet& grammarSet() {
  // C++ runs a static local's initializer once and makes concurrent callers wait for it. The
  // failure is returned as text because an exception leaving the lambda would leave the static
  // unset, and the next call would load again.
  static const GrammarSet set = [] {
    GrammarSet s;
    for (size_t i = 0; i < kGrammarCount; i++) {
      const TSLanguage* l = kGrammars[i].load();
      // A loader that returns null counts as ABI 0, which is below the minimum and so fails the
      // same test as an outdated grammar.
      uint32_t abi = l ? ts_language_abi_version(l) : 0;
      if (abi < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION || abi > TREE_SITTER_LANGUAGE_VERSION) {
        s.error = std::string("grammar ") + kGrammars[i].name + ": ABI version " +
                  std::to_string(abi) + " cannot be loaded";
        return s;
      }
      s.langs[i] = l;
    }
    return s;
  }();
  return set;
}

}  // namespace

const std::vector<std::string>& grammarNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& g : kGrammars)
      v.emplace_back(g.name);
    return v;
  }();
  return names;
}

void initLangs() {
  const GrammarSet& s = grammarSet();
  if (!s.error.empty()) throw std::runtime_error(s.error);
}

const TSLanguage* grammarFor(std::string_view name) {
  // Throws before the lookup when the set failed, so nullptr means only that the name is unknown.
  initLangs();
  const GrammarSet& s = grammarSet();
  for (size_t i = 0; i < kGrammarCount; i++) {
    if (name == kGrammars[i].name) return s.langs[i];
  }
  return nullptr;
}

std::string_view sliceText(std::string_view content, uint64_t start, uint64_t end) {
  // The first test keeps end - start from wrapping, and both together keep start within the
  // content, where substr cannot throw. With 10 bytes, (4, 10) gives 6 bytes and (4, 11) gives
  // none.
  if (start > end || end > content.size()) return {};
  return content.substr(start, end - start);
}

std::string_view nodeText(std::string_view content, TSNode node) {
  if (ts_node_is_null(node)) return {};
  return sliceText(content, ts_node_start_byte(node), ts_node_end_byte(node));
}

std::vector<std::string_view> splitLines(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(content.substr(start));
      return lines;
    }
    lines.push_back(content.substr(start, nl - start));
    // May equal content.size(), a position substr accepts: "a\n" gives "a" and then an empty line.
    start = nl + 1;
  }
}

std::string_view nodeType(TSNode node) {
  if (ts_node_is_null(node)) return {};
  const char* t = ts_node_type(node);
  return t ? std::string_view(t) : std::string_view();
}

// Copies the names into strings, because hasByName may need them after the caller's views are
// gone. A null grammar leaves the table empty, so has() then compares every non-null node by name.
TypeSet::TypeSet(const TSLanguage* lang, std::initializer_list<std::string_view> names)
    : names_(names.begin(), names.end()) {
  // A node's symbol is the public one of its (aliased) symbol, which has the
  // same name: an entry per public symbol answers for every symbol under it.
  const uint32_t count = lang ? ts_language_symbol_count(lang) : 0;
  bits_.assign(count, 0);
  for (uint32_t s = 0; s < count; ++s) {
    const char* name = ts_language_symbol_name(lang, static_cast<TSSymbol>(s));
    if (!name) continue;
    for (const auto& want : names_)
      if (want == name) bits_[s] = 1;
  }
}

bool TypeSet::hasByName(TSNode n) const {
  const std::string_view t = nodeType(n);
  for (const auto& want : names_)
    if (want == t) return true;
  return false;
}

TSFieldId fieldIdOf(const TSLanguage* lang, std::string_view field) {
  return lang ? ts_language_field_id_for_name(lang, field.data(),
                                              static_cast<uint32_t>(field.size()))
              : TSFieldId{0};
}

// The result stays usable after the cursor is deleted, since a TSNode refers to the tree and not
// to the cursor; the tree must outlive it.
TSNode firstChildOfType(TSNode node, std::string_view typeName) {
  if (ts_node_is_null(node)) return TSNode{};
  TreeCursor cur(node);
  if (!ts_tree_cursor_goto_first_child(&cur.c)) return TSNode{};
  do {
    TSNode c = ts_tree_cursor_current_node(&cur.c);
    if (nodeType(c) == typeName) return c;
  } while (ts_tree_cursor_goto_next_sibling(&cur.c));
  return TSNode{};
}

std::vector<TSNode> directChildren(TSNode node) {
  std::vector<TSNode> out;
  if (ts_node_is_null(node)) return out;
  TreeCursor cur(node);
  if (!ts_tree_cursor_goto_first_child(&cur.c)) return out;
  do {
    out.push_back(ts_tree_cursor_current_node(&cur.c));
  } while (ts_tree_cursor_goto_next_sibling(&cur.c));
  return out;
}

TSNode childByField(TSNode node, std::string_view field) {
  if (ts_node_is_null(node)) return TSNode{};
  return ts_node_child_by_field_name(node, field.data(), static_cast<uint32_t>(field.size()));
}

}  // namespace zv::parsers
