/*
 * Turns recorded names into places in the current code, and files back into names. codemapWhere
 * and codemapsWhere find a store, build a ProofSource and pass each map to codemapWhereIn, which
 * resolves the names and collects the files; the list form adds a memo that lives as long as its
 * source. Trap reading and name picking stand apart from that path but use the same name cleaning.
 * The installer offers the map operations to the projects layer as functions over JSON.
 */
#include "knowledge/codemapplaces.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "base/recordreader.h"
#include "base/text.h"
#include "knowledge/coderefs.h"
#include "knowledge/relevance.h"
#include "knowledge/resolve.h"
#include "memory/records.h"
#include "projects/memreaders.h"

namespace zv::knowledge {

// An object whose fields have the wrong type falls through to the end of the loop and is kept as
// raw text: {"text": 7} becomes that very string. A bare 42 becomes "42", and null is dropped.
PayloadTraps payloadTraps(std::string_view raw) {
  PayloadTraps out;
  auto elems = parseArrayRaw(raw);
  if (!elems) {
    std::string one = memory::rawString(raw);
    if (!one.empty()) out.texts.push_back(std::move(one));
    return out;
  }
  for (const std::string& e : *elems) {
    auto j = parseJSON(e);
    if (j && j->is_string()) {
      std::string t(trimSpace(j->get<std::string>()));
      if (!t.empty()) {
        out.texts.push_back(std::move(t));
        continue;
      }
    } else if (j && j->is_object()) {
      memory::TrapRef ref;
      RecordReader r(*j);
      r.text("text", ref.Text).texts("symbols", ref.Symbols).texts("keywords", ref.Keywords);
      r.text("topic", ref.Topic);
      if (r.error().isOk()) {
        ref.Text = std::string(trimSpace(ref.Text));
        if (ref.Text.empty()) continue;
        ref.Symbols = cleanNames(ref.Symbols);
        ref.Keywords = cleanKeywords(ref.Keywords);
        // The text is copied before ref is moved away. Symbols ["a/b"] with keywords ["ab"] clean
        // down to nothing, so such a trap gives a text and no ref.
        out.texts.push_back(ref.Text);
        if (!ref.Symbols.empty() || !ref.Keywords.empty()) out.refs.push_back(std::move(ref));
        continue;
      }
    }
    std::string_view t = trimSpace(e);
    if (t.empty() || t == "null") continue;
    out.texts.push_back(compactText(t, 400));
  }
  return out;
}

std::vector<std::string> codemapKeywords(const CodeMapEntry& m) {
  if (!m.Keywords.empty()) return m.Keywords;
  return cleanKeywords(labelToKeywords(m.Label));
}

CodeMapEntry codemapWhereIn(index::ProofSource& src, CodeMapEntry m, ResolveMemo* memo) {
  // Cleared before the early return, so a map with nothing to resolve does not keep old places.
  m.Where.clear();
  m.Files.clear();
  std::vector<std::string> kws = codemapKeywords(m);
  if (m.Symbols.empty() && kws.empty()) return m;
  m.Where = resolveRefsIn(&src, m.Symbols, kws, memo);
  std::set<std::string> seen;
  // Files keep the order of the places; the set only filters repeats.
  for (const ResolvedRef& r : m.Where)
    if (r.Found && !r.File.empty() && seen.insert(r.File).second) m.Files.push_back(r.File);
  return m;
}

CodeMapEntry codemapWhere(index::StorePtr st, const std::string& root, CodeMapEntry m) {
  index::StorePtr store = storeOr(std::move(st), root);
  if (!store) {
    m.Files.clear();
    return m;
  }
  index::ProofSource src;
  src.root = root;
  src.st = store;
  return codemapWhereIn(src, std::move(m));
}

std::vector<CodeMapEntry> codemapsWhere(index::StorePtr st, const std::string& root,
                                        std::vector<CodeMapEntry> maps) {
  index::StorePtr store = storeOr(std::move(st), root);
  if (!store) {
    for (CodeMapEntry& m : maps)
      m.Files.clear();
    return maps;
  }
  index::ProofSource src;
  src.root = root;
  src.st = store;
  ResolveMemo memo;
  for (CodeMapEntry& m : maps)
    m = codemapWhereIn(src, std::move(m), &memo);
  return maps;
}

// The order is the one extractCodeRefs returns, which can differ from that of the text: "`Zed`
// then Alpha.Beta" gives Alpha.Beta first.
std::vector<std::string> textSymbolNames(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const CodeRef& r : extractCodeRefs(text)) {
    if (r.Symbol.empty() || !seen.insert(r.Symbol).second) continue;
    out.push_back(r.Symbol);
  }
  return out;
}

std::vector<memory::TrapRef> checkpointTraps(const memory::CheckpointPayload& cp) {
  // Points into cp, which outlives this table. When two refs have the same text, the later one
  // wins.
  std::map<std::string, const memory::TrapRef*> byText;
  for (const memory::TrapRef& r : cp.TrapRefs)
    byText[r.Text] = &r;
  std::vector<memory::TrapRef> out;
  out.reserve(cp.Traps.size());
  for (const std::string& t : cp.Traps) {
    if (auto it = byText.find(t); it != byText.end()) {
      out.push_back(*it->second);
      continue;
    }
    memory::TrapRef r;
    r.Text = t;
    r.Symbols = textSymbolNames(t);
    out.push_back(std::move(r));
  }
  return out;
}

// The store lookup comes last, after the cheap tests. The length test counts the leaf alone, so
// Store.Get is refused for its 3-byte Get.
bool codemapNameWorth(index::Store* st, const Symbol& s) {
  const std::string& name = s.qualified.empty() ? s.name : s.qualified;
  const std::string leaf(index::symbolLeaf(name));
  if (!anchorSymbolKinds().count(s.kind)) return false;
  if (leaf.size() < 4) return false;
  if (name.find_first_of(" {}()[]") != std::string::npos) return false;
  if (hasPrefix(name, ".")) return false;
  if (st != nullptr && st->symbolsNamed(leaf).size() > 3) return false;
  return true;
}

std::vector<std::string> codemapSymbolsFromFiles(index::StorePtr st, const std::string& root,
                                                 const std::vector<std::string>& files,
                                                 const std::vector<std::string>& names) {
  // Given names are not cut to the limit: with 12 or more of them the loop ends at once and all
  // are returned.
  std::vector<std::string> out = cleanNames(names);
  std::set<std::string> present(out.begin(), out.end());
  if (files.empty()) return out;
  // An empty list has returned by now, so this cannot divide by zero. One file gives 12, lowered
  // to 4; 6 files give 2; 20 files give 0, raised to 2.
  size_t quota = kCodeMapPickMax / files.size();
  quota = std::clamp<size_t>(quota, 2, 4);
  index::ProofSource src;
  src.root = root;
  src.st = st;
  for (const std::string& f : files) {
    if (out.size() >= kCodeMapPickMax) break;
    std::string slash = f;
    std::replace(slash.begin(), slash.end(), '\\', '/');
    if (hasSuffix(slash, "/")) continue;
    const std::string rel = index::proofRel(root, f);
    std::vector<Symbol> syms;
    // A readable file is parsed as it is now, and is skipped if that gives no record. The stored
    // record serves only for a file that cannot be read.
    if (src.read(rel) != nullptr) {
      const index::FileRecord* rec = src.symbols(rel);
      if (rec == nullptr) continue;
      syms = rec->Symbols;
    } else {
      index::CachedRecordPtr rec = st ? st->cachedFile(rel) : nullptr;
      if (!rec) continue;
      for (const index::CachedSymbol& c : rec->Symbols)
        syms.push_back(c.toSymbol());
    }
    for (Symbol& s : syms)
      if (s.file.empty()) s.file = rel;
    size_t added = 0;
    for (const Symbol& s : briefRankSymbols(syms, 0)) {
      if (added >= quota || out.size() >= kCodeMapPickMax) break;
      const std::string& name = s.qualified.empty() ? s.name : s.qualified;
      // Neither a repeat nor a refused name uses up the quota, so the walk goes on down the
      // ranking.
      if (present.count(name)) continue;
      if (!codemapNameWorth(st.get(), s)) continue;
      present.insert(name);
      out.push_back(name);
      ++added;
    }
  }
  return out;
}

void installCodeMapRecordReaders() {
  projects::CodeMapRecordReaders r;
  r.listCodeMaps = [](const projects::SessionsDBPtr& sdb) {
    std::vector<Json> out;
    if (auto store = CodeMapStore::of(sdb))
      for (const CodeMapEntry& m : store->ListAll())
        out.push_back(codeMapToJson(m));
    return out;
  };
  r.getCodeMap = [](const projects::SessionsDBPtr& sdb,
                    std::string_view id) -> std::optional<Json> {
    auto store = CodeMapStore::of(sdb);
    if (!store) return std::nullopt;
    auto m = store->Get(trimSpace(id));
    if (!m) return std::nullopt;
    return codeMapToJson(*m);
  };
  // JSON that cannot be read as a code map comes back unchanged.
  r.codemapWhere = [](const projects::StorePtr& st, const std::string& root, const Json& j) {
    CodeMapEntry m;
    if (!j.is_object() || !codeMapFromJson(j, m).isOk()) return j;
    return codeMapToJson(codemapWhere(st, root, std::move(m)));
  };
  projects::setCodeMapRecordReaders(std::move(r));
}

}  // namespace zv::knowledge
