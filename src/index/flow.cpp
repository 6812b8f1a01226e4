#include "index/flow.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "base/text.h"

namespace zv::index {
namespace {

// Keys view into the cached records (kept alive by the flat list) or into
// `composed` for the "Type.method" keys.
struct NameMap {
  std::unordered_map<std::string_view, const CachedSymbol*> m;
  std::deque<std::string> composed;
  auto find(std::string_view k) const { return m.find(k); }
  auto end() const { return m.end(); }
};

void buildNameMap(const FlatEntries& flat, NameMap& nm) {
  auto& m = nm.m;
  m.reserve(flat.entries.size() * 2);
  for (const SymEntry* e : flat.entries) {
    const CachedSymbol* s = e->sym;
    auto [it, fresh] = m.try_emplace(s->name.view(), s);
    if (!fresh && s->depth < it->second->depth) it->second = s;
    if (!s->qualified.empty()) m[s->qualified] = s;
    for (const CachedSymbol& meth : s->methods) {
      nm.composed.push_back(s->name.str() + "." + meth.name.str());
      m[nm.composed.back()] = &meth;
      m.try_emplace(meth.name.view(), &meth);
    }
  }
}

// The exact key, else the first key in byte order that begins with the name,
// else the first that contains it (case ignored).
const CachedSymbol* findSymbolFuzzy(const NameMap& nm, std::string_view name) {
  auto it = nm.m.find(name);
  if (it != nm.m.end()) return it->second;
  std::vector<std::pair<std::string_view, const CachedSymbol*>> keys(nm.m.begin(), nm.m.end());
  std::sort(keys.begin(), keys.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string lname = toLower(name);
  for (const auto& [k, v] : keys)
    if (hasPrefix(toLower(k), lname)) return v;
  for (const auto& [k, v] : keys)
    if (toLower(k).find(lname) != std::string::npos) return v;
  return nullptr;
}

FlowNode nodeOf(const CachedSymbol& s) {
  FlowNode n;
  n.Symbol = s.name.str();
  n.Kind = s.kind.str();
  n.Domain = s.domain.str();
  n.File = s.file.str();
  n.Line = s.line;
  n.Intent = s.intent;
  return n;
}

// The tree under construction, level by level: every node with the call that
// led to it, its parent and its children by index.
struct Work {
  FlowNode node;
  const CachedSymbol* sym = nullptr;  // null for cycle and extern nodes
  std::string_view via;               // the call text (empty for the root)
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
  const CachedSymbol* root = findSymbolFuzzy(m, name);
  if (!root) return Status::error(fmt::format("symbol not found: {}", name));

  std::vector<Work> w;
  w.push_back(Work{nodeOf(*root), root, "", -1, 0, {}});
  int64_t count = 1, omitted = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const CachedSymbol* sym = w[i].sym;
    const int depth = w[i].depth;
    if (!sym || depth >= maxDepth) continue;
    for (const IStr& call : sym->calls) {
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
      } else if (auto it = m.find(c); it != m.end()) {
        k.node = nodeOf(*it->second);
        k.sym = it->second;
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
