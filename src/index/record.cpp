/*
 * Converts a file's record between its JSON form, its full form and a compact cached form with
 * search data. makeCachedRecord sizes an arena from the symbols, builds the CachedSymbols in it,
 * then derives search entries, lower-case texts, hashes and filter bits and places them in a
 * second block. Values that can be worked out again, or that do not fit their small fields, are
 * marked by a flag or sentinel that the accessors check. Sizing and writing are separate passes,
 * so arenaBytes has to follow the CachedSymbol constructor, and the text total has to follow the
 * loops that write the texts.
 */
#include "index/record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>

#include "base/json.h"
#include "base/text.h"
#include "index/answer.h"
#include "parsers/enrich.h"
#include "parsers/identwords.h"

namespace zv::index {
namespace {

int32_t clamp32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

std::vector<IStr> internAll(const std::vector<std::string>& v, InternPool& pool) {
  std::vector<IStr> out;
  out.reserve(v.size());
  for (const auto& s : v)
    out.push_back(pool.intern(s));
  return out;
}

std::vector<std::string> strAll(std::span<const IStr> v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& s : v)
    out.push_back(std::string(s.str()));
  return out;
}

}  // namespace

Json fileRecordToJson(const FileRecord& r) {
  Json j = Json::object();
  j["path"] = r.Path;
  j["language"] = r.Language;
  j["hash"] = r.Hash;
  // No symbols are written as null; the reader takes anything but an array as none. Likewise a
  // zero mtime or size is left out below, and int_of gives 0 for a missing key.
  if (r.Symbols.empty()) {
    j["symbols"] = nullptr;
  } else {
    Json arr = Json::array();
    for (const auto& s : r.Symbols)
      arr.push_back(symbolToJson(s));
    j["symbols"] = std::move(arr);
  }
  if (!r.Imports.empty()) j["imports"] = r.Imports;
  j["indexed_at"] = formatStoreTime(r.IndexedAt);
  if (r.ModTime != 0) j["mtime"] = r.ModTime;
  if (r.Size != 0) j["size"] = r.Size;
  return j;
}

std::string encodeFileRecord(const FileRecord& r) {
  return encodeJSON(fileRecordToJson(r));
}

// Fails only on text that does not parse, a tree that is not an object, or a missing path. Another
// top-level field that is absent or of the wrong type takes its empty value, so a record with
// fewer keys still loads.
Result<FileRecord> fileRecordFromJsonTree(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed) return parsed.status().wrap("file record");
  const Json& j = *parsed;
  if (!j.is_object()) return Status::error("file record: not an object");
  auto pit = j.find("path");
  if (pit == j.end() || !pit->is_string()) return Status::error("file record: no path");
  FileRecord r;
  r.Path = pit->get<std::string>();
  auto text_of = [&](const char* k) -> std::string {
    auto it = j.find(k);
    return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
  };
  auto int_of = [&](const char* k) -> int64_t {
    auto it = j.find(k);
    if (it == j.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
    return 0;
  };
  r.Language = text_of("language");
  r.Hash = text_of("hash");
  auto sit = j.find("symbols");
  if (sit != j.end() && sit->is_array()) {
    r.Symbols.reserve(sit->size());
    for (const auto& s : *sit)
      r.Symbols.push_back(symbolFromJson(s));
  }
  auto iit = j.find("imports");
  if (iit != j.end() && iit->is_array()) {
    for (const auto& v : *iit)
      if (v.is_string()) r.Imports.push_back(v.get<std::string>());
  }
  std::string at = text_of("indexed_at");
  if (!at.empty()) {
    auto t = parseStoreTime(at);
    if (t) r.IndexedAt = *t;
  }
  r.ModTime = int_of("mtime");
  r.Size = int_of("size");
  return r;
}

// Folds the high half into the low one: 0x0000000100000002 gives 3. The caller lower-cases the
// text first. std::hash is only promised to be stable within one run of a program, so these values
// belong in memory, not in a stored record.
uint32_t searchTextHash(std::string_view lower) {
  uint64_t h = std::hash<std::string_view>{}(lower);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

std::string symbolKey(std::string_view path, const Symbol& s) {
  std::string k;
  // An empty qualified name falls back to the plain name; path a.py with Cart.add gives
  // a.py#Cart.add. Two symbols may share a key, so the key alone does not identify one.
  const std::string& tail = s.qualified.empty() ? s.name : s.qualified;
  k.reserve(path.size() + 1 + tail.size());
  k.append(path);
  k.push_back('#');
  k.append(tail);
  return k;
}

Json statsToJson(const Stats& s) {
  Json j = Json::object();
  j["symbol_count"] = s.SymbolCount;
  j["edge_count"] = s.EdgeCount;
  j["file_count"] = s.FileCount;
  auto map_of = [](const std::map<std::string, int64_t>& m) {
    Json o = Json::object();
    for (const auto& [k, v] : m)
      o[k] = v;
    return o;
  };
  j["languages"] = map_of(s.Languages);
  j["extensions"] = map_of(s.Extensions);
  j["kinds"] = map_of(s.Kinds);
  j["last_update"] = formatStoreTime(s.LastUpdate);
  return j;
}

// Scans from the end and stops at the first separator of either kind, so a dot in a directory name
// does not count: src/a.tar.GZ gives .gz, .bashrc gives .bashrc, dir.d/Makefile gives (no ext).
std::string statsExtension(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') return asciiLower(path.substr(i));
  }
  return "(no ext)";
}

namespace {

size_t listBytes(const std::vector<std::string>& v) {
  return ArenaList<IStr>::arenaBytes(v.size());
}

// An intent is left out of the cache when it is the one the enricher makes
// (an empty one takes nothing either way).
bool intentMade(const Symbol& s) {
  // CachedSymbol::intent() calls symbolIntent again with the cached kind, name and doc, so those
  // three must be cached unchanged for the same text to come back.
  return !s.intent.empty() && s.intent == parsers::symbolIntent(s.kind, s.name, s.doc);
}

// Whether a symbol's end line and depth fit its own fields.
bool linesFit(int32_t line, int32_t endLine, int32_t depth) {
  if (depth < 0 || depth > CachedSymbol::kDepthMost) return false;
  if (endLine == 0) return true;
  return endLine >= line && int64_t{endLine} - line <= CachedSymbol::kSpanMost;
}

bool linesFit(const Symbol& s) {
  return linesFit(clamp32(s.line), clamp32(s.endLine), clamp32(s.depth));
}

// The domains the enricher gives (parsers::guessDomain), numbered from 1 in
// a symbol's forms; any other text is kept in its extras block.
constexpr std::string_view kKnownDomains[] = {"general", "auth", "payment", "iot",
                                              "builder", "ai",   "infra"};
// The numbers run from 1 to 7, with 0 for no known domain, so the largest must fit in the bits
// from kDomainShift up. Adding domains may trip this check.
static_assert(std::size(kKnownDomains) < (1u << (8 - CachedSymbol::kDomainShift)));

unsigned domainNumber(std::string_view d) {
  for (size_t i = 0; i < std::size(kKnownDomains); ++i)
    if (kKnownDomains[i] == d) return static_cast<unsigned>(i + 1);
  return 0;
}

// Whether the qualified name is "parent.name", so the parent need not be kept.
bool parentInQualified(const Symbol& s) {
  const std::string& q = s.qualified;
  // With parent Cart, name add and Cart.add the sizes agree (8 = 4 + 1 + 3). Testing the size
  // first keeps the index of the dot inside the text.
  return !s.parent.empty() && q.size() == s.parent.size() + 1 + s.name.size() &&
         q.compare(0, s.parent.size(), s.parent) == 0 && q[s.parent.size()] == '.' &&
         q.compare(s.parent.size() + 1, std::string::npos, s.name) == 0;
}

// Whether a symbol needs its SymbolExtras block.
bool hasExtras(const Symbol& s, bool intentMade) {
  // Has to name each value that the constructor stores in the block: the constructor returns
  // before building the extras when this is false, and a value left out here would be lost.
  return !s.region.empty() || !s.valueHint.empty() || !s.assigns.empty() || !s.tags.empty() ||
         (!intentMade && !s.intent.empty()) || !linesFit(s) ||
         (!s.domain.empty() && domainNumber(s.domain) == 0) ||
         (!s.parent.empty() && !parentInQualified(s));
}

void packAll(ArenaList<IStr>& to, const std::vector<std::string>& v, InternPool& pool,
             PackArena& arena) {
  if (v.empty()) return;
  std::vector<IStr> items = internAll(v, pool);
  to.assign(items, arena);
}

}  // namespace

CachedSymbol::CachedSymbol(const Symbol& s, InternPool& pool, PackArena& arena)
    : name(pool.intern(s.name)),
      kind(pool.intern(s.kind)),
      file(pool.intern(s.file)),
      line(clamp32(s.line)) {
  const int32_t end = clamp32(s.endLine), deep = clamp32(s.depth);
  const bool fit = linesFit(line, end, deep);
  if (fit) {
    // linesFit has bounded the difference by kSpanMost, and an end of 0 is kept as kNoEnd. If
    // either the end line or the depth fails the test, both go to the extras block, because one
    // flag covers the two.
    span = end == 0 ? kNoEnd : static_cast<uint16_t>(end - line);
    depth8 = static_cast<uint8_t>(deep);
  } else {
    forms |= kLinesElsewhere;
  }
  if (s.securityRelated) forms |= kSecurityRelated;
  const unsigned domainNo = domainNumber(s.domain);
  forms |= static_cast<uint8_t>(domainNo << kDomainShift);
  const bool parentMade = parentInQualified(s);
  if (parentMade) forms |= kParentInQualified;
  packAll(params, s.params, pool, arena);
  doc.assign(s.doc, arena);
  packAll(calls, s.calls, pool, arena);
  if (ArenaHexText::packs(s.hash)) forms |= kHashPacked;
  hashText.assign(s.hash, arena);
  methods.build(s.methods.size(), arena, [&](CachedSymbol* at, size_t i) {
    new (at) CachedSymbol(s.methods[i], pool, arena);
  });
  qualified.assign(s.qualified, arena);
  const bool made = intentMade(s);
  if (made) forms |= kIntentMade;
  if (!hasExtras(s, made)) return;
  extras.build(1, arena, [&](SymbolExtras* at, size_t) {
    SymbolExtras* x = new (at) SymbolExtras();
    x->region = pool.intern(s.region);
    x->valueHint.assign(s.valueHint, arena);
    packAll(x->assigns, s.assigns, pool, arena);
    packAll(x->tags, s.tags, pool, arena);
    if (!made) x->intentText.assign(s.intent, arena);
    if (domainNo == 0) x->domainText = pool.intern(s.domain);
    if (!parentMade) x->parentText = pool.intern(s.parent);
    if (!fit) {
      x->endLine = end;
      x->depth = deep;
    }
  });
}

// One shared empty block stands in when a symbol has no extras, so the accessors that read through
// here need no test of their own.
const SymbolExtras& CachedSymbol::more() const {
  static const SymbolExtras none;
  return extras.empty() ? none : extras[0];
}

std::string_view CachedSymbol::domain() const {
  // The number sits in the top bits of forms: 3 gives kKnownDomains[2], payment. 0 means either no
  // domain or a text in the extras block, and more() covers both.
  const unsigned n = forms >> kDomainShift;
  return n == 0 ? more().domainText.view() : kKnownDomains[n - 1];
}

// Predicts the room the constructor takes, before a symbol is built, so a list or text added there
// must be counted here too. The region, domain and parent are pool handles inside the SymbolExtras
// block and need no arena bytes of their own.
size_t CachedSymbol::arenaBytes(const Symbol& s) {
  const bool made = intentMade(s);
  size_t n = listBytes(s.params) + listBytes(s.calls) + ArenaText::arenaBytes(s.doc) +
             ArenaHexText::arenaBytes(s.hash) + ArenaText::arenaBytes(s.qualified) +
             ArenaArray<CachedSymbol>::arenaBytes(s.methods.size());
  if (hasExtras(s, made))
    n += ArenaArray<SymbolExtras>::arenaBytes(1) + listBytes(s.assigns) + listBytes(s.tags) +
         ArenaText::arenaBytes(s.valueHint) + (made ? 0 : ArenaText::arenaBytes(s.intent));
  for (const auto& m : s.methods)
    n += arenaBytes(m);
  return n;
}

std::string CachedSymbol::intent() const {
  if (forms & kIntentMade) return parsers::symbolIntent(kind.view(), name.view(), doc.view());
  return more().intentText.str();
}

// The copy does not lean on the arena or the pool. It can differ from the source symbol: line
// numbers and depth were clamped to 32 bits, and a top-level symbol that had no file now has the
// record's path.
Symbol CachedSymbol::toSymbol() const {
  Symbol s;
  s.name = name.str();
  s.kind = kind.str();
  s.line = line;
  s.params = strAll(params);
  s.doc = doc;
  s.calls = strAll(calls);
  s.assigns = strAll(assigns());
  s.valueHint = valueHint().str();
  s.hash = hash();
  s.methods.reserve(methods.size());
  for (const auto& m : methods)
    s.methods.push_back(m.toSymbol());
  s.domain = domain();
  s.securityRelated = securityRelated();
  s.intent = intent();
  s.file = file.str();
  s.tags = strAll(tags());
  s.region = region().str();
  s.qualified = qualified;
  s.parent = parent();
  s.depth = depth();
  s.endLine = endLine();
  return s;
}

FileRecord CachedRecord::toFileRecord() const {
  FileRecord r;
  r.Path = Path;
  r.Language = Language.str();
  r.Hash = Hash;
  r.Symbols.reserve(Symbols.size());
  for (const auto& s : Symbols)
    r.Symbols.push_back(s.toSymbol());
  r.Imports = strAll(Imports);
  r.IndexedAt = IndexedAt;
  r.ModTime = ModTime;
  r.Size = Size;
  return r;
}

bool isMarkupLanguage(std::string_view language) {
  for (std::string_view m : {"markdown", "yaml", "json", "html", "css", "text"})
    if (language == m) return true;
  return false;
}

// Only the direct owner goes into the name: a member c of b, itself inside a, gives b.c.
std::string memberName(const CachedSymbol& owner, const CachedSymbol& member) {
  std::string n;
  n.reserve(owner.name.size() + 1 + member.name.size());
  n.append(owner.name.view()).push_back('.');
  n.append(member.name.view());
  return n;
}

// A top-level entry is returned as converted. For a member, the qualified name and depth are
// replaced by those of its place in the record, while file and parent are filled only when empty.
Symbol entrySymbol(const SymEntry& e) {
  Symbol s = e.sym->toSymbol();
  const CachedSymbol* owner = e.owner();
  if (!owner) return s;
  s.qualified = memberName(*owner, *e.sym);
  if (s.file.empty()) s.file = e.file().str();
  s.depth = e.symDepth();
  if (s.parent.empty()) s.parent = owner->name.str();
  return s;
}

// A cost that did not fit in the entry is worked out on each call. The arguments must stay those
// makeCachedRecord uses, or the two paths would give different costs.
int32_t SymEntry::headCost() const {
  if (headCostHere != kHeadCostElsewhere) return headCostHere;
  const CachedSymbol* o = owner();
  return static_cast<int32_t>(o ? headTokens(*sym, memberName(*o, *sym), file().view())
                                : headTokens(*sym));
}

uint32_t SymEntry::nameHash() const {
  return searchTextHash(name());
}

int32_t SymEntry::memberDepth() const {
  // A member's owner has its entry before it (the members follow their
  // owner depth first); a top-level owner's depth is its symbol's.
  const CachedSymbol* o = owner();
  // this - index() is the record's first entry, so the walk stays inside the array. An owner found
  // at depth 1 gives 2; if no earlier entry holds the owner, its symbol's own depth is used.
  for (const SymEntry* e = this; e != this - index();) {
    --e;
    if (e->sym == o) return e->symDepth() + 1;
  }
  return o->depth() + 1;
}

static_assert(sizeof(SymEntry) == 48, "a search entry is 48 bytes");
// placeList copies the entries with memcpy, which is valid only for trivially copyable types.
static_assert(std::is_standard_layout_v<SymEntry> && std::is_trivially_copyable_v<SymEntry>);
static_assert(sizeof(CachedSymbol) == 48, "4-byte handles, no padding inside");

namespace {

// The lists of a record while it is built, copied into one block at the end.
struct RecordLists {
  std::vector<SymEntry> entries;
  std::vector<char> text;
  std::vector<uint32_t> bounds;
  std::vector<uint32_t> fileBases;  // per entry, when not all alike
  std::vector<uint32_t> tokens;     // cells (TokenList)
  std::vector<uint32_t> callHashes;
  std::vector<const CachedSymbol*> owners;
  std::vector<IStr> imports;
  std::string_view path, hash;
};

// Where each list lies in the block, ordered by alignment (the record's
// address, then the entries right after it).
struct ListsLayout {
  size_t head = 0, entries = 0, fileBases = 0, letters = 0, pairBits = 0, owners = 0, bounds = 0,
         tokens = 0, callHashes = 0, imports = 0, text = 0, path = 0, hash = 0, bytes = 0;
};

ListsLayout layoutOf(const RecordLists& l, size_t pairWords) {
  ListsLayout o;
  size_t at = 0;
  // Rounds the offset up to the alignment, which must be a power of two, then moves past the list:
  // 13 with alignment 8 becomes 16. An empty list still gets an offset.
  auto put = [&](size_t& where, size_t n, size_t size, size_t align) {
    at = (at + align - 1) & ~(align - 1);
    where = at;
    at += n * size;
  };
  // With 8-byte pointers and alignment, the head takes bytes 0 to 7, two entries of 48 bytes start
  // at 8 and their letters at 104. The entries reach back to the head, so nothing may go between
  // them.
  if (!l.entries.empty()) put(o.head, 1, sizeof(const CachedRecord*), alignof(SymEntry));
  put(o.entries, l.entries.size(), sizeof(SymEntry), alignof(SymEntry));
  put(o.letters, l.entries.size(), sizeof(uint64_t), alignof(uint64_t));
  put(o.pairBits, pairWords, sizeof(uint64_t), alignof(uint64_t));
  put(o.owners, l.owners.size(), sizeof(const CachedSymbol*), alignof(const CachedSymbol*));
  put(o.bounds, l.bounds.size(), sizeof(uint32_t), alignof(uint32_t));
  put(o.fileBases, l.fileBases.size(), sizeof(uint32_t), alignof(uint32_t));
  put(o.tokens, l.tokens.size(), sizeof(uint32_t), alignof(uint32_t));
  put(o.callHashes, l.callHashes.size(), sizeof(uint32_t), alignof(uint32_t));
  put(o.imports, l.imports.size(), sizeof(IStr), alignof(IStr));
  put(o.text, l.text.size(), 1, 1);
  put(o.path, l.path.size(), 1, 1);
  put(o.hash, l.hash.size(), 1, 1);
  o.bytes = at;
  return o;
}

// Copies v into the block at `at`; the span of the copy (empty when v is).
template <class T>
std::span<const T> placeList(char* block, size_t at, const std::vector<T>& v) {
  if (v.empty()) return {};
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(static_cast<void*>(block + at), static_cast<const void*>(v.data()),
              v.size() * sizeof(T));
  return {std::launder(reinterpret_cast<const T*>(block + at)), v.size()};
}

}  // namespace

CachedRecordPtr makeCachedRecord(const FileRecord& r, InternPoolPtr poolRef, CacheRegion* region) {
  if (!poolRef) poolRef = std::make_shared<InternPool>();
  size_t bytes = PackedArray<CachedSymbol>::arenaBytes(r.Symbols.size());
  for (const auto& s : r.Symbols)
    bytes += CachedSymbol::arenaBytes(s);
  PackArena arena(bytes, region);
  if (arena.refused()) {
    // Symbols that do not fit in one arena are not cached (no file read
    // within the parse budget comes near): the record is cached without them.
    FileRecord bare;
    bare.Path = r.Path;
    bare.Language = r.Language;
    bare.Hash = r.Hash;
    bare.IndexedAt = r.IndexedAt;
    bare.ModTime = r.ModTime;
    bare.Size = r.Size;
    bare.Imports = r.Imports;
    // The copy has no symbols, so the second call asks for an arena without them. Path, hash,
    // stamps and imports are kept, but the record has no search entries.
    return makeCachedRecord(bare, std::move(poolRef), region);
  }
  InternPool& pool = *poolRef;
  auto c = std::allocate_shared<CachedRecord>(CacheAllocator<CachedRecord>(region));
  RecordLists L;
  c->packed = std::move(arena);
  c->pool = std::move(poolRef);
  L.path = r.Path;
  c->Language = pool.intern(r.Language);
  L.hash = r.Hash;
  c->IndexedAt = r.IndexedAt;
  c->ModTime = r.ModTime;
  c->Size = r.Size;
  IStr pathText;  // interned only when a symbol needs it
  // The arena is moved into the record before this, as the symbols are built in c->packed and live
  // there. Entries and owners later point at these elements, so the array must stay in place.
  c->Symbols =
      PackedArray<CachedSymbol>(r.Symbols.size(), c->packed, [&](CachedSymbol* at, size_t i) {
        CachedSymbol* made = new (at) CachedSymbol(r.Symbols[i], pool, c->packed);
        if (made->file.empty()) {
          if (pathText.empty()) pathText = pool.intern(r.Path);
          made->file = pathText;
        }
      });
  L.imports = internAll(r.Imports, pool);

  // Search entries: named top-level symbols in symbolKey order (stable),
  // then the named members of each of them, depth first.
  struct Source {
    const CachedSymbol* cs;
    const Symbol* s;
    const CachedSymbol* owner;  // null for a top-level symbol
    int64_t depth;
  };
  std::vector<Source> sources;
  {
    std::vector<std::pair<std::string, size_t>> keyed;
    for (size_t i = 0; i < r.Symbols.size(); ++i) {
      // An unnamed top-level symbol stays in c->Symbols but gets no entry, and neither do its
      // members.
      if (r.Symbols[i].name.empty()) continue;
      keyed.emplace_back(symbolKey(r.Path, r.Symbols[i]), i);
    }
    // Keys compare as bytes, so a.py#Cart comes before a.py#greet; equal keys keep the order of
    // the file's record.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    sources.reserve(keyed.size());
    for (const auto& [key, i] : keyed)
      sources.push_back({&c->Symbols[i], &r.Symbols[i], nullptr, c->Symbols[i].depth()});
    c->topEntries = static_cast<uint32_t>(sources.size());
    // The members of one owner, each followed by its own members.
    std::function<void(const CachedSymbol&, const Symbol&, int64_t)> addMembers =
        [&](const CachedSymbol& owner, const Symbol& ownerSym, int64_t ownerDepth) {
          for (size_t m = 0; m < ownerSym.methods.size(); ++m) {
            if (ownerSym.methods[m].name.empty()) continue;
            // Growth of sources does no harm during the recursion: owner and ownerSym refer to the
            // symbols, not to elements of sources.
            sources.push_back({&owner.methods[m], &ownerSym.methods[m], &owner, ownerDepth + 1});
            addMembers(owner.methods[m], ownerSym.methods[m], ownerDepth + 1);
          }
        };
    // Members are appended behind the top-level entries, so the first keyed.size() sources do not
    // change meanwhile. A with a1 and B with b1 give the order A, B, a1, b1.
    for (size_t k = 0; k < keyed.size(); ++k)
      if (!sources[k].s->methods.empty())
        addMembers(*sources[k].cs, *sources[k].s, sources[k].depth);
  }
  const size_t nEntries = sources.size();
  IStr recordPath;  // the file of the members (and of symbols without one)
  auto pathOfRecord = [&] {
    if (recordPath.empty()) recordPath = pathText.empty() ? pool.intern(r.Path) : pathText;
    return recordPath;
  };
  // The search texts first (lower-casing each field alone gives the same
  // bytes as lower-casing them joined: the case mapping goes rune by rune),
  // then one block for all of them, then the entries' views into it.
  struct Texts {
    std::string name, doc, domain, intent, qual, fileBase;
    std::vector<std::string> calls;
    std::vector<std::string> words;  // tokenizeIdent(Symbol)
    std::vector<size_t> wordAt;      // where each occurs in name (npos: nowhere)
    IStr file;
  };
  std::vector<Texts> texts(nEntries);
  // total must cover each byte that is later written through the raw pointer out, since the text
  // is sized from it once, before the writing starts.
  size_t total = 0, nCalls = 0, nWords = 0;
  for (size_t k = 0; k < nEntries; ++k) {
    const Symbol& s = *sources[k].s;
    Texts& t = texts[k];
    t.name = toLower(s.name);
    t.doc = toLower(s.doc);
    t.domain = toLower(s.domain);
    // For such an intent only the kind goes into the search text, so intentLen then measures the
    // kind, not the full intent.
    t.intent = intentIsKindAndName(*sources[k].cs) ? toLower(s.kind) : toLower(s.intent);
    t.qual = sources[k].owner ? toLower(memberName(*sources[k].owner, *sources[k].cs))
                              : toLower(s.qualified);
    t.calls.reserve(s.calls.size());
    size_t callBytes = 0;
    for (const auto& call : s.calls) {
      t.calls.push_back(toLower(call));
      callBytes += t.calls.back().size() + 1;
    }
    nCalls += s.calls.size();
    // A top-level symbol's file is its own (the record's path when it had
    // none); a member's, the record's path.
    t.file = sources[k].owner ? pathOfRecord() : sources[k].cs->file;
    // The base name (after the last "/" or "\\") of the symbol's file,
    // lower-cased, kept after the texts of all entries (once per run of
    // entries that share it).
    std::string_view file = t.file.view();
    size_t slash = file.find_last_of("/\\");
    t.fileBase = toLower(slash == std::string_view::npos ? file : file.substr(slash + 1));
    const bool longBase = t.fileBase.size() >= SymEntry::kFileBaseElsewhere;
    if (longBase) t.fileBase.clear();  // read from the symbol instead
    // This condition has to match the one that places the base names below, or the total would be
    // off. Base names x, x, y, x store x twice, as only the entry just before is compared.
    if (k == 0 || t.fileBase != texts[k - 1].fileBase) total += t.fileBase.size();
    // The words of the name are kept as places in its lower-case text where
    // they occur there (nearly always), else as texts of their own.
    t.words = parsers::tokenizeIdent(s.name);
    t.wordAt.reserve(t.words.size());
    for (const auto& w : t.words) {
      // find gives the first occurrence, which serves a repeated word too because the bytes are
      // equal. In getuserid the word user has place 3; a word not found there adds its own bytes
      // to the total.
      t.wordAt.push_back(t.name.find(w));
      if (t.wordAt.back() == std::string::npos) total += w.size();
      nWords += 1;
    }
    // Counts a NUL after the name, four spaces between the five parts that follow, and a closing
    // NUL. callBytes has one space per call though one fewer is written, so the text may end up
    // shorter than total and is cut at the end.
    total += t.name.size() + 1 + t.doc.size() + t.domain.size() + t.intent.size() + t.qual.size() +
             4 + callBytes + 1;
  }
  L.text.resize(total);
  L.callHashes.reserve(nCalls);
  L.entries.reserve(nEntries);
  // Two bounds per entry, the start of its name and the start of the rest, plus a closing one: 2
  // entries have 5, and no entries still have 1.
  L.bounds.resize(2 * nEntries + 1);
  const bool markup = isMarkupLanguage(r.Language);
  char* const textStart = L.text.data();
  char* out = textStart;
  auto put = [&](std::string_view v) {
    std::memcpy(out, v.data(), v.size());
    std::string_view at(out, v.size());
    out += v.size();
    return at;
  };
  auto sep = [&](char ch) { *out++ = ch; };
  for (size_t k = 0; k < nEntries; ++k) {
    const CachedSymbol& cs = *sources[k].cs;
    const Symbol& s = *sources[k].s;
    const Texts& t = texts[k];
    SymEntry e;
    e.sym = &cs;
    e.rec.k_ = static_cast<uint32_t>(k);
    L.bounds[2 * k] = static_cast<uint32_t>(out - textStart);
    put(t.name);
    sep('\0');
    L.bounds[2 * k + 1] = static_cast<uint32_t>(out - textStart);
    // Lengths are enough to find the parts, as each starts one space after the one before. With a
    // doc of 5 bytes and a domain of 4, the domain starts at 6 and the intent at 11, counted from
    // the doc.
    e.docLen = static_cast<uint32_t>(put(t.doc).size());
    sep(' ');
    e.domainLen = static_cast<uint32_t>(put(t.domain).size());
    sep(' ');
    e.intentLen = static_cast<uint32_t>(put(t.intent).size());
    sep(' ');
    e.qualLen = static_cast<uint32_t>(put(t.qual).size());
    sep(' ');
    for (size_t n = 0; n < t.calls.size(); ++n) {
      if (n) sep(' ');
      put(t.calls[n]);
    }
    sep('\0');
    e.namePrefix = namePrefix8(s.name);
    const CachedSymbol* owner = sources[k].owner;
    const int64_t head =
        owner ? headTokens(cs, memberName(*owner, cs), t.file.view()) : headTokens(cs);
    e.headCostHere = head >= 0 && head < SymEntry::kHeadCostElsewhere
                         ? static_cast<uint16_t>(head)
                         : SymEntry::kHeadCostElsewhere;
    e.test = parsers::isTestSourcePath(t.file.view());
    e.markup = markup;
    // Taken before this entry's hashes are pushed, so its calls run from here up to the next
    // entry's callAt.
    e.callAt = static_cast<uint32_t>(L.callHashes.size());
    for (const auto& call : t.calls)
      L.callHashes.push_back(searchTextHash(call));
    const int64_t depth = sources[k].depth;
    e.depth = depth >= 0 && depth < SymEntry::kDepthElsewhere ? static_cast<uint16_t>(depth)
                                                              : SymEntry::kDepthElsewhere;
    L.entries.push_back(e);
  }
  // Fixed before the base names and the loose words are appended, so those lie beyond the last
  // bound.
  c->searchSize = static_cast<size_t>(out - textStart);
  L.bounds[2 * nEntries] = static_cast<uint32_t>(c->searchSize);
  L.owners.reserve(nEntries - c->topEntries);
  // Only members have a stored owner: that of entry k is at k - topEntries.
  for (size_t k = c->topEntries; k < nEntries; ++k)
    L.owners.push_back(sources[k].owner);
  if (nEntries > 0) {
    c->entryFile = pathOfRecord();
    // Handles of one pool are the same exactly when their texts are.
    c->entriesInPath = true;
    for (size_t k = 0; k < c->topEntries; ++k)
      if (texts[k].file.data() != c->entryFile.data()) c->entriesInPath = false;
  }
  // The file base names after every entry's texts (kept out of the block the
  // search scans).
  std::vector<uint32_t> baseAt(nEntries);
  bool basesAlike = true;
  for (size_t k = 0; k < nEntries; ++k) {
    SymEntry& e = L.entries[k];
    if (k > 0 && texts[k].fileBase == texts[k - 1].fileBase) {
      baseAt[k] = baseAt[k - 1];
    } else {
      baseAt[k] = static_cast<uint32_t>(out - textStart);
      std::memcpy(out, texts[k].fileBase.data(), texts[k].fileBase.size());
      out += texts[k].fileBase.size();
    }
    if (baseAt[k] != baseAt[0]) basesAlike = false;
    e.fileBaseLen = static_cast<uint16_t>(texts[k].fileBase.size());
    // A zero length has two causes: the base was cleared as too long, or the path ends in a
    // separator. Without a separator, slash + 1 wraps from npos to 0 and the whole text counts.
    // For src/ the test is 4 < 4, so the length stays 0.
    if (e.fileBaseLen == 0 && !texts[k].file.empty()) {
      std::string_view file = texts[k].file.view();
      size_t slash = file.find_last_of("/\\");
      if (slash + 1 < file.size()) e.fileBaseLen = SymEntry::kFileBaseElsewhere;
    }
  }
  if (nEntries > 0) c->fileBaseAt = baseAt[0];
  // baseAt is moved from here, so fileBaseAt has to be read from it first.
  if (!basesAlike) L.fileBases = std::move(baseAt);
  // The words of the names: places in the names, or texts after the rest.
  std::vector<TokenSpan> words;
  words.reserve(nWords);
  for (size_t k = 0; k < nEntries; ++k) {
    SymEntry& e = L.entries[k];
    const Texts& t = texts[k];
    const uint32_t nameAt = L.bounds[2 * k];
    e.tokenAt = static_cast<uint32_t>(words.size());
    for (size_t w = 0; w < t.words.size(); ++w) {
      TokenSpan span;
      span.len = static_cast<uint32_t>(t.words[w].size());
      if (t.wordAt[w] != std::string::npos) {
        span.at = nameAt + static_cast<uint32_t>(t.wordAt[w]);
      } else {
        span.at = static_cast<uint32_t>(out - textStart);
        std::memcpy(out, t.words[w].data(), t.words[w].size());
        out += t.words[w].size();
      }
      words.push_back(span);
    }
  }
  // One cell a word when every word's place and length fit in one.
  c->wideTokens = false;
  // One word too far along or too long widens the cells of the whole record, as a single flag
  // tells how to read them.
  for (const TokenSpan& w : words)
    if (w.at >= TokenList::kNarrowAtEnd || w.len >= TokenList::kNarrowLenEnd) c->wideTokens = true;
  L.tokens.reserve(c->wideTokens ? 2 * words.size() : words.size());
  for (const TokenSpan& w : words) {
    if (c->wideTokens) {
      L.tokens.push_back(w.at);
      L.tokens.push_back(w.len);
    } else {
      // The place goes above the low 8 bits and the length into them: place 300 with length 5
      // gives 300 * 256 + 5 = 76805.
      L.tokens.push_back(w.at << 8 | w.len);
    }
  }
  L.text.resize(static_cast<size_t>(out - textStart));
  // One block for the lists; the entries read their texts through the
  // record's spans of it from here on.
  const size_t blocks = (nEntries + kSearchBlock - 1) / kSearchBlock;
  const ListsLayout at = layoutOf(L, blocks * kPairWords);
  if (at.bytes > 0) {
    c->lists.reset(takeCacheBlock(region, at.bytes, alignof(SymEntry)));
    char* block = static_cast<char*>(c->lists.get());
    if (!L.entries.empty()) {
      // The entries find their record through the address before the first.
      const CachedRecord* self = c.get();
      std::memcpy(block + at.head, &self, sizeof self);
    }
    c->entries = placeList(block, at.entries, L.entries);
    if (!L.fileBases.empty()) c->fileBaseEach = placeList(block, at.fileBases, L.fileBases).data();
    c->owners = placeList(block, at.owners, L.owners);
    c->bounds = placeList(block, at.bounds, L.bounds);
    c->tokenCells = placeList(block, at.tokens, L.tokens);
    c->callHashes = placeList(block, at.callHashes, L.callHashes);
    c->Imports = placeList(block, at.imports, L.imports);
    c->searchText.p = L.text.empty() ? block + at.text : placeList(block, at.text, L.text).data();
    std::memcpy(block + at.path, L.path.data(), L.path.size());
    c->Path = {block + at.path, L.path.size()};
    std::memcpy(block + at.hash, L.hash.data(), L.hash.size());
    c->Hash = {block + at.hash, L.hash.size()};
  }
  // The letters and pair bits are filled in place from the entries' texts.
  char* block = static_cast<char*>(c->lists.get());
  uint64_t* letters = block ? reinterpret_cast<uint64_t*>(block + at.letters) : nullptr;
  uint64_t* pairBits = block ? reinterpret_cast<uint64_t*>(block + at.pairBits) : nullptr;
  if (nEntries > 0) {
    // The loops below only OR pair bits in, so the words must start at zero.
    std::memset(letters, 0, nEntries * sizeof(uint64_t));
    std::memset(pairBits, 0, blocks * kPairWords * sizeof(uint64_t));
    c->letters = {letters, nEntries};
    c->pairBits = {pairBits, blocks * kPairWords};
  }
  auto lettersOf = [](std::string_view v) {
    uint64_t bits = 0;
    for (char ch : v)
      if (ch >= 'a' && ch <= 'z') bits |= uint64_t{1} << (ch - 'a');
    return bits;
  };
  // The low half holds the name's letters and the high half those of the hay: a name cab gives 7,
  // and bit 32 stands for an a in the hay. name() and hay() read through the record, so its spans
  // must be set by now.
  for (size_t k = 0; k < nEntries; ++k)
    letters[k] = lettersOf(c->entries[k].name()) | (lettersOf(c->entries[k].hay()) << 32);
  // The prefilter's pair bits, block by block, over each name and hay alone.
  auto addPairs = [](uint64_t* bits, std::string_view v) {
    for (size_t i = 1; i < v.size(); ++i) {
      // Each two neighbouring bytes map to one bit: index 130 is bit 2 of word 2. A text of one
      // byte adds none.
      uint32_t p =
          searchPairIndex(static_cast<unsigned char>(v[i - 1]), static_cast<unsigned char>(v[i]));
      bits[p >> 6] |= uint64_t{1} << (p & 63);
    }
  };
  for (size_t k = 0; k < c->entries.size(); ++k) {
    // The entries of a block share these words, so a clear bit means that none of them has the
    // pair, while a set bit does not tell which one does. Name and hay are added apart, so no pair
    // spans the two.
    uint64_t* bits = pairBits + (k / kSearchBlock) * kPairWords;
    addPairs(bits, c->entries[k].name());
    addPairs(bits, c->entries[k].hay());
  }
  return c;
}

}  // namespace zv::index
