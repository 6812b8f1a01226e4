#include "knowledge/codemapplaces.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "base/recordreader.h"
#include "base/text.h"
#include "knowledge/resolve.h"
#include "memory/records.h"
#include "projects/memreaders.h"

namespace zv::knowledge {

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

CodeMapEntry codemapWhereIn(index::ProofSource& src, CodeMapEntry m) {
  m.Where.clear();
  m.Files.clear();
  std::vector<std::string> kws = codemapKeywords(m);
  if (m.Symbols.empty() && kws.empty()) return m;
  m.Where = resolveRefsIn(&src, m.Symbols, kws);
  std::set<std::string> seen;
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
  for (CodeMapEntry& m : maps)
    m = codemapWhereIn(src, std::move(m));
  return maps;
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
  r.codemapWhere = [](const projects::StorePtr& st, const std::string& root, const Json& j) {
    CodeMapEntry m;
    if (!j.is_object() || !codeMapFromJson(j, m).isOk()) return j;
    return codeMapToJson(codemapWhere(st, root, std::move(m)));
  };
  projects::setCodeMapRecordReaders(std::move(r));
}

}  // namespace zv::knowledge
