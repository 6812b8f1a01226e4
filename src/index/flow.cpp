#include "index/flow.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>

#include "base/text.h"
#include "index/callsite.h"

namespace zv::index {
namespace {

// A symbol of the index with the record that holds it.
struct Def {
  const CachedSymbol* sym = nullptr;
  const CachedRecord* rec = nullptr;
  bool markup() const { return isMarkupLanguage(rec->Language.view()); }
};

// The names a person may ask the flow for. Keys view into the cached records
// (kept alive by the flat list) or into `composed` for the "Type.method" keys.
struct NameMap {
  std::unordered_map<std::string_view, Def> m;
  std::deque<std::string> composed;
  auto find(std::string_view k) const { return m.find(k); }
  auto end() const { return m.end(); }
};

// Under a name: a shallower symbol wins, at equal depth one read from code
// over one of a markup or data file, else the first. Under a qualified or
// "Type.method" name the later one, unless it would put markup over code.
void buildNameMap(const FlatEntries& flat, NameMap& nm) {
  auto& m = nm.m;
  m.reserve(flat.entries.size() * 2);
  auto overwrite = [&](std::string_view key, Def d) {
    auto [it, fresh] = m.try_emplace(key, d);
    if (!fresh && !(d.markup() && !it->second.markup())) it->second = d;
  };
  for (const SymEntry* e : flat.entries) {
    if (e->member()) continue;  // reached through their owners below
    const CachedSymbol* s = e->sym;
    const Def d{s, e->rec};
    auto [it, fresh] = m.try_emplace(s->name.view(), d);
    if (!fresh) {
      const Def& held = it->second;
      if (s->depth() < held.sym->depth() ||
          (s->depth() == held.sym->depth() && held.markup() && !d.markup()))
        it->second = d;
    }
    if (!s->qualified.empty()) overwrite(s->qualified, d);
    for (const CachedSymbol& meth : s->methods) {
      nm.composed.push_back(std::string(s->name.str()) + "." + std::string(meth.name.str()));
      overwrite(nm.composed.back(), Def{&meth, e->rec});
      m.try_emplace(meth.name.view(), Def{&meth, e->rec});
    }
  }
}

// The exact key, else the first key in byte order that begins with the name,
// else the first that contains it (case ignored).
const Def* findSymbolFuzzy(const NameMap& nm, std::string_view name) {
  auto it = nm.m.find(name);
  if (it != nm.m.end()) return &it->second;
  std::vector<std::pair<std::string_view, const Def*>> keys;
  keys.reserve(nm.m.size());
  for (const auto& [k, v] : nm.m)
    keys.emplace_back(k, &v);
  std::sort(keys.begin(), keys.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string lname = toLower(name);
  for (const auto& [k, v] : keys)
    if (hasPrefix(toLower(k), lname)) return v;
  for (const auto& [k, v] : keys)
    if (toLower(k).find(lname) != std::string::npos) return v;
  return nullptr;
}

// The definition a call made in `from` reaches: of the code symbols named so
// (their name, or their qualified or "Owner.member" name for a dotted call),
// members included, the nearest (CallPlace), then the shallowest, then the
// first in flat order; a name the search map alone holds is taken from it
// when it is code. None when no code bears the name.
class CallResolver {
 public:
  CallResolver(const FlatEntries& flat, const NameMap& nm) : flat_(flat), nm_(nm) {}

  std::optional<Def> resolve(std::string_view call, const CachedRecord& from) {
    const CallSite& site = siteOf(from);
    std::optional<Def> best;
    CallPlace bestPlace = CallPlace::Markup;
    int32_t bestDepth = 0;
    auto offer = [&](const SymEntry& e) {
      const CallPlace place = site.placeOf(e.rec->Path, e.rec->Language.view());
      if (place == CallPlace::Markup) return;
      const int32_t depth = e.symDepth();
      if (best && (place > bestPlace || (place == bestPlace && depth >= bestDepth))) return;
      best = Def{e.sym, e.rec};
      bestPlace = place;
      bestDepth = depth;
    };
    for (uint32_t pos : flat_.positionsNamed(call, true))
      offer(*flat_.entries[pos]);
    const size_t dot = call.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < call.size()) {
      for (uint32_t pos : flat_.positionsNamed(call.substr(dot + 1), true)) {
        const SymEntry& e = *flat_.entries[pos];
        const CachedSymbol* owner = e.owner();
        const bool named = owner ? call.size() == owner->name.size() + 1 + e.sym->name.size() &&
                                       hasPrefix(call, owner->name.view()) &&
                                       call[owner->name.size()] == '.'
                                 : e.sym->qualified == call;
        if (named) offer(e);
      }
    }
    if (!best) {
      auto it = nm_.find(call);
      if (it != nm_.end() && !it->second.markup()) best = it->second;
    }
    return best;
  }

 private:
  const CallSite& siteOf(const CachedRecord& rec) {
    auto it = sites_.find(&rec);
    if (it == sites_.end()) it = sites_.emplace(&rec, callSiteOf(rec)).first;
    return it->second;
  }

  const FlatEntries& flat_;
  const NameMap& nm_;
  std::unordered_map<const CachedRecord*, CallSite> sites_;
};

// A node of a symbol: its file is the record's path when the symbol has none
// of its own (a member).
FlowNode nodeOf(const Def& d) {
  const CachedSymbol& s = *d.sym;
  FlowNode n;
  n.Symbol = s.name.str();
  n.Kind = s.kind.str();
  n.Domain = s.domain();
  n.File = s.file.empty() ? d.rec->Path : s.file.str();
  n.Line = s.line;
  n.Intent = s.intent();
  return n;
}

// The tree under construction, level by level: every node with the call that
// led to it, its parent and its children by index.
struct Work {
  FlowNode node;
  Def def;               // no symbol for cycle and extern nodes
  std::string_view via;  // the call text (empty for the root)
  int64_t parent = -1;
  int depth = 0;
  std::vector<size_t> kids;
};

FlowNode assemble(std::vector<Work>& w, size_t i) {
  FlowNode n = std::move(w[i].node);
  n.Children.reserve(w[i].kids.size());
  for (size_t k : w[i].kids)
    n.Children.push_back(assemble(w, k));
  return n;
}

std::string parts(const FlowNode& n) {
  std::string out = n.Symbol;
  if (!n.Domain.empty()) out += fmt::format("  [{}]", n.Domain);
  if (!n.File.empty()) out += fmt::format("  {}:{}", n.File, n.Line);
  if (!n.Intent.empty()) out += fmt::format("  — {}", n.Intent);
  return out;
}

void renderNode(std::string& out, const FlowNode& n, const std::string& prefix, bool last) {
  out += prefix;
  out += last ? "└─ " : "├─ ";
  if (n.Cycle) {
    out += fmt::format("↺ {}  (cycle)\n", n.Symbol);
  } else if (n.Extern) {
    out += fmt::format("⊙ {}  [extern]\n", n.Symbol);
  } else {
    out += parts(n) + "\n";
  }
  std::string childPrefix = prefix + (last ? "   " : "│  ");
  for (size_t i = 0; i < n.Children.size(); ++i)
    renderNode(out, n.Children[i], childPrefix, i + 1 == n.Children.size());
}

Json nodeJson(const FlowNode& n) {
  Json j = Json::object();
  j["Symbol"] = n.Symbol;
  j["Kind"] = n.Kind;
  j["Domain"] = n.Domain;
  j["File"] = n.File;
  j["Line"] = n.Line;
  j["Intent"] = n.Intent;
  j["Extern"] = n.Extern;
  j["Cycle"] = n.Cycle;
  if (n.Children.empty()) {
    j["Children"] = nullptr;
  } else {
    Json kids = Json::array();
    for (const auto& c : n.Children)
      kids.push_back(nodeJson(c));
    j["Children"] = std::move(kids);
  }
  return j;
}

}  // namespace

Result<FlowNode> buildFlow(Store& store, std::string_view name, int maxDepth, int64_t maxNodes) {
  FlatEntriesPtr flat = store.flatEntries();
  NameMap m;
  buildNameMap(*flat, m);
  const Def* root = findSymbolFuzzy(m, name);
  if (!root) return Status::error(fmt::format("symbol not found: {}", name));
  CallResolver calls(*flat, m);

  std::vector<Work> w;
  w.push_back(Work{nodeOf(*root), *root, "", -1, 0, {}});
  int64_t count = 1, omitted = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const Def from = w[i].def;
    const int depth = w[i].depth;
    if (!from.sym || depth >= maxDepth) continue;
    for (const IStr& call : from.sym->calls) {
      if (count >= maxNodes) {
        ++omitted;
        continue;
      }
      std::string_view c = call.view();
      bool cycle = false;
      for (int64_t j = static_cast<int64_t>(i); j > 0; j = w[static_cast<size_t>(j)].parent) {
        if (w[static_cast<size_t>(j)].via == c) {
          cycle = true;
          break;
        }
      }
      Work k;
      k.parent = static_cast<int64_t>(i);
      k.depth = depth + 1;
      k.via = c;
      if (cycle) {
        k.node.Symbol = c;
        k.node.Cycle = true;
      } else if (std::optional<Def> to = calls.resolve(c, *from.rec)) {
        k.node = nodeOf(*to);
        k.def = *to;
      } else {
        k.node.Symbol = c;
        k.node.Extern = true;
      }
      w[i].kids.push_back(w.size());
      w.push_back(std::move(k));
      ++count;
    }
  }
  FlowNode tree = assemble(w, 0);
  tree.Omitted = omitted;
  tree.Truncated = omitted > 0;
  tree.NodeLimit = maxNodes;
  return tree;
}

std::string renderFlow(const FlowNode& root) {
  std::string out = fmt::format("=== flow: {} ===\n", root.Symbol);
  if (!root.Intent.empty()) out += fmt::format("intent: {}\n", root.Intent);
  out += "\n";
  out += "◆ " + parts(root) + "\n";
  for (size_t i = 0; i < root.Children.size(); ++i)
    renderNode(out, root.Children[i], "   ", i + 1 == root.Children.size());
  if (root.Truncated)
    out += fmt::format("… +{} more calls left out: the flow stops at {} nodes\n", root.Omitted,
                       root.NodeLimit);
  return out;
}

Json flowToJson(const FlowNode& root) {
  Json j = nodeJson(root);
  if (root.Truncated) j["truncated"] = true;
  return j;
}

}  // namespace zv::index
