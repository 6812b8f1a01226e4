/*
 * Checks fixtures and manifests for the reader tests and picks sample files from a folder tree.
 * The two checks return an empty string on success and a printable text otherwise, so a test can
 * compare with "" and show the cause on failure.
 */
#include "parsers/testing/readercheck.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "parsers/budget.h"
#include "parsers/langs.h"

namespace zv::parsers::testing {

namespace fs = std::filesystem;

std::string treeErrors(std::string_view grammar, std::string_view content) {
  ParseOutcome o = parseWithTimeout(grammarFor(grammar), content);
  if (!o.ok()) return "no tree: " + o.error;
  if (!ts_node_has_error(o.root())) return {};
  // ts_node_string hands over a malloc'd string, hence free as the deleter.
  std::unique_ptr<char, decltype(&free)> s(ts_node_string(o.root()), &free);
  return s ? std::string(s.get()) : std::string("error nodes");
}

std::string checkLines(const FileManifest& m, std::string_view content, bool endLineOptional) {
  // The text after the last newline counts as a line even when empty: "a\nb\n" has 3 lines.
  const int64_t lines = static_cast<int64_t>(std::count(content.begin(), content.end(), '\n')) + 1;
  std::vector<const Symbol*> all;
  for (const auto& s : m.symbols) {
    all.push_back(&s);
    for (const auto& meth : s.methods)
      all.push_back(&meth);
  }
  for (const Symbol* s : all) {
    const bool endOk =
        s->endLine == 0 ? endLineOptional : (s->line <= s->endLine && s->endLine <= lines);
    if (s->name.empty() || s->line < 1 || s->line > lines || !endOk) {
      return m.file + ": " + s->kind + " '" + s->name + "' lines " + std::to_string(s->line) +
             ".." + std::to_string(s->endLine) + " of " + std::to_string(lines);
    }
  }
  return {};
}

std::vector<std::string> sampleFiles(const std::string& root,
                                     const std::vector<std::string>& suffixes, size_t maxFiles) {
  std::vector<std::string> all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // An error here skips one entry, because increment resets ec; an error from increment itself
    // ends the walk with the files found so far.
    if (!it->is_regular_file(ec)) continue;
    const std::string p = it->path().string();
    for (const auto& suf : suffixes) {
      if (p.size() >= suf.size() && p.compare(p.size() - suf.size(), suf.size(), suf) == 0) {
        all.push_back(p);
        break;
      }
    }
  }
  std::sort(all.begin(), all.end());
  if (all.size() <= maxFiles) return all;
  std::vector<std::string> out;
  // Ten files with maxFiles 4 give indexes 0, 2, 5 and 7. A maxFiles of 0 never reaches the
  // division.
  for (size_t i = 0; i < maxFiles; i++)
    out.push_back(all[i * all.size() / maxFiles]);
  return out;
}

}  // namespace zv::parsers::testing
