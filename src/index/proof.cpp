/*
 * Reads project files for one request and gives their normalised lines, short hashes and symbols.
 * A path goes through read first, which keeps the raw bytes and the lines; symbols then works from
 * those kept bytes alone, so its line numbers fit the lines handed out. Both keep a failure as an
 * empty entry, so the first answer for a path stands. The free functions hold no state.
 */
#include "index/proof.h"

#include "base/hash.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "index/grep.h"
#include "index/seams.h"
#include "parsers/parse.h"
#include "platform/paths.h"

namespace zv::index {
namespace {

// The pointers lead into the given list itself, so they hold only while the record lives and its
// symbol vectors stay unchanged.
void collect(const std::vector<Symbol>& list, std::vector<const Symbol*>& out) {
  for (const auto& s : list) {
    out.push_back(&s);
    collect(s.methods, out);
  }
}

}  // namespace

std::string hashSnippet(std::string_view text) {
  return hashString(text);
}

// Both results are views into the caller's text and must not outlive it. A final dot gives an
// empty leaf: "a." yields "" with the parent "a".
std::string_view symbolLeaf(std::string_view name, std::string_view* parent) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    if (parent) *parent = {};
    return name;
  }
  if (parent) {
    std::string_view head = name.substr(0, dot);
    size_t before = head.rfind('.');
    *parent = before == std::string_view::npos ? head : head.substr(before + 1);
  }
  return name.substr(dot + 1);
}

std::vector<std::string> proofNormLines(std::string_view bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    // Empty input still gives one empty line. For "x\n" the second round starts at 2, the size of
    // the text, and adds the last "".
    size_t e = bytes.find('\n', start);
    std::string_view line =
        bytes.substr(start, e == std::string_view::npos ? bytes.size() - start : e - start);
    // Trailing blanks, tabs and carriage returns go (so "\r\n" reads as "\n").
    size_t n = line.size();
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r'))
      --n;
    out.emplace_back(line.substr(0, n));
    if (e == std::string_view::npos) break;
    start = e + 1;
  }
  return out;
}

std::string proofHash(std::span<const std::string> lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The separator goes only between lines, so no lines and one empty line hash alike.
    if (i) joined.push_back('\n');
    joined += lines[i];
  }
  return hashSnippet(joined);
}

std::string proofRel(std::string_view root, std::string_view path) {
  std::string p(trimSpace(path));
  if (p.empty()) return {};
  std::string sp = platform::toSlash(p);
  if (platform::isAbsPath(sp) && !root.empty()) {
    std::string cr = platform::cleanPath(platform::toSlash(root));
    std::string cp = platform::cleanPath(sp);
    if (platform::isAbsPath(cr)) {
      if (cp == cr) return ".";
      // The closing slash keeps root "/r/p" from claiming "/r/pq/a.go"; "/" has one already, and
      // "//" would match no path.
      std::string prefix = cr == "/" ? cr : cr + "/";
      if (cp.size() > prefix.size() && cp.compare(0, prefix.size(), prefix) == 0)
        return cp.substr(prefix.size());
    }
  }
  // A path that is relative or outside the root only has its separators changed; it is not
  // cleaned.
  return sp;
}

const std::vector<std::string>* ProofSource::read(const std::string& path) {
  if (auto it = lines.find(path); it != lines.end()) return it->second ? &*it->second : nullptr;
  auto& slot = lines[path];  // a failure until the read succeeds
  std::string rel = platform::toSlash(path);
  if (indexingDeniedIn(root, rel)) return nullptr;
  std::optional<std::string> abs;
  // The main tree is tried only when the worktree gives no path for this file.
  if (wt) abs = wt->abs(rel);
  if (!abs) abs = readablePath(root, rel);
  if (!abs) return nullptr;
  auto bytes = readRegularFile(*abs, kProofMaxBytes);
  if (!bytes) return nullptr;
  slot = proofNormLines(*bytes);
  // Filled only on success, and after the lines are made, since the move empties the buffer.
  // symbols takes a missing entry here to mean that nothing was read.
  raw[path] = std::move(*bytes);
  return &*slot;
}

const FileRecord* ProofSource::symbols(const std::string& path) {
  if (auto it = recs.find(path); it != recs.end()) return it->second ? &*it->second : nullptr;
  std::optional<FileRecord> rec;
  auto bytes = raw.find(path);
  if (st && bytes != raw.end()) {
    // The index record counts only when it describes exactly these bytes.
    if (auto r = st->getFile(path); r && !r->Hash.empty() && r->Hash == hashString(bytes->second))
      rec = std::move(*r);
  }
  if (!rec && bytes != raw.end()) {
    std::string lang = parsers::detectLanguage(path);
    if (!lang.empty()) {
      zv::FileManifest m = parsers::parseFileSource(path, lang, bytes->second);
      // Hash stays empty here, which tells a fresh parse from an index record.
      FileRecord fresh;
      fresh.Path = path;
      fresh.Language = m.language;
      fresh.Symbols = std::move(m.symbols);
      rec = std::move(fresh);
    }
  }
  // Stored even when there is no record, so a call made before read fixes the answer at null.
  auto& slot = recs[path];
  slot = std::move(rec);
  return slot ? &*slot : nullptr;
}

std::vector<const Symbol*> proofAllSymbols(const FileRecord* rec) {
  std::vector<const Symbol*> out;
  if (rec) collect(rec->Symbols, out);
  return out;
}

const Symbol* proofFindSymbol(const FileRecord* rec, std::string_view name, int64_t line) {
  if (!rec || name.empty()) return nullptr;
  const std::string_view leaf = symbolLeaf(name);
  const Symbol* best = nullptr;
  int64_t bestScore = int64_t{1} << 40;
  for (const Symbol* s : proofAllSymbols(rec)) {
    const std::string& key = s->qualified.empty() ? s->name : s->qualified;
    int64_t score;
    if (key == name) {
      score = 0;
    } else if (s->name == leaf) {
      // Far more than a real line distance, so a full-name match wins however distant it is.
      score = int64_t{1} << 30;
    } else {
      continue;
    }
    if (line >= 1) score += s->line > line ? s->line - line : line - s->line;
    if (score < bestScore) {
      bestScore = score;
      best = s;
    }
  }
  return best;
}

}  // namespace zv::index
