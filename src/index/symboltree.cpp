#include "index/symboltree.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "index/callsite.h"

namespace zv::index {

void to_json(Json& j, const TreeNode& n) {
  j = Json::object();
  j["name"] = n.Name;
  j["file"] = n.File;
  j["line"] = n.Line;
  j["kind"] = n.Kind;
  if (!n.Children.empty()) j["children"] = n.Children;
}

namespace {

// One indexed symbol as the tree sees it. The texts point into the records
// the caller keeps alive.
struct SymRef {
  std::string_view name;  // Qualified, else Symbol
  std::string_view leaf;  // Symbol
  std::string_view file;
  std::string_view kind;
  int64_t line = 0;
  int64_t depth = 0;
  size_t callsBegin = 0, callsEnd = 0;  // range in Tables::calls
  uint32_t rec = 0;                     // its record in Tables::recs
};

// A record as the resolution of calls reads it.
struct RecInfo {
  std::string_view path, language;
  std::vector<std::string_view> imports;
  bool markup = false;
};

struct Tables {
  std::vector<RecInfo> recs;
  std::vector<SymRef> refs;
  std::vector<std::string_view> calls;
  std::unordered_map<std::string_view, size_t> byName;
  std::unordered_map<std::string_view, std::vector<size_t>> callers;
  // Every symbol under its name, its qualified name and, for a member,
  // "Owner.member": the definitions a call may reach.
  std::unordered_map<std::string_view, std::vector<size_t>> defs;
  std::deque<std::string> composed;  // the "Owner.member" texts

  bool markup(size_t ref) const { return recs[refs[ref].rec].markup; }

  template <class Sym>
  size_t add(const Sym& s, std::string_view recPath, std::string_view owner) {
    SymRef r;
    r.leaf = s.name;
    std::string_view qual = s.qualified;
    r.name = qual.empty() ? r.leaf : qual;
    std::string_view file = s.file;
    r.file = file.empty() ? recPath : file;
    r.kind = s.kind;
    r.line = s.line;
    r.depth = s.depth;
    r.rec = static_cast<uint32_t>(recs.size() - 1);
    r.callsBegin = calls.size();
    for (const auto& c : s.calls)
      calls.push_back(std::string_view(c));
    r.callsEnd = calls.size();
    const size_t idx = refs.size();
    refs.push_back(r);
    // The least nested of a name, at equal depth code before markup, else
    // the first; under a qualified name the last, unless markup over code.
    auto [it, fresh] = byName.try_emplace(r.leaf, idx);
    if (!fresh) {
      const SymRef& held = refs[it->second];
      if (r.depth < held.depth || (r.depth == held.depth && markup(it->second) && !markup(idx)))
        it->second = idx;
    }
    if (!qual.empty()) {
      auto [q, qfresh] = byName.try_emplace(qual, idx);
      if (!qfresh && !(markup(idx) && !markup(q->second))) q->second = idx;
    }
    defs[r.leaf].push_back(idx);
    if (!qual.empty() && qual != r.leaf) defs[qual].push_back(idx);
    if (!owner.empty()) {
      composed.push_back(std::string(owner) + "." + std::string(r.leaf));
      const std::string_view ownerDotMember = composed.back();
      byName.try_emplace(ownerDotMember, idx);
      if (ownerDotMember != qual) defs[ownerDotMember].push_back(idx);
    }
    for (size_t i = r.callsBegin; i < r.callsEnd; ++i)
      callers[calls[i]].push_back(idx);
    return idx;
  }

  template <class Rec>
  void addRecord(const Rec& rec) {
    RecInfo info;
    info.path = rec.Path;
    info.language = rec.Language;
    for (const auto& imp : rec.Imports)
      info.imports.push_back(std::string_view(imp));
    info.markup = isMarkupLanguage(info.language);
    recs.push_back(std::move(info));
    std::string_view path = rec.Path;
    for (const auto& top : rec.Symbols) {
      add(top, path, {});
      for (const auto& m : top.methods)
        add(m, path, top.name);
    }
  }

  const SymRef* find(std::string_view n) const {
    auto it = byName.find(n);
    return it == byName.end() ? nullptr : &refs[it->second];
  }
};

// The definition a call made by one symbol reaches: of the code symbols
// bearing the call's name, the nearest to the caller's file (CallPlace),
// then the least nested, then the first in index order; none when no code
// bears it.
class CallResolver {
 public:
  explicit CallResolver(const Tables& t) : t_(t) {}

  size_t resolve(std::string_view call, const SymRef& from) {
    auto it = t_.defs.find(call);
    if (it == t_.defs.end()) return SIZE_MAX;
    const CallSite& site = siteOf(from.rec);
    size_t best = SIZE_MAX;
    CallPlace bestPlace = CallPlace::Markup;
    for (size_t idx : it->second) {
      const SymRef& r = t_.refs[idx];
      const RecInfo& rec = t_.recs[r.rec];
      const CallPlace place =
          rec.markup
              ? CallPlace::Markup
              : (r.rec == from.rec ? CallPlace::SameFile : site.placeOf(rec.path, rec.language));
      if (place == CallPlace::Markup) continue;
      if (best != SIZE_MAX &&
          (place > bestPlace || (place == bestPlace && r.depth >= t_.refs[best].depth)))
        continue;
      best = idx;
      bestPlace = place;
    }
    return best;
  }

 private:
  const CallSite& siteOf(uint32_t rec) {
    auto it = sites_.find(rec);
    if (it == sites_.end()) {
      const RecInfo& r = t_.recs[rec];
      it = sites_.emplace(rec, callSiteOf(r.path, r.language, r.imports)).first;
    }
    return it->second;
  }

  const Tables& t_;
  std::unordered_map<uint32_t, CallSite> sites_;
};

// One node of a side while it grows level by level. Each node's children are
// added in one go, so they sit together: [begin, end) in the node list.
struct Flat {
  size_t ref = 0;
  std::string_view key;  // the name put on the path for this node
  long parent = -1;      // -1: a child of the root
  int left = 0;          // levels left below this node
  size_t begin = 0, end = 0;
};

class Side {
 public:
  Side(const Tables& t, std::string_view rootPathName, int64_t cap)
      : t_(t), calls_(t), rootName_(rootPathName), cap_(cap) {}

  // Callers of `s` become the children of `parent`.
  bool callersOf(long parent, const SymRef& s, int left) {
    return grow(parent, left, [&](auto&& offer) {
      auto it = t_.callers.find(s.leaf);
      if (it == t_.callers.end()) return true;
      for (size_t idx : it->second) {
        const SymRef& c = t_.refs[idx];
        if (c.name == s.name) continue;
        if (!offer(idx, c.name, c.name)) return false;
      }
      return true;
    });
  }

  // The indexed symbols that `e` (reached as `n`) calls become the children
  // of `parent`: each call resolved from e's file to code.
  bool calleesOf(long parent, const SymRef& e, std::string_view n, int left) {
    return grow(parent, left, [&](auto&& offer) {
      for (size_t i = e.callsBegin; i < e.callsEnd; ++i) {
        std::string_view call = t_.calls[i];
        if (call == n) continue;
        if (!offer(calls_.resolve(call, e), call, call)) return false;
      }
      return true;
    });
  }

  std::vector<Flat> nodes;
  size_t rootBegin = 0, rootEnd = 0;
  bool truncated = false;

  std::vector<TreeNode> build(size_t begin, size_t end) const {
    std::vector<TreeNode> out;
    out.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      const Flat& f = nodes[i];
      const SymRef& r = t_.refs[f.ref];
      TreeNode n{std::string(r.name), std::string(r.file), r.line, std::string(r.kind), {}};
      n.Children = build(f.begin, f.end);
      out.push_back(std::move(n));
    }
    return out;
  }

 private:
  bool onPath(long parent, std::string_view name) const {
    for (long p = parent; p >= 0; p = nodes[static_cast<size_t>(p)].parent)
      if (nodes[static_cast<size_t>(p)].key == name) return true;
    return name == rootName_;
  }

  // Runs `each` with an offer function: (ref or SIZE_MAX for a name the
  // index does not hold, the name taken at this level, the path name). False
  // once the cap stops the side.
  template <class Each>
  bool grow(long parent, int left, Each&& each) {
    const size_t begin = nodes.size();
    bool ok = true;
    if (left > 0) {
      std::unordered_set<std::string_view> taken;
      ok = each([&](size_t ref, std::string_view takenName, std::string_view key) {
        if (taken.count(takenName) != 0) return true;
        if (onPath(parent, key)) return true;
        taken.insert(takenName);
        if (ref == SIZE_MAX) return true;
        if (cap_ > 0 && static_cast<int64_t>(nodes.size()) >= cap_) {
          truncated = true;
          return false;
        }
        nodes.push_back(Flat{ref, key, parent, left - 1, 0, 0});
        return true;
      });
    }
    const size_t end = nodes.size();
    if (parent < 0) {
      rootBegin = begin;
      rootEnd = end;
    } else {
      nodes[static_cast<size_t>(parent)].begin = begin;
      nodes[static_cast<size_t>(parent)].end = end;
    }
    return ok;
  }

  const Tables& t_;
  CallResolver calls_;
  std::string_view rootName_;
  int64_t cap_;
};

Result<TreeView> buildFromTables(const Tables& t, std::string_view name, int up, int down,
                                 int64_t maxNodes) {
  const SymRef* root = t.find(name);
  if (root == nullptr) return Status::error("symbol not found: " + std::string(name));
  TreeView v;
  v.Symbol = TreeNode{
      std::string(root->name), std::string(root->file), root->line, std::string(root->kind), {}};

  Side callers(t, root->name, maxNodes);
  if (callers.callersOf(-1, *root, up)) {
    for (size_t i = 0; i < callers.nodes.size(); ++i) {
      const Flat f = callers.nodes[i];
      if (!callers.callersOf(static_cast<long>(i), t.refs[f.ref], f.left)) break;
    }
  }
  v.Callers = callers.build(callers.rootBegin, callers.rootEnd);

  Side callees(t, name, maxNodes);
  if (callees.calleesOf(-1, *root, name, down)) {
    for (size_t i = 0; i < callees.nodes.size(); ++i) {
      const Flat f = callees.nodes[i];
      if (!callees.calleesOf(static_cast<long>(i), t.refs[f.ref], f.key, f.left)) break;
    }
  }
  v.Callees = callees.build(callees.rootBegin, callees.rootEnd);
  v.Truncated = callers.truncated || callees.truncated;
  return v;
}

}  // namespace

Result<TreeView> buildSymbolTree(Store& store, std::string_view name, int up, int down,
                                 int64_t maxNodes) {
  RecordListPtr files = store.cachedFiles();
  Tables t;
  if (files) {
    for (const CachedRecordPtr& rec : *files)
      t.addRecord(*rec);
  }
  return buildFromTables(t, name, up, down, maxNodes);
}

Result<TreeView> buildSymbolTreeFrom(const std::vector<FileRecord>& files, std::string_view name,
                                     int up, int down, int64_t maxNodes) {
  Tables t;
  for (const FileRecord& rec : files)
    t.addRecord(rec);
  return buildFromTables(t, name, up, down, maxNodes);
}

}  // namespace zv::index
