/*
 * Replaces a symbol's source by name: the index gives the file and line range, the file is read
 * and compared with what the index recorded, and the new text is spliced in between the untouched
 * lines. Nothing is written to disk; the caller receives the new text, the old text and the
 * replaced range. Line numbers are 1-based and inclusive, while the line vectors are 0-based. The
 * line helpers decide whether a comment block above the symbol is replaced with it.
 */
#include "writes/symedit.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/files.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "index/record.h"
#include "index/resolve.h"
#include "index/store.h"
#include "parsers/parse.h"
#include "platform/paths.h"

namespace zv::writes {

namespace {

// Words that make a line starting with # code instead of a comment. Keep the array size equal to
// the number of words: a spare slot would be an empty string, which matches the empty word of "#
// text" and would turn such comments into code.
constexpr std::array<std::string_view, 19> kPreprocessorDirectives = {
    "include",   "define", "undef",  "if",       "ifdef",   "ifndef", "elif",
    "else",      "endif",  "pragma", "error",    "warning", "line",   "region",
    "endregion", "using",  "import", "nullable", "def"};

// Plain ranges, because std::isalpha depends on the locale and is undefined for negative char
// values.
bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Judges one line by its start alone, without knowing whether a block comment is open. Blank lines
// are not comments.
bool isCommentLine(std::string_view raw) {
  std::string_view line = trimSpace(raw);
  if (line.empty()) return false;
  for (std::string_view p : {"//", "/*", "*/", "* ", "<!--", "-->"})
    if (hasPrefix(line, p)) return true;
  // Trimming has removed the space that the "* " prefix needs, so a bare star is tested
  // separately.
  if (line == "*") return true;
  // Must precede the # rule: "!" is not a letter, so the word there would be empty and a shebang
  // would pass for a comment.
  if (hasPrefix(line, "#!")) return false;
  if (line[0] == '#') {
    size_t j = 1;
    while (j < line.size() && isAsciiLetter(line[j]))
      ++j;
    // The whole run of letters counts: "#define X" gives "define" and is code, "#defined" is a
    // comment, and so is "# define", whose word is empty.
    const std::string word = asciiLower(line.substr(1, j - 1));
    return std::find(kPreprocessorDirectives.begin(), kPreprocessorDirectives.end(), word) ==
           kPreprocessorDirectives.end();
  }
  return false;
}

// Splits at LF and drops a CR only directly before it. "a\r\nb\n" gives "a", "b" and "": the last
// empty element stands for the final line end, so joining restores it. Empty text gives one empty
// line.
std::vector<std::string> splitLinesLF(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') {
      lines.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
      continue;
    }
    cur += text[i];
  }
  lines.push_back(std::move(cur));
  return lines;
}

// Decided by the first line that is not blank.
bool startsWithComment(std::string_view text) {
  for (const std::string& l : splitLinesLF(text)) {
    if (trimSpace(l).empty()) continue;
    return isCommentLine(l);
  }
  return false;
}

int commentBlockStart(const std::vector<std::string>& lines, int first) {
  int n = first;
  while (n - 1 >= 1 && static_cast<size_t>(n - 1) <= lines.size() &&
         isCommentLine(lines[static_cast<size_t>(n - 2)]))
    --n;
  return n;
}

// Clamps the range to the existing lines; an empty string means it holds only blank and comment
// lines, or nothing.
std::string firstDeclLine(const std::vector<std::string>& lines, int from, int to) {
  if (from < 1) from = 1;
  if (to > static_cast<int>(lines.size())) to = static_cast<int>(lines.size());
  for (int i = from; i <= to; ++i) {
    const std::string& l = lines[static_cast<size_t>(i - 1)];
    if (trimSpace(l).empty() || isCommentLine(l)) continue;
    return l;
  }
  return "";
}

// Keeps what follows the last separator: "A::run" and "A#run" both give "run".
std::string symbolShortName(std::string_view name) {
  size_t p = name.find_last_of(".:#");
  if (p == std::string_view::npos) return std::string(name);
  return std::string(name.substr(p + 1));
}

Result<SymbolRegion> resolveSymbolRegion(const SymStorePtr& store, std::string_view name,
                                         std::string_view file) {
  if (!store)
    return Status::error(
        "no index available \xE2\x80\x94 cannot resolve a symbol by name; use code_edit's "
        "anchored or whole-file mode instead");
  // Held for the whole function, since records may point into this list; a null list is treated as
  // an empty one.
  index::RecordListPtr all = store->cachedFiles();
  index::RecordList picked;
  const index::RecordList* records = all.get();
  index::RecordList empty;
  if (!records) records = &empty;
  if (!file.empty()) {
    const std::string want = platform::toSlash(file);
    for (const index::CachedRecordPtr& r : *records)
      if (r && r->Path == want) picked.push_back(r);
    if (picked.empty()) return Status::notFound("file not in the index: " + std::string(file));
    records = &picked;
  }
  std::optional<index::FoundSymbol> found = index::findSymbolRecord(*records, name);
  if (!found) {
    std::string suffix =
        file.empty()
            ? " \xE2\x80\x94 if the name exists in several files, pass 'file' to say which one"
            : "";
    return Status::notFound("symbol not found in the index: " + quoteQ(name) + suffix);
  }
  const Symbol& s = found->sym;
  // An end line below 1 means unknown. It is tested before the order check, which would otherwise
  // report it as a wrong range.
  if (s.endLine < 1)
    return Status::error(fmt::format(
        "the index has no end line for {}, so its line range is unknown and replacing it "
        "blindly would corrupt the file. Either the record predates end-line indexing \xE2\x80\x94 "
        "reindex the project and retry \xE2\x80\x94 or this language's parser does not record one "
        "for that kind of symbol, in which case a reindex will not change it: use code_edit's "
        "anchored mode {{old,new}} instead",
        quoteQ(name)));
  if (s.endLine < s.line)
    return Status::error(fmt::format(
        "the index range for {} looks wrong (end {} before start {}) \xE2\x80\x94 reindex the "
        "project",
        quoteQ(name), s.endLine, s.line));
  SymbolRegion reg;
  reg.file = found->path;
  reg.first = static_cast<int>(s.line);
  reg.last = static_cast<int>(s.endLine);
  reg.sym = s;
  return reg;
}

Result<SymbolSplice> spliceSymbolBody(const SymStorePtr& store, const std::string& root,
                                      std::string_view name, std::string_view file,
                                      std::string_view newSource) {
  Result<SymbolRegion> reg = resolveSymbolRegion(store, name, file);
  if (!reg) return reg.status();
  std::optional<std::string> abs = containedPath(root, reg->file);
  if (!abs)
    return Status::invalidArgument("indexed file path escapes the project root: " + reg->file);
  Result<std::string> data = readFile(*abs);
  if (!data) return Status::error("cannot read " + reg->file + ": " + data.message());
  const std::string& text = *data;
  // Splitting loses which line end each line had, so a single CRLF in the file makes the whole
  // result use CRLF.
  const bool crlf = text.find("\r\n") != std::string::npos;
  std::vector<std::string> lines = splitLinesLF(text);
  const int n = static_cast<int>(lines.size());
  // Guards the indexing of lines below. n includes the empty element after a final line end.
  if (n < reg->first || n < reg->last)
    return Status::error(fmt::format(
        "the index range for {} ({}-{}) is past the end of {} ({} lines) \xE2\x80\x94 reindex "
        "the project",
        quoteQ(name), reg->first, reg->last, reg->file, n));
  // With a recorded hash, the text just read is parsed again and the symbol's new hash compared
  // with the indexed one. The lookup gets a list of this one record, so a namesake in another file
  // cannot answer.
  if (!reg->sym.hash.empty()) {
    zv::FileManifest fresh =
        parsers::parseFileSource(reg->file, parsers::detectLanguage(reg->file), text);
    index::FileRecord fr;
    fr.Path = reg->file;
    fr.Language = fresh.language;
    fr.Symbols = std::move(fresh.symbols);
    index::RecordList one{index::makeCachedRecord(fr)};
    std::optional<index::FoundSymbol> again = index::findSymbolRecord(one, name);
    if (!again || again->sym.hash != reg->sym.hash)
      return Status::error("index stale for " + quoteQ(name) + ": reindex or use anchored edits");
  } else {
    const std::string shortName = symbolShortName(name);
    bool seen = false;
    // Without a hash, the name must appear in the first four lines of the range at most: 10-30
    // checks 10 to 13, 10-11 only those two.
    const int upTo = std::min(reg->last, reg->first + 3);
    for (int i = reg->first; i <= upTo && !seen; ++i)
      seen = lines[static_cast<size_t>(i - 1)].find(shortName) != std::string::npos;
    if (!seen)
      return Status::error(fmt::format(
          "the index looks stale for {}: its name is not at the recorded lines {}-{} of {} (the "
          "file changed since it was indexed). Reindex the project, or use code_edit's anchored "
          "mode",
          quoteQ(name), reg->first, reg->last, reg->file));
  }
  int first = reg->first;
  // New source that brings its own comment replaces the old block too, which would otherwise stay
  // above it as a second one. Without one, the existing comment is kept.
  if (startsWithComment(newSource)) first = commentBlockStart(lines, first);
  std::vector<std::string> repl = splitLinesLF(newSource);
  const std::string_view eol = crlf ? "\r\n" : "\n";
  std::string out;
  out.reserve(text.size() + newSource.size());
  bool firstLine = true;
  // The line end goes before each line but the first, so none is added after the last. A flag is
  // used because out is still empty after an empty first line.
  auto put = [&](const std::string& l) {
    if (!firstLine) out += eol;
    out += l;
    firstLine = false;
  };
  for (int i = 1; i < first; ++i)
    put(lines[static_cast<size_t>(i - 1)]);
  for (const std::string& l : repl)
    put(l);
  for (int i = reg->last + 1; i <= n; ++i)
    put(lines[static_cast<size_t>(i - 1)]);
  SymbolSplice s;
  s.text = std::move(out);
  s.file = reg->file;
  // Counted in the old text; lower than the indexed start when a comment block was included.
  s.first = first;
  s.last = reg->last;
  s.oldText = text;
  return s;
}

}  // namespace zv::writes
