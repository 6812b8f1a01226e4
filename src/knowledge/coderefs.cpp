/*
 * Finds mentions of code in text and turns them into numbered excerpts of the current source. Data
 * passes through three stages: extractCodeRefs yields references without repeats, resolveCodeRefs
 * picks a symbol or a window of lines for them, and renderCodeExcerpts fits the result into a byte
 * budget. One resolve call owns an ExcerptSource, which caches reads and index records, and an
 * ExcerptBuilder, which cuts, deduplicates and stops at the limit. References with a file are
 * resolved before bare names, so they take the limited places first.
 */
#include "knowledge/coderefs.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "base/hash.h"
#include "base/text.h"
#include "index/proof.h"
#include "index/query.h"
#include "knowledge/resolve.h"
#include "parsers/identwords.h"
#include "platform/paths.h"

namespace zv::knowledge {
namespace {

// The anchors matter: nameAfter must match right at the start of the text after a reference, and
// callBefore must end exactly where the reference begins, so a name further away is not attached
// to it.
struct Patterns {
  RE2 fileLine{R"(([A-Za-z0-9_][A-Za-z0-9_./\\-]*\.[A-Za-z0-9]{1,8}):(\d{1,7}))"};
  RE2 nameAfter{R"(^\s*\(([A-Za-z_][A-Za-z0-9_.]*)\))"};
  RE2 callBefore{R"(([A-Za-z_][A-Za-z0-9_.]*)\s*\($)"};
  RE2 dotted{R"(\b([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)+)\b)"};
  RE2 backticked{R"(`([A-Za-z_][A-Za-z0-9_.]*)`)"};
};

// Built once on first use, which C++ makes thread-safe for a local static. It is never freed, so
// the patterns stay valid while the process shuts down.
const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

// Calls fn(whole match, groups...) for every non-overlapping match, left to right.
template <size_t N, typename Fn>
void eachMatch(const RE2& re, std::string_view text, Fn&& fn) {
  re2::StringPiece input(text.data(), text.size());
  // Slot 0 holds the whole match, hence one more than the N groups. The pieces point into text,
  // which is what makes the offsets below positions in the full text.
  re2::StringPiece groups[N + 1];
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, static_cast<int>(N + 1))) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    fn(start, end, groups);
    // An empty match would leave pos where it is and loop forever, so the search then moves on by
    // one byte.
    pos = end > pos ? end : pos + 1;
  }
}

std::string_view sv(const re2::StringPiece& p) {
  return {p.data(), p.size()};
}

bool hasUpperOrUnderscore(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

const std::string& qualOrName(const Symbol& s) {
  return s.qualified.empty() ? s.name : s.qualified;
}

// The per-call reader of excerpts: the proof source's reads and, per path,
// the stale flag and the index record.
class ExcerptSource {
 public:
  ExcerptSource(index::StorePtr st, const std::string& root) {
    ps_.root = root;
    ps_.st = std::move(st);
  }

  bool hasStore() const { return ps_.st != nullptr; }
  index::Store& store() { return *ps_.st; }

  const index::FileRecord* record(const std::string& path) {
    // A failed lookup leaves an empty optional in the map, so a file the index does not know is
    // asked for only once.
    auto [it, fresh] = recs_.try_emplace(path);
    if (fresh && ps_.st) {
      if (auto r = ps_.st->getFile(path); r.isOk()) {
        it->second = std::move(*r);
      } else {
        // The index may hold the path with backslashes, so "src/a.go" is tried again as
        // "src\a.go".
        std::string back = path;
        std::replace(back.begin(), back.end(), '/', '\\');
        if (auto b = ps_.st->getFile(back); b.isOk()) it->second = std::move(*b);
      }
    }
    // Nodes of a std::map do not move when others are added, so this pointer, and symbols found
    // through it, stay valid while later files are looked up.
    return it->second ? &*it->second : nullptr;
  }

  // The file's lines (null when it gives none) and whether it is stale.
  const std::vector<std::string>* read(const std::string& path, bool* stale) {
    const auto* lines = ps_.read(path);
    *stale = false;
    if (!lines) return nullptr;
    auto [it, fresh] = stale_.try_emplace(path, false);
    // Computed on the first successful read of a path, after ps_.read, because the hash is taken
    // from the text in ps_.raw. Without a record, a stored hash or raw text the file counts as not
    // stale.
    if (fresh) {
      const index::FileRecord* rec = record(path);
      auto raw = ps_.raw.find(path);
      it->second =
          rec && !rec->Hash.empty() && raw != ps_.raw.end() && rec->Hash != hashString(raw->second);
    }
    *stale = it->second;
    return lines;
  }

 private:
  index::ProofSource ps_;
  std::map<std::string, std::optional<index::FileRecord>, std::less<>> recs_;
  std::map<std::string, bool, std::less<>> stale_;
};

struct ExcerptBuilder {
  ExcerptSource& src;
  size_t want;
  std::vector<CodeExcerpt> out;

  bool full() const { return out.size() >= want; }

  // With a symbol the excerpt covers its body and line is ignored; without one it is a window
  // around line. A file that cannot be read adds nothing and uses up no place.
  void add(const std::string& file, const Symbol* sym, int64_t line) {
    if (full()) return;
    bool stale = false;
    const auto* lines = src.read(file, &stale);
    if (!lines) return;
    CodeExcerpt ex;
    ex.File = file;
    int64_t start, end;
    if (sym) {
      start = sym->line;
      end = symbolBodyEnd(*lines, *sym);
      ex.Symbol = qualOrName(*sym);
      if (end - start + 1 > kExcerptMaxSymbolLines) {
        ex.Total = end - start + 1;
        end = start + kExcerptMaxSymbolLines - 1;
      }
    } else {
      start = line - kExcerptWindow;
      end = line + kExcerptWindow;
    }
    start = std::max<int64_t>(start, 1);
    end = std::min<int64_t>(end, static_cast<int64_t>(lines->size()));
    if (end < start) return;
    // Two references into the same function start at the same line and give one excerpt. Windows
    // around neighbouring lines start at different lines, so both are kept even where they
    // overlap.
    for (const auto& e : out)
      if (e.File == file && e.Start == start) return;
    ex.Start = start;
    ex.End = end;
    ex.Stale = stale;
    for (int64_t n = start; n <= end; ++n)
      ex.Lines.push_back(std::to_string(n) + ": " + (*lines)[static_cast<size_t>(n - 1)]);
    out.push_back(std::move(ex));
  }
};

}  // namespace

void to_json(Json& j, const CodeExcerpt& e) {
  j = Json::object();
  j["file"] = e.File;
  if (!e.Symbol.empty()) j["symbol"] = e.Symbol;
  j["start"] = e.Start;
  j["end"] = e.End;
  if (e.Total) j["total"] = e.Total;
  if (e.Stale) j["stale"] = true;
  j["lines"] = e.Lines;
}

void from_json(const Json& j, CodeExcerpt& e) {
  // Resetting first means a reused object keeps no old values; members that are missing or of the
  // wrong type then stay at their defaults instead of throwing.
  e = CodeExcerpt{};
  if (!j.is_object()) return;
  auto text = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto num = [&](const char* k, int64_t& out) {
    if (auto it = j.find(k); it != j.end() && it->is_number_integer()) out = it->get<int64_t>();
  };
  text("file", e.File);
  text("symbol", e.Symbol);
  num("start", e.Start);
  num("end", e.End);
  num("total", e.Total);
  if (auto it = j.find("stale"); it != j.end() && it->is_boolean()) e.Stale = it->get<bool>();
  if (auto it = j.find("lines"); it != j.end() && it->is_array())
    for (const auto& l : *it)
      if (l.is_string()) e.Lines.push_back(l.get<std::string>());
}

bool looksLikeFileName(std::string_view word) {
  size_t dot = word.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = word.substr(dot + 1);
  // The length limit separates extensions from most member names: "config.handler" is not a file
  // name, but "store.get" is taken for one.
  if (ext.empty() || ext.size() > 4) return false;
  return std::all_of(ext.begin(), ext.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::vector<CodeRef> extractCodeRefs(std::string_view text) {
  const Patterns& p = patterns();
  std::vector<CodeRef> out;
  // The symbol is part of the identity, so "store.go:42 (Store.Get)" also yields a separate bare
  // "Store.Get" from the dotted pass; if both resolve to the same place, the builder drops the
  // second excerpt.
  std::set<std::tuple<std::string, int64_t, std::string>> seen;
  auto add = [&](CodeRef r) {
    if (seen.emplace(r.File, r.Line, r.Symbol).second) out.push_back(std::move(r));
  };

  eachMatch<2>(p.fileLine, text, [&](size_t start, size_t end, const re2::StringPiece* g) {
    CodeRef r;
    r.File = platform::toSlash(trimSpace(sv(g[1])));
    // The pattern allows at most seven digits, so stoll can neither overflow nor throw.
    r.Line = std::stoll(std::string(sv(g[2])));
    re2::StringPiece name;
    re2::StringPiece after(text.data() + end, text.size() - end);
    // Looks back at most 120 bytes, which bounds the work per match in a long text.
    size_t from = start > 120 ? start - 120 : 0;
    re2::StringPiece before(text.data() + from, start - from);
    // A name after the reference wins over one before it. In "main.go (store.go:42)" the name
    // before looks like a file, so Symbol stays empty.
    if (RE2::PartialMatch(after, p.nameAfter, &name)) {
      r.Symbol = std::string(trimSpace(sv(name)));
    } else if (RE2::PartialMatch(before, p.callBefore, &name) && !looksLikeFileName(sv(name))) {
      r.Symbol = std::string(trimSpace(sv(name)));
    }
    add(std::move(r));
  });
  // The capital or underscore keeps ordinary dotted words out: "Store.Get" passes, "fmt.println"
  // does not.
  eachMatch<1>(p.dotted, text, [&](size_t, size_t, const re2::StringPiece* g) {
    std::string_view name = sv(g[1]);
    if (!looksLikeFileName(name) && hasUpperOrUnderscore(name))
      add(CodeRef{"", 0, std::string(name)});
  });
  // Backticks already mark the word as code, so no capital is needed: "parse" is kept, while "id"
  // is too short.
  eachMatch<1>(p.backticked, text, [&](size_t, size_t, const re2::StringPiece* g) {
    std::string_view name = sv(g[1]);
    if (!looksLikeFileName(name) && name.size() >= 3) add(CodeRef{"", 0, std::string(name)});
  });
  return out;
}

std::string checkpointText(const memory::CheckpointPayload& p) {
  std::string out;
  auto line = [&](const std::string& s) {
    out += s;
    out.push_back('\n');
  };
  // The order sets priority: references are resolved in text order within each pass, so those from
  // Next get places before those from Done.
  line(p.Next);
  for (const auto& s : p.Open)
    line(s);
  for (const auto& s : p.Traps)
    line(s);
  line(p.Status);
  for (const auto& s : p.Done)
    line(s);
  return out;
}

const Symbol* symbolAt(const index::FileRecord* rec, int64_t line, std::string_view name) {
  if (!rec) return nullptr;
  const auto all = index::proofAllSymbols(rec);
  if (!name.empty()) {
    const Symbol* best = nullptr;
    int64_t bestDist = std::numeric_limits<int64_t>::max();
    for (const Symbol* s : all) {
      if (s->name != name) continue;
      int64_t d = line >= 1 ? (s->line > line ? s->line - line : line - s->line) : 0;
      if (d < bestDist) {
        bestDist = d;
        best = s;
      }
    }
    if (best) return best;
  }
  // Also reached when a name was given but not found; the line alone then decides.
  if (line < 1) return nullptr;
  const Symbol* best = nullptr;
  for (const Symbol* s : all) {
    int64_t end = s->endLine < s->line ? s->line + 30 : s->endLine;
    if (s->line <= line && line <= end && (!best || s->line > best->line)) best = s;
  }
  return best;
}

bool generatedSourcePath(std::string_view path) {
  // The patterns below are lower-case and use "/", so the path is brought to that form first.
  std::string p = asciiLower(platform::toSlash(path));
  if (p.find("/mocks/") != std::string::npos) return true;
  std::string_view name = p;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name = name.substr(slash + 1);
  for (std::string_view s : {".pb.go", ".pb.gw.go", "_gen.go", ".generated.go", "_mock.go"})
    if (hasSuffix(name, s)) return true;
  for (std::string_view s : {"zz_generated", "mock_"})
    if (hasPrefix(name, s)) return true;
  for (std::string_view s : {".gen.", "mocks."})
    if (name.find(s) != std::string_view::npos) return true;
  return false;
}

std::vector<CodeExcerpt> resolveCodeRefs(index::StorePtr st, const std::string& root,
                                         const std::vector<CodeRef>& refs, int max) {
  ExcerptSource src(std::move(st), root);
  ExcerptBuilder b{src, static_cast<size_t>(max > 0 ? max : kExcerptDefault), {}};
  std::set<std::string, std::less<>> mentioned;
  for (const auto& r : refs)
    if (!r.File.empty()) mentioned.insert(r.File);

  for (const auto& r : refs) {
    if (b.full()) break;
    if (r.File.empty()) continue;
    const index::FileRecord* rec = src.record(r.File);
    std::string_view leaf = r.Symbol.empty() ? std::string_view() : index::symbolLeaf(r.Symbol);
    const Symbol* sym = symbolAt(rec, r.Line, leaf);
    if (!sym && !leaf.empty()) sym = symbolAt(rec, r.Line, {});
    if (sym || rec || r.Line >= 1) b.add(r.File, sym, r.Line);
  }

  for (const auto& r : refs) {
    if (b.full() || !src.hasStore()) break;
    if (!r.File.empty()) continue;
    std::string_view parent;
    std::string_view leaf = index::symbolLeaf(r.Symbol, &parent);
    if (leaf.empty()) continue;
    // best points into this vector, so it must live until b.add has returned.
    const std::vector<Symbol> found = index::searchSymbols(src.store(), leaf);
    const std::string parentDot = std::string(parent) + ".";
    const std::string parentGo = asciiLower(parent) + ".go";
    const Symbol* best = nullptr;
    std::string bestFile;
    int bestScore = -1;
    for (const auto& s : found) {
      if (s.name != leaf) continue;
      std::string file = platform::toSlash(s.file);
      int score = 0;
      // A parent match is worth 4, more than the other two together (2 + 1), so the right type in
      // a test file beats an ordinary file the text mentions. The empty check is needed because
      // parentDot would otherwise be just "." and fit any qualified name.
      if (!parent.empty() &&
          (s.parent == parent || qualOrName(s).find(parentDot) != std::string::npos ||
           hasSuffix(file, parentGo)))
        score += 4;
      if (mentioned.count(file)) score += 2;
      if (!parsers::isTestSourcePath(file) && !generatedSourcePath(file)) score += 1;
      // Strictly greater, so on a tie the earlier search result stays.
      if (score > bestScore) {
        bestScore = score;
        best = &s;
        bestFile = std::move(file);
      }
    }
    if (best) b.add(bestFile, best, best->line);
  }
  // out is a member of b, not a local of its own, so without the move the return would copy the
  // excerpts.
  return std::move(b.out);
}

std::vector<std::string> renderCodeExcerpts(const std::vector<CodeExcerpt>& excerpts, int budget) {
  std::vector<std::string> out;
  if (excerpts.empty()) return out;
  if (budget <= 0) budget = kExcerptBudget;
  out.emplace_back();
  out.emplace_back("## CODE (current source of the places above)");
  size_t used = 0;
  for (size_t i = 0; i < excerpts.size(); ++i) {
    const CodeExcerpt& e = excerpts[i];
    std::vector<std::string> block;
    std::string head =
        "--- " + e.File + ":" + std::to_string(e.Start) + "-" + std::to_string(e.End);
    if (!e.Symbol.empty()) head += " (" + e.Symbol + ")";
    if (e.Stale) head += " [file changed since the last index: lines may have moved]";
    block.push_back(std::move(head));
    block.insert(block.end(), e.Lines.begin(), e.Lines.end());
    if (e.Total > 0)
      block.push_back("… " + std::to_string(e.Total - static_cast<int64_t>(e.Lines.size())) +
                      " more lines (" + std::to_string(e.Total) +
                      " in total) — read the file from line " + std::to_string(e.End + 1) +
                      " for the rest");
    // The extra byte per line stands for the line break once the lines are joined.
    size_t size = 0;
    for (const auto& l : block)
      size += l.size() + 1;
    // A block is shown whole or not at all, and the first that does not fit ends the list even if
    // a later one would. With 2000 of 3000 bytes used, a block of 1200 stops here; the count
    // includes it. The heading and this note are not charged to the budget.
    if (used + size > static_cast<size_t>(budget)) {
      out.push_back("… " + std::to_string(excerpts.size() - i) +
                    " more places omitted (code budget " + std::to_string(budget) +
                    " chars): " + e.File);
      break;
    }
    used += size;
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

}  // namespace zv::knowledge
