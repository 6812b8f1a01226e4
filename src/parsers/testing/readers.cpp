/*
 * Gives reader tests a way to hold back the tree parse, turns symbols into short texts to compare,
 * and samples corpus files by language. The line check reuses the one-line rendering, so a
 * violation reads like the expected values in the tests.
 */
#include "parsers/testing/readers.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "parsers/parse.h"

namespace zv::parsers::testing {

NoTree::NoTree() {
  limits.budget = std::chrono::milliseconds(5);
  limits.grace = std::chrono::milliseconds(5);
  // The hook captures its own copy of the shared pointer, so the flag stays alive for a parse that
  // outlasts this object.
  limits.beforeParse = [flag = release] { flag->wait(false); };
}

NoTree::~NoTree() {
  // The store must come before the notify: a woken waiter looks at the flag again and would go
  // back to sleep on false. A hook that runs later finds true and passes at once.
  release->store(true);
  release->notify_all();
}

std::vector<std::string> names(const std::vector<Symbol>& syms) {
  std::vector<std::string> out;
  for (const auto& s : syms)
    out.push_back(s.name);
  return out;
}

std::vector<std::string> kinds(const std::vector<Symbol>& syms) {
  std::vector<std::string> out;
  for (const auto& s : syms)
    out.push_back(s.kind);
  return out;
}

std::string brief(const Symbol& s) {
  std::string out =
      s.kind + " " + s.name + " " + std::to_string(s.line) + "-" + std::to_string(s.endLine);
  if (!s.valueHint.empty()) out += " " + s.valueHint;
  return out;
}

std::vector<std::string> briefs(const std::vector<Symbol>& syms) {
  std::vector<std::string> out;
  for (const auto& s : syms)
    out.push_back(brief(s));
  return out;
}

namespace {
// Recurses through methods at any depth and reports an owner before its methods.
void checkSymbolLines(const std::string& file, const Symbol& s, int64_t lines, bool allowNoEnd,
                      std::vector<std::string>& out) {
  const bool endOk = s.endLine == 0 ? allowNoEnd : (s.line <= s.endLine && s.endLine <= lines);
  if (!(s.line >= 1 && s.line <= lines && endOk))
    out.push_back(file + ": " + brief(s) + " of " + std::to_string(lines) + " lines");
  for (const auto& m : s.methods)
    checkSymbolLines(file, m, lines, allowNoEnd, out);
}
}  // namespace

std::vector<std::string> lineViolations(const FileManifest& m, int64_t lineCount, bool allowNoEnd) {
  std::vector<std::string> out;
  for (const auto& s : m.symbols)
    checkSymbolLines(m.file, s, lineCount, allowNoEnd, out);
  return out;
}

std::vector<std::string> sampleFiles(const std::vector<std::string>& roots,
                                     const std::string& language, size_t stride, size_t limit) {
  namespace fs = std::filesystem;
  std::vector<std::string> all;
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // A failed step ends this root only; the files already found and the remaining roots still
      // count.
      if (ec) break;
      std::error_code fec;
      // is_regular_file follows links, so links need their own test.
      if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
      if (detectLanguage(it->path().string()) != language) continue;
      // On error file_size returns the largest value, so an unreadable size is skipped too.
      if (it->file_size(fec) > kMaxParseBytes) continue;
      all.push_back(it->path().string());
    }
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  // Stride 3 with limit 2 takes indexes 0 and 3; a stride of 0 counts as 1, or the loop would not
  // advance.
  for (size_t i = 0; i < all.size() && out.size() < limit; i += std::max<size_t>(stride, 1))
    out.push_back(all[i]);
  return out;
}

}  // namespace zv::parsers::testing
