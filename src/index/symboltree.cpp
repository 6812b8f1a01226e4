#include "index/symboltree.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "index/callsite.h"
#include "index/calltable.h"
#include "index/intern.h"
#include "index/readahead.h"
#include "platform/machine.h"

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

// A text's identity inside one request: equal texts have equal ids. Over
// records that share one intern pool (the store's cache) it is the address of
// the pooled copy, so matching a call to a name is a pointer comparison;
// otherwise ids come from a table of the request's own. 0: no id.
using Id = uintptr_t;

// Where a symbol sits: its record, its top-level symbol, and its member
// there (-1 for the top-level symbol itself); beside it the id of its name
// and the length of its qualified name (held to 63; 0: none), so that the
// passes over every symbol touch a symbol only where it may be a hit. A
// member's top-level symbol sits right before the members, at index
// idx - 1 - member.
// Left uninitialised when made (the list of a large project is tens of
// megabytes, every Loc of it written once by the parts that place them).
struct Loc {
  uintptr_t leaf;
  uint32_t rec;
  uint32_t top;
  int32_t member;
  uint8_t qual;
};

// One indexed symbol as the tree reads it. The texts point into the records
// the caller keeps alive.
struct SymRef {
  std::string_view name;  // Qualified, else Symbol
  std::string_view leaf;  // Symbol
  std::string_view file;
  std::string_view kind;
  int64_t line = 0;
  int64_t depth = 0;
  uint32_t rec = 0;
  size_t idx = 0;  // index order
};

// A record as the resolution of calls reads it.
struct RecInfo {
  std::string_view path, language;
  std::vector<std::string_view> imports;
  bool markup = false;
};

// A quick "surely not" before a table lookup: one bit per hash of each id
// a pass looks for (8 KiB, so that it stays in the processor's cache while a
// pass reads every symbol).
class IdFilter {
 public:
  void add(Id id) { bits_[slot(id) >> 6] |= uint64_t{1} << (slot(id) & 63); }
  bool mayHold(Id id) const { return (bits_[slot(id) >> 6] >> (slot(id) & 63) & 1) != 0; }

 private:
  static size_t slot(Id id) {
    return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> 48);
  }
  std::array<uint64_t, 1024> bits_{};
};

struct PairHash {
  size_t operator()(const std::pair<Id, Id>& p) const {
    return std::hash<Id>()(p.first) * 31 + std::hash<Id>()(p.second);
  }
};

// The symbols of the records in index order (files in path order; in a file
// each top-level symbol followed by the symbols nested directly in it), and
// the two lookups the tree walks, filled only for the names a request
// reaches: a name's entries are gathered in one pass over every symbol, for
// a whole level of the tree at a time, and hold the same symbols in the same
// order as a table of every name would.
//   - callers: a call name -> the symbols whose calls hold it (once per
//     occurrence), in index order;
//   - defs: every symbol under its name, its qualified name and, for a
//     member, "Owner.member": the definitions a call may reach.
template <class Rec>
class Tables {
 public:
  using Sym = typename decltype(Rec::Symbols)::value_type;

  // The records as given; pool: the one pool of all their texts, or null;
  // parts: the passes over every symbol run in that many ranges at once.
  Tables(const std::vector<const Rec*>& recs, const InternPool* pool, size_t parts)
      : pool_(pool), parts_(std::max<size_t>(1, parts)) {
    recs_ = recs;
    info_.resize(recs.size());
    // Where each record's symbols start in index order.
    std::vector<size_t> first(recs.size() + 1, 0);
    auto count = [&](size_t begin, size_t end) {
      for (size_t ri = begin; ri < end; ++ri) {
        const Rec& r = *recs[ri];
        size_t n = r.Symbols.size();
        for (const Sym& top : r.Symbols)
          n += top.methods.size();
        first[ri + 1] = n;
        info_[ri].path = r.Path;
        info_[ri].language = r.Language;
        info_[ri].markup = isMarkupLanguage(info_[ri].language);
      }
    };
    // Local ids are numbered in index order, so without a pool one thread
    // numbers them before the symbols are placed.
    if (pool_ == nullptr) {
      count(0, recs.size());
      for (const Rec* r : recs)
        for (const Sym& top : r->Symbols) {
          localIds(top);
          for (const Sym& m : top.methods)
            localIds(m);
        }
    } else {
      inRecordParts(count);
    }
    for (size_t ri = 0; ri < recs.size(); ++ri)
      first[ri + 1] += first[ri];
    count_ = first.back();
    locs_ = std::make_unique_for_overwrite<Loc[]>(count_);
    auto place = [&](size_t begin, size_t end) {
      for (size_t ri = begin; ri < end; ++ri) {
        const Rec& r = *recs[ri];
        Loc* at = locs_.get() + first[ri];
        for (uint32_t ti = 0; ti < r.Symbols.size(); ++ti) {
          const Sym& top = r.Symbols[ti];
          *at++ = locOf(top, static_cast<uint32_t>(ri), ti, -1);
          for (int32_t mi = 0; mi < static_cast<int32_t>(top.methods.size()); ++mi)
            *at++ = locOf(top.methods[static_cast<size_t>(mi)], static_cast<uint32_t>(ri), ti, mi);
        }
      }
    };
    if (pool_ == nullptr) {
      place(0, recs.size());
    } else {
      inRecordParts(place);
    }
  }

  size_t size() const { return count_; }

  const Sym& sym(size_t idx) const {
    const Loc& l = locs_[idx];
    const Sym& top = recs_[l.rec]->Symbols[l.top];
    return l.member < 0 ? top : top.methods[static_cast<size_t>(l.member)];
  }

  SymRef ref(size_t idx) const {
    const Loc& l = locs_[idx];
    const Sym& s = sym(idx);
    SymRef r;
    r.leaf = s.name;
    std::string_view qual = s.qualified;
    r.name = qual.empty() ? r.leaf : qual;
    std::string_view file = s.file;
    r.file = file.empty() ? std::string_view(recs_[l.rec]->Path) : file;
    r.kind = s.kind;
    r.line = s.line;
    r.depth = depthOf(s);
    r.rec = l.rec;
    r.idx = idx;
    return r;
  }

  // The record's imports as the resolution of calls reads them.
  const RecInfo& rec(uint32_t ri) {
    RecInfo& info = info_[ri];
    if (info.imports.empty() && !recs_[ri]->Imports.empty())
      for (const auto& imp : recs_[ri]->Imports)
        info.imports.push_back(std::string_view(imp));
    return info;
  }
  const RecInfo& recInfo(uint32_t ri) const { return info_[ri]; }

  bool markup(size_t idx) const { return info_[locs_[idx].rec].markup; }

  // The symbol a name stands for: under a symbol's name the least nested
  // symbol of that name (at equal depth code before markup, then the first
  // in index order); under its qualified name the last one in index order
  // (never markup over code); under "Owner.member" a member, when nothing
  // else holds the key. The rules apply in index order, each symbol its
  // name, then its qualified name, then its "Owner.member".
  std::optional<size_t> find(std::string_view n) const {
    const Id nid = idOf(n);
    // The symbols any rule below may take, gathered in parts; the rules then
    // run over them alone, in index order.
    const uint8_t qualLen = qualOf(n);
    auto bears = [&](size_t idx) {
      const Loc& l = locs_[idx];
      return (nid != 0 && l.leaf == nid) ||
             (l.qual != 0 && l.qual == qualLen && std::string_view(sym(idx).qualified) == n) ||
             (l.member >= 0 && composedIs(idx, n));
    };
    std::vector<std::vector<size_t>> found(parts_);
    inParts([&](size_t begin, size_t end, size_t part) {
      for (size_t idx = begin; idx < end; ++idx)
        if (bears(idx)) found[part].push_back(idx);
    });
    size_t held = SIZE_MAX;
    for (const std::vector<size_t>& part : found)
      for (size_t idx : part) {
        const Sym& s = sym(idx);
        if (nid != 0 && idOfText(s.name) == nid) {
          if (held == SIZE_MAX) {
            held = idx;
          } else {
            const int64_t d = depthOf(s), hd = depthOf(sym(held));
            if (d < hd || (d == hd && markup(held) && !markup(idx))) held = idx;
          }
        }
        if (!s.qualified.empty() && std::string_view(s.qualified) == n) {
          if (held == SIZE_MAX || !(markup(idx) && !markup(held))) held = idx;
        }
        if (held == SIZE_MAX && locs_[idx].member >= 0 && composedIs(idx, n)) held = idx;
      }
    if (held == SIZE_MAX) return std::nullopt;
    return held;
  }

  // Makes callersOf answer for the names of these symbols.
  void needCallers(const std::vector<size_t>& of) {
    std::unordered_set<Id> want;
    for (size_t idx : of) {
      const Id id = idOfText(sym(idx).name);
      if (callers_.try_emplace(id).second) want.insert(id);
    }
    if (want.empty()) return;
    const Id only = want.size() == 1 ? *want.begin() : 0;
    IdFilter wanted;
    for (Id id : want)
      wanted.add(id);
    // (call name, caller) per part in index order; joined in part order.
    std::vector<std::vector<std::pair<Id, size_t>>> found(parts_);
    inParts([&](size_t begin, size_t end, size_t part) {
      std::vector<std::pair<Id, size_t>>& out = found[part];
      for (size_t idx = begin; idx < end; ++idx) {
        for (const auto& c : sym(idx).calls) {
          const Id id = idOfText(c);
          if (only != 0 ? id == only : wanted.mayHold(id) && want.count(id) != 0)
            out.emplace_back(id, idx);
        }
      }
    });
    for (const auto& part : found)
      for (const auto& [id, idx] : part)
        callers_[id].push_back(idx);
  }

  // The symbols whose calls name s's name, in index order.
  const std::vector<size_t>* callersOf(const SymRef& s) const {
    auto it = callers_.find(idOfText(sym(s.idx).name));
    return it == callers_.end() || it->second.empty() ? nullptr : &it->second;
  }

  // Makes defsOf answer for these texts (calls).
  void needDefs(const std::vector<std::string_view>& keys) {
    std::unordered_map<Id, std::string_view> byLeaf;
    std::unordered_set<std::string_view> byText;
    std::unordered_map<std::pair<Id, Id>, std::string_view, PairHash> byComposed;
    uint64_t lengths = 0;  // bit qualOf(text) for each wanted text
    for (std::string_view k : keys) {
      if (!defs_.try_emplace(k).second) continue;
      byText.insert(k);
      lengths |= uint64_t{1} << qualOf(k);
      if (Id id = idOf(k); id != 0) byLeaf.emplace(id, k);
      for (size_t dot = k.find('.'); dot != std::string_view::npos; dot = k.find('.', dot + 1)) {
        if (dot == 0) continue;  // a member's owner has a name
        const Id owner = idOf(k.substr(0, dot)), leaf = idOf(k.substr(dot + 1));
        if (owner != 0 && leaf != 0) byComposed.emplace(std::pair{owner, leaf}, k);
      }
    }
    if (byText.empty()) return;
    IdFilter leaves, owners;
    for (const auto& [id, k] : byLeaf)
      leaves.add(id);
    for (const auto& [ids, k] : byComposed)
      owners.add(ids.first);
    // (key, definition) per part in index order; joined in part order.
    std::vector<std::vector<std::pair<std::string_view, size_t>>> found(parts_);
    inParts([&](size_t begin, size_t end, size_t part) {
      std::vector<std::pair<std::string_view, size_t>>& out = found[part];
      for (size_t idx = begin; idx < end; ++idx) {
        const Loc& l = locs_[idx];
        const Id leaf = l.leaf;
        if (leaves.mayHold(leaf))
          if (auto it = byLeaf.find(leaf); it != byLeaf.end()) out.emplace_back(it->second, idx);
        if (l.qual != 0 && (lengths >> l.qual & 1) != 0) {
          const Sym& s = sym(idx);
          std::string_view qual = s.qualified;
          if (qual != std::string_view(s.name))
            if (auto it = byText.find(qual); it != byText.end()) out.emplace_back(*it, idx);
        }
        if (l.member >= 0 && !byComposed.empty()) {
          const Id owner = locs_[idx - 1 - static_cast<size_t>(l.member)].leaf;
          if (!owners.mayHold(owner)) continue;
          auto it = byComposed.find({owner, leaf});
          if (it != byComposed.end() && it->second != std::string_view(sym(idx).qualified))
            out.emplace_back(it->second, idx);
        }
      }
    });
    for (const auto& part : found)
      for (const auto& [key, idx] : part)
        defs_[key].push_back(idx);
  }

  // Every symbol a call of that text may reach, in index order.
  const std::vector<size_t>* defsOf(std::string_view call) const {
    auto it = defs_.find(call);
    return it == defs_.end() || it->second.empty() ? nullptr : &it->second;
  }

 private:
  // A qualified name's length as a Loc keeps it: 1..63 (63: that or longer),
  // 0 for none.
  static uint8_t qualOf(std::string_view q) {
    return static_cast<uint8_t>(std::min<size_t>(q.size(), 63));
  }

  Loc locOf(const Sym& s, uint32_t rec, uint32_t top, int32_t member) const {
    return Loc{idOfText(s.name), rec, top, member, qualOf(s.qualified)};
  }

  // fn(begin, end) over parts_ ranges of the records, at once.
  template <class F>
  void inRecordParts(F&& fn) const {
    const size_t n = recs_.size();
    if (parts_ <= 1 || n < parts_) {
      fn(size_t{0}, n);
      return;
    }
    parallelFor(parts_, parts_, [&](size_t p) { fn(n * p / parts_, n * (p + 1) / parts_); });
  }

  // fn(begin, end, part) over parts_ ranges of the symbols in index order,
  // at once; each part writes only its own results.
  template <class F>
  void inParts(F&& fn) const {
    const size_t n = count_;
    if (parts_ <= 1) {
      fn(size_t{0}, n, size_t{0});
      return;
    }
    parallelFor(parts_, parts_, [&](size_t p) { fn(n * p / parts_, n * (p + 1) / parts_, p); });
  }

  template <class T>
  Id idOfText(const T& s) const {
    if constexpr (std::is_same_v<T, IStr>) {
      if (pool_ != nullptr) return s.empty() ? 1 : Id{s.number()} + 1;
    }
    auto it = local_.find(std::string_view(s));
    return it == local_.end() ? 0 : it->second;
  }

  // The id of a text: 0 when no name or call of the records bears it.
  Id idOf(std::string_view s) const {
    if (pool_ != nullptr) {
      if (s.empty()) return 1;
      std::optional<IStr> h = pool_->find(s);
      return h ? Id{h->number()} + 1 : 0;
    }
    auto it = local_.find(s);
    return it == local_.end() ? 0 : it->second;
  }

  void localId(std::string_view s) { local_.try_emplace(s, local_.size() + 2); }
  void localIds(const Sym& s) {
    localId(s.name);
    for (const auto& c : s.calls)
      localId(c);
  }

  bool composedIs(size_t idx, std::string_view n) const {
    const Loc& l = locs_[idx];
    std::string_view owner = recs_[l.rec]->Symbols[l.top].name;
    std::string_view leaf = sym(idx).name;
    return !owner.empty() && n.size() == owner.size() + 1 + leaf.size() &&
           n.substr(0, owner.size()) == owner && n[owner.size()] == '.' &&
           n.substr(owner.size() + 1) == leaf;
  }

  const InternPool* pool_ = nullptr;
  size_t parts_ = 1;
  std::vector<const Rec*> recs_;
  std::vector<RecInfo> info_;
  std::unique_ptr<Loc[]> locs_;
  size_t count_ = 0;
  std::unordered_map<std::string_view, Id> local_;
  std::unordered_map<Id, std::vector<size_t>> callers_;
  std::unordered_map<std::string_view, std::vector<size_t>> defs_;
};

// The same lookups over a snapshot of the store's cache, read from the
// snapshot's call table instead of passes over every symbol: each list is
// the table's, joined in index order where several rules feed one key, so
// the lists equal those of Tables. Where a symbol sits (its record, its
// top-level symbol, its member there) is found from the table's first
// symbol per record and, per record the request reaches, the first symbol
// of each top-level one.
class SnapTables {
 public:
  using Sym = CachedSymbol;

  explicit SnapTables(const FlatEntries& flat)
      : recs_(flat.records), t_(flat.calls()), pool_(t_.pool) {
    topsAt_.assign(recs_.size(), kNoTops);
  }

  size_t size() const { return t_.symbols(); }

  const Sym& sym(size_t idx) const {
    const Where w = where(idx);
    const Sym& top = recs_[w.rec]->Symbols[w.top];
    return w.member < 0 ? top : top.methods[static_cast<size_t>(w.member)];
  }

  SymRef ref(size_t idx) const {
    const Where w = where(idx);
    const CachedRecord& rec = *recs_[w.rec];
    const Sym& top = rec.Symbols[w.top];
    const Sym& s = w.member < 0 ? top : top.methods[static_cast<size_t>(w.member)];
    SymRef r;
    r.leaf = s.name;
    std::string_view qual = s.qualified;
    r.name = qual.empty() ? r.leaf : qual;
    std::string_view file = s.file;
    r.file = file.empty() ? std::string_view(rec.Path) : file;
    r.kind = s.kind;
    r.line = s.line;
    r.depth = depthOf(s);
    r.rec = w.rec;
    r.idx = idx;
    return r;
  }

  const RecInfo& rec(uint32_t ri) {
    RecInfo& info = infoOf(ri);
    if (info.imports.empty() && !recs_[ri]->Imports.empty())
      for (const auto& imp : recs_[ri]->Imports)
        info.imports.push_back(std::string_view(imp));
    return info;
  }
  const RecInfo& recInfo(uint32_t ri) const { return infoOf(ri); }

  bool markup(size_t idx) const { return infoOf(where(idx).rec).markup; }

  // As Tables::find, over the symbols the table lists under the name, its
  // qualified name and its "Owner.member" splits.
  std::optional<size_t> find(std::string_view n) const {
    const Id nid = keyOfText(n);
    std::vector<size_t> found;
    if (nid != 0) addNamed(nid, found);
    addQualified(n, found, false);
    addMembers(n, found, false);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    size_t held = SIZE_MAX;
    for (size_t idx : found) {
      const Sym& s = sym(idx);
      if (nid != 0 && CallTable::keyOf(s.name) == nid) {
        if (held == SIZE_MAX) {
          held = idx;
        } else {
          const int64_t d = depthOf(s), hd = depthOf(sym(held));
          if (d < hd || (d == hd && markup(held) && !markup(idx))) held = idx;
        }
      }
      if (!s.qualified.empty() && std::string_view(s.qualified) == n) {
        if (held == SIZE_MAX || !(markup(idx) && !markup(held))) held = idx;
      }
      if (held == SIZE_MAX && where(idx).member >= 0 && composedIs(idx, n)) held = idx;
    }
    if (held == SIZE_MAX) return std::nullopt;
    return held;
  }

  void needCallers(const std::vector<size_t>& of) {
    for (size_t idx : of) {
      const Id id = CallTable::keyOf(sym(idx).name);
      auto [it, fresh] = callers_.try_emplace(id);
      if (!fresh) continue;
      const uint32_t k = t_.find(id);
      if (k == CallTable::kNone) continue;
      std::span<const uint32_t> c = t_.callersOf(k);
      it->second.assign(c.begin(), c.end());
    }
  }

  const std::vector<size_t>* callersOf(const SymRef& s) const {
    auto it = callers_.find(CallTable::keyOf(sym(s.idx).name));
    return it == callers_.end() || it->second.empty() ? nullptr : &it->second;
  }

  void needDefs(const std::vector<std::string_view>& keys) {
    for (std::string_view k : keys) {
      auto [it, fresh] = defs_.try_emplace(k);
      if (!fresh) continue;
      std::vector<size_t>& out = it->second;
      if (const Id id = keyOfText(k); id != 0) addNamed(id, out);
      addQualified(k, out, true);
      addMembers(k, out, true);
      std::sort(out.begin(), out.end());
    }
  }

  const std::vector<size_t>* defsOf(std::string_view call) const {
    auto it = defs_.find(call);
    return it == defs_.end() || it->second.empty() ? nullptr : &it->second;
  }

 private:
  struct Where {
    uint32_t rec;
    uint32_t top;
    int32_t member;  // -1: the top-level symbol itself
  };
  static constexpr uint32_t kNoTops = 0xffffffffu;

  Where where(size_t idx) const {
    const std::vector<uint32_t>& at = t_.symAt;
    uint32_t r = lastRec_;
    if (r + 1 >= at.size() || idx < at[r] || idx >= at[r + 1])
      r = static_cast<uint32_t>(std::upper_bound(at.begin(), at.end(), idx) - at.begin() - 1);
    lastRec_ = r;
    const auto local = static_cast<uint32_t>(idx - at[r]);
    const CachedRecord& rec = *recs_[r];
    // A record whose symbols are all top-level numbers them one each.
    if (at[r + 1] - at[r] == rec.Symbols.size()) return Where{r, local, -1};
    if (topsAt_[r] == kNoTops) {
      topsAt_[r] = static_cast<uint32_t>(tops_.size());
      uint32_t first = 0;
      for (const Sym& top : rec.Symbols) {
        tops_.push_back(first);
        first += 1 + static_cast<uint32_t>(top.methods.size());
      }
    }
    const uint32_t* b = tops_.data() + topsAt_[r];
    const uint32_t* e = b + rec.Symbols.size();
    const uint32_t* t = std::upper_bound(b, e, local) - 1;
    return Where{r, static_cast<uint32_t>(t - b), static_cast<int32_t>(local - *t) - 1};
  }

  RecInfo& infoOf(uint32_t ri) const {
    auto [it, fresh] = info_.try_emplace(ri);
    if (fresh) {
      it->second.path = recs_[ri]->Path;
      it->second.language = recs_[ri]->Language;
      it->second.markup = isMarkupLanguage(it->second.language);
    }
    return it->second;
  }

  // The key of a text in the pool: 0 when no record holds it.
  Id keyOfText(std::string_view s) const {
    if (s.empty()) return 1;
    if (pool_ == nullptr) return 0;
    std::optional<IStr> h = pool_->find(s);
    return h ? CallTable::keyOf(*h) : 0;
  }

  void addNamed(Id id, std::vector<size_t>& out) const {
    const uint32_t k = t_.find(id);
    if (k == CallTable::kNone) return;
    for (uint32_t idx : t_.namedBy(k))
      out.push_back(idx);
  }

  // The symbols whose qualified name is q (for a call: those whose name is
  // another text).
  void addQualified(std::string_view q, std::vector<size_t>& out, bool call) const {
    if (q.empty()) return;
    for (uint64_t e : CallTable::hashed(t_.quals, CallTable::qualHash(q))) {
      const auto idx = static_cast<size_t>(e & 0xffffffffu);
      const Sym& s = sym(idx);
      std::string_view qual = s.qualified;
      if (qual == q && (!call || qual != std::string_view(s.name))) out.push_back(idx);
    }
  }

  // The members reached as "Owner.member" by n, split at each of its dots
  // (for a call: those whose qualified name is another text).
  void addMembers(std::string_view n, std::vector<size_t>& out, bool call) const {
    for (size_t dot = n.find('.'); dot != std::string_view::npos; dot = n.find('.', dot + 1)) {
      if (dot == 0) continue;  // a member's owner has a name
      const Id owner = keyOfText(n.substr(0, dot)), leaf = keyOfText(n.substr(dot + 1));
      if (owner == 0 || leaf == 0) continue;
      for (uint64_t e : CallTable::hashed(t_.members, CallTable::memberHash(owner, leaf))) {
        const auto idx = static_cast<size_t>(e & 0xffffffffu);
        const Where w = where(idx);
        const Sym& top = recs_[w.rec]->Symbols[w.top];
        const Sym& m = top.methods[static_cast<size_t>(w.member)];
        if (CallTable::keyOf(top.name) != owner || CallTable::keyOf(m.name) != leaf) continue;
        if (call && std::string_view(m.qualified) == n) continue;
        out.push_back(idx);
      }
    }
  }

  bool composedIs(size_t idx, std::string_view n) const {
    const Where w = where(idx);
    std::string_view owner = recs_[w.rec]->Symbols[w.top].name;
    std::string_view leaf = sym(idx).name;
    return !owner.empty() && n.size() == owner.size() + 1 + leaf.size() &&
           n.substr(0, owner.size()) == owner && n[owner.size()] == '.' &&
           n.substr(owner.size() + 1) == leaf;
  }

  const RecordList& recs_;
  const CallTable& t_;
  const InternPool* pool_;
  mutable uint32_t lastRec_ = 0;
  mutable std::vector<uint32_t> topsAt_;
  mutable std::vector<uint32_t> tops_;
  // Stable places: the resolution of calls holds a record's info while it
  // asks for others.
  mutable std::unordered_map<uint32_t, RecInfo> info_;
  std::unordered_map<Id, std::vector<size_t>> callers_;
  std::unordered_map<std::string_view, std::vector<size_t>> defs_;
};

// The definition a call made by one symbol reaches: of the code symbols
// bearing the call's name, the nearest to the caller's file (CallPlace),
// then the least nested, then the first in index order; none when no code
// bears it. What the walk reads of a name's definitions is gathered once
// per name, and the place of a definition's record seen from a caller's
// record once per pair of records.
template <class T>
class CallResolver {
 public:
  explicit CallResolver(T& t) : t_(t) {}

  size_t resolve(std::string_view call, const SymRef& from) {
    const std::vector<size_t>* defs = t_.defsOf(call);
    if (defs == nullptr) return SIZE_MAX;
    const CallSite* site = nullptr;
    size_t best = SIZE_MAX;
    int64_t bestDepth = 0;
    CallPlace bestPlace = CallPlace::Markup;
    for (const Def& d : codeOf(*defs)) {
      CallPlace place = CallPlace::SameFile;
      if (d.rec != from.rec) {
        auto [it, fresh] = places_.try_emplace(uint64_t{from.rec} << 32 | d.rec, place);
        if (fresh) {
          if (site == nullptr) site = &siteOf(from.rec);
          const RecInfo& rec = t_.recInfo(d.rec);
          it->second = site->placeOf(rec.path, rec.language);
        }
        place = it->second;
      }
      if (best != SIZE_MAX && (place > bestPlace || (place == bestPlace && d.depth >= bestDepth)))
        continue;
      best = d.idx;
      bestDepth = d.depth;
      bestPlace = place;
    }
    return best;
  }

 private:
  struct Def {
    size_t idx;
    uint32_t rec;
    int64_t depth;
  };

  // The definitions of a list that lie in code (a markup record's never
  // count), in its order. The lists stay as they are once made.
  const std::vector<Def>& codeOf(const std::vector<size_t>& defs) {
    auto [it, fresh] = code_.try_emplace(&defs);
    if (fresh)
      for (size_t idx : defs) {
        const SymRef r = t_.ref(idx);
        if (!t_.recInfo(r.rec).markup) it->second.push_back(Def{idx, r.rec, r.depth});
      }
    return it->second;
  }

  const CallSite& siteOf(uint32_t rec) {
    auto it = sites_.find(rec);
    if (it == sites_.end()) {
      const RecInfo& r = t_.rec(rec);
      it = sites_.emplace(rec, callSiteOf(r.path, r.language, r.imports)).first;
    }
    return it->second;
  }

  T& t_;
  std::unordered_map<uint32_t, CallSite> sites_;
  std::unordered_map<const std::vector<size_t>*, std::vector<Def>> code_;
  std::unordered_map<uint64_t, CallPlace> places_;  // caller's record << 32 | definition's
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

template <class T>
class Side {
 public:
  Side(T& t, std::string_view rootPathName, int64_t cap)
      : t_(t), calls_(t), rootName_(rootPathName), cap_(cap) {}

  // Callers of `s` become the children of `parent`.
  bool callersOf(long parent, const SymRef& s, int left) {
    return grow(parent, left, [&](auto&& offer) {
      const std::vector<size_t>* callers = t_.callersOf(s);
      if (callers == nullptr) return true;
      for (size_t idx : *callers) {
        const SymRef c = t_.ref(idx);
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
      for (const auto& c : t_.sym(e.idx).calls) {
        std::string_view call = c;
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
      const SymRef r = t_.ref(f.ref);
      TreeNode n{std::string(r.name), std::string(r.file), r.line, std::string(r.kind), {}};
      n.Children = build(f.begin, f.end);
      out.push_back(std::move(n));
    }
    return out;
  }

  // Grows the side level by level from the root's children: the nodes of a
  // level sit together, and the lookups they need (need) are gathered in one
  // pass before the level is walked (step).
  template <class Need, class Step>
  void walk(Need&& need, Step&& step) {
    size_t i = 0;
    while (i < nodes.size()) {
      const size_t levelEnd = nodes.size();
      std::vector<size_t> level;
      for (size_t j = i; j < levelEnd; ++j)
        if (nodes[j].left > 0) level.push_back(nodes[j].ref);
      need(level);
      for (; i < levelEnd; ++i) {
        const Flat f = nodes[i];
        if (!step(static_cast<long>(i), t_.ref(f.ref), f)) return;
      }
    }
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

  T& t_;
  CallResolver<T> calls_;
  std::string_view rootName_;
  int64_t cap_;
};

// The parts of the passes over every symbol: one below kTreePartsFrom
// symbols (a thread costs more than it saves there), else one per usable
// processor up to kTreeParts.
constexpr size_t kTreePartsFrom = 100000;
constexpr size_t kTreeParts = 8;

template <class Rec>
size_t partsFor(const std::vector<const Rec*>& recs, size_t parts) {
  if (parts > 0) return parts;
  size_t n = 0;
  for (const Rec* r : recs) {
    n += r->Symbols.size();
    if (n >= kTreePartsFrom) return std::min(platform::usableProcessors(), kTreeParts);
  }
  return 1;
}

template <class T>
Result<TreeView> buildFromTables(T& t, std::string_view name, int up, int down, int64_t maxNodes) {
  const std::optional<size_t> at = t.find(name);
  if (!at) return Status::error("symbol not found: " + std::string(name));
  const SymRef root = t.ref(*at);
  TreeView v;
  v.Symbol = TreeNode{
      std::string(root.name), std::string(root.file), root.line, std::string(root.kind), {}};

  Side<T> callers(t, root.name, maxNodes);
  if (up > 0) t.needCallers({root.idx});
  if (callers.callersOf(-1, root, up)) {
    callers.walk(
        [&](const std::vector<size_t>& level) { t.needCallers(level); },
        [&](long i, const SymRef& r, const Flat& f) { return callers.callersOf(i, r, f.left); });
  }
  v.Callers = callers.build(callers.rootBegin, callers.rootEnd);

  auto needDefs = [&](const std::vector<size_t>& level) {
    std::vector<std::string_view> keys;
    for (size_t idx : level)
      for (const auto& c : t.sym(idx).calls)
        keys.push_back(std::string_view(c));
    t.needDefs(keys);
  };
  Side<T> callees(t, name, maxNodes);
  if (down > 0) needDefs({root.idx});
  if (callees.calleesOf(-1, root, name, down)) {
    callees.walk(needDefs, [&](long i, const SymRef& r, const Flat& f) {
      return callees.calleesOf(i, r, f.key, f.left);
    });
  }
  v.Callees = callees.build(callees.rootBegin, callees.rootEnd);
  v.Truncated = callers.truncated || callees.truncated;
  return v;
}

}  // namespace

Result<TreeView> buildSymbolTree(Store& store, std::string_view name, int up, int down,
                                 int64_t maxNodes) {
  FlatEntriesPtr flat = store.flatEntries();
  return buildSymbolTreeFrom(*flat, name, up, down, maxNodes);
}

Result<TreeView> buildSymbolTreeFrom(const FlatEntries& flat, std::string_view name, int up,
                                     int down, int64_t maxNodes) {
  if (!flat.calls().built) return buildSymbolTreeFrom(flat.records, name, up, down, maxNodes);
  SnapTables t(flat);
  return buildFromTables(t, name, up, down, maxNodes);
}

Result<TreeView> buildSymbolTreeFrom(const RecordList& files, std::string_view name, int up,
                                     int down, int64_t maxNodes, size_t parts) {
  std::vector<const CachedRecord*> recs;
  recs.reserve(files.size());
  for (const CachedRecordPtr& rec : files)
    recs.push_back(rec.get());
  // One pool for every record (the store's): names compare as pointers.
  const InternPool* pool = files.empty() ? nullptr : files.front()->pool.get();
  for (const CachedRecordPtr& rec : files)
    if (rec->pool.get() != pool) pool = nullptr;
  Tables<CachedRecord> t(recs, pool, partsFor(recs, parts));
  return buildFromTables(t, name, up, down, maxNodes);
}

Result<TreeView> buildSymbolTreeFrom(const std::vector<FileRecord>& files, std::string_view name,
                                     int up, int down, int64_t maxNodes, size_t parts) {
  std::vector<const FileRecord*> recs;
  recs.reserve(files.size());
  for (const FileRecord& rec : files)
    recs.push_back(&rec);
  Tables<FileRecord> t(recs, nullptr, partsFor(recs, parts));
  return buildFromTables(t, name, up, down, maxNodes);
}

}  // namespace zv::index
