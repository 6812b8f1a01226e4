// The records of the symbol store: FileRecord (the stored index entry of one
// file, the JSON value of the "files" bucket), Stats (the index statistics),
// and the compact, immutable forms the store's in-memory cache keeps of every
// record (CachedRecord, CachedSymbol) together with the search entries built
// from them (SymEntry).
//
// FileRecord JSON: {"path","language","hash","symbols" (null when empty),
// "imports" (left out when empty), "indexed_at" (RFC 3339 with nanoseconds,
// zone offset), "mtime" and "size" (left out when 0)}. Symbols are written as
// the parsers' Symbol JSON; the imports are the manifest's, as the reader wrote
// them.
//
// Search entries: one per named top-level symbol and one per named member
// (an entry of a class-like symbol's Methods, at any depth of Methods), so a
// method is found by its own name and by "Owner.member". A member's entry
// shows the member as "Owner.member" in the record's file (entrySymbol); its
// depth is one more than its owner's.
//
// Times: SysTime{} (the Unix epoch exactly) stands for the zero time, written
// "0001-01-01T00:00:00Z"; that text reads back as SysTime{}.
//
// The cached forms: texts that repeat across symbols are interned (IStr) in
// the pool of the store that built the record (the record holds a reference
// to it), line numbers are 32-bit, and the symbols of a top-level symbol's
// record carry the record's path. A CachedRecord never changes once built and
// is shared by std::shared_ptr: whoever holds one (or a list of them, or a
// search entry with its owner) may read it while the cache moves on.
//
// Thread-safety: plain values; immutable once built, so shared records may be
// read from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "index/intern.h"
#include "index/packed.h"
#include "parsers/manifest.h"

namespace zv::index {

using Json = nlohmann::ordered_json;

// The stored record of one indexed file.
struct FileRecord {
  std::string Path;      // relative to the project root, "/" separators
  std::string Language;  // the manifest's language
  std::string Hash;      // hashString of the content
  std::vector<Symbol> Symbols;
  SysTime IndexedAt{};
  int64_t ModTime = 0;               // Unix nanoseconds
  int64_t Size = 0;                  // bytes
  std::vector<std::string> Imports;  // the manifest's imports

  bool operator==(const FileRecord&) const = default;
};

Json fileRecordToJson(const FileRecord& r);
// Fails when the text is not a JSON object with a text "path". Decoded with
// simdjson; a text that decoder refuses or that holds anything the store's
// encoder never writes (numbers other than 64-bit integers, deep nesting,
// invalid UTF-8) is read through fileRecordFromJsonTree, so both always agree.
Result<FileRecord> fileRecordFromJson(std::string_view text);
// The same through a whole JSON tree (nlohmann): the reference decoder.
Result<FileRecord> fileRecordFromJsonTree(std::string_view text);

// What the full run's stamp test and the index statistics need of a stored
// record, read without building the record: path, language, hash, stamps,
// the number of named top-level symbols and the kinds counted by Stats (each
// top-level symbol's and each of its direct methods').
struct RecordSummary {
  std::string Path;
  std::string Language;
  std::string Hash;
  int64_t ModTime = 0;
  int64_t Size = 0;
  int64_t SymbolCount = 0;
  std::vector<std::pair<std::string, int64_t>> Kinds;  // first-met order

  bool operator==(const RecordSummary&) const = default;
};
// Fails exactly when fileRecordFromJson fails; equals summarize() of its record.
Result<RecordSummary> recordSummaryFromJson(std::string_view text);
RecordSummary summarize(const FileRecord& r);
std::string encodeFileRecord(const FileRecord& r);

// The key of a symbol's "symbols" entry: path + "#" + (Qualified or Symbol).
std::string symbolKey(std::string_view path, const Symbol& s);

// The index statistics.
struct Stats {
  int64_t SymbolCount = 0;
  int64_t EdgeCount = 0;
  int64_t FileCount = 0;
  std::map<std::string, int64_t> Languages;
  std::map<std::string, int64_t> Extensions;
  std::map<std::string, int64_t> Kinds;
  SysTime LastUpdate{};
};

// {"symbol_count","edge_count","file_count","languages","extensions","kinds","last_update"}.
Json statsToJson(const Stats& s);
// The extension key of a path for Stats.Extensions: from the last "." after the
// last "/" or "\", lower-cased; "(no ext)" when there is none.
std::string statsExtension(std::string_view path);

// ---- Cached forms ----------------------------------------------------------

// The texts that are unique per symbol, the lists of interned texts and the
// members lie in the record's arena (index/packed.h), 4 bytes a handle. A
// cached symbol is built in place where it stays (in its record's arena, as
// its members are), so it is neither copied nor moved: toSymbol() is its copy.
// The fields few symbols use lie in a block of their own (SymbolExtras),
// which a symbol without any of them does not have.
// Four texts are kept in a shorter form where they allow it: the intent not
// at all when it is the one the enricher makes from the kind, name and doc
// (parsers::symbolIntent), the hash as 8 bytes when it is 16 lower-case hex
// digits, the domain as 3 bits of `forms` when it is one the enricher gives
// ("general" and the keyword domains), the parent not at all when the
// qualified name is "parent.name" (as the readers make it for a method);
// intent(), hash(), domain() and parent() give them back as they were.
struct SymbolExtras {
  IStr region;
  ArenaText valueHint;
  ArenaList<IStr> assigns;
  ArenaList<IStr> tags;
  ArenaText intentText;  // empty when the symbol's intent is made (kIntentMade)
  // A domain that is not one of the enricher's (kDomainShift), and a parent
  // that is not the head of the qualified name (kParentInQualified).
  IStr domainText;
  IStr parentText;
  // The end line and depth of a symbol whose own fields cannot hold them
  // (kLinesElsewhere).
  int32_t endLine = 0;
  int32_t depth = 0;
};

struct CachedSymbol {
  IStr name;
  IStr kind;
  IStr file;
  int32_t line = 0;
  // endLine - line; kNoEnd: the end line is 0. With kLinesElsewhere the end
  // line and the depth are in the extras block instead.
  uint16_t span = 0;
  uint8_t depth8 = 0;
  // kIntentMade, kHashPacked, kSecurityRelated, kLinesElsewhere,
  // kParentInQualified; the domain's number above kDomainShift.
  uint8_t forms = 0;
  ArenaList<IStr> params;
  ArenaText doc;
  ArenaList<IStr> calls;
  ArenaHexText hashText;
  ArenaArray<CachedSymbol> methods;
  ArenaText qualified;
  ArenaArray<SymbolExtras> extras;  // one item, or none when every field of it is empty

  static constexpr uint8_t kIntentMade = 1;  // the intent is symbolIntent(kind, name, doc)
  static constexpr uint8_t kHashPacked = 2;  // hashText holds 8 bytes
  static constexpr uint8_t kSecurityRelated = 4;
  static constexpr uint8_t kLinesElsewhere = 8;
  static constexpr uint8_t kParentInQualified = 16;  // parent() is qualified up to its last "."
  // forms >> kDomainShift: 0 for the domain in the extras block (empty when
  // it has none), else the number of one of the enricher's domains.
  static constexpr unsigned kDomainShift = 5;
  static constexpr uint16_t kNoEnd = 0xffff;
  static constexpr uint16_t kSpanMost = 0xfffe;
  static constexpr uint8_t kDepthMost = 0xff;

  int32_t endLine() const {
    if (forms & kLinesElsewhere) return more().endLine;
    return span == kNoEnd ? 0 : line + span;
  }
  int32_t depth() const { return (forms & kLinesElsewhere) ? more().depth : depth8; }
  bool securityRelated() const { return (forms & kSecurityRelated) != 0; }

  std::string intent() const;
  std::string hash() const { return hashText.str((forms & kHashPacked) != 0); }
  bool hasHash() const { return !hashText.empty(); }
  const ArenaText& valueHint() const { return more().valueHint; }
  const ArenaList<IStr>& assigns() const { return more().assigns; }
  const ArenaList<IStr>& tags() const { return more().tags; }
  IStr region() const { return more().region; }
  // Views of texts that live as long as the symbol.
  std::string_view domain() const;
  std::string_view parent() const {
    if (!(forms & kParentInQualified)) return more().parentText.view();
    const std::string_view q = qualified.view();
    return q.substr(0, q.size() - name.size() - 1);
  }

  // The fields few symbols use (the empty ones when it has none).
  const SymbolExtras& more() const;

  // Builds s here, its texts, lists and members in `arena` (which must have
  // the room arenaBytes(s) says, after this symbol).
  CachedSymbol(const Symbol& s, InternPool& pool, PackArena& arena);
  CachedSymbol(const CachedSymbol&) = delete;
  CachedSymbol& operator=(const CachedSymbol&) = delete;
  // The bytes the constructor takes of an arena for s and its members.
  static size_t arenaBytes(const Symbol& s);
  // The full Symbol (a copy).
  Symbol toSymbol() const;
};

// True when the symbol's intent is the one made of its kind and name (it has
// no doc): its search entry keeps the kind alone for it (SymEntry::intent).
inline bool intentIsKindAndName(const CachedSymbol& s) {
  return (s.forms & CachedSymbol::kIntentMade) != 0 && s.doc.empty();
}

// The intent of either form of a symbol, for code written for both.
inline const std::string& intentOf(const Symbol& s) {
  return s.intent;
}
inline std::string intentOf(const CachedSymbol& s) {
  return s.intent();
}
inline int64_t depthOf(const Symbol& s) {
  return s.depth;
}
inline int64_t depthOf(const CachedSymbol& s) {
  return s.depth();
}
inline int64_t endLineOf(const Symbol& s) {
  return s.endLine;
}
inline int64_t endLineOf(const CachedSymbol& s) {
  return s.endLine();
}
inline bool securityRelatedOf(const Symbol& s) {
  return s.securityRelated;
}
inline bool securityRelatedOf(const CachedSymbol& s) {
  return s.securityRelated();
}
inline std::string_view domainOf(const Symbol& s) {
  return s.domain;
}
inline std::string_view domainOf(const CachedSymbol& s) {
  return s.domain();
}
inline std::string_view parentOf(const Symbol& s) {
  return s.parent;
}
inline std::string_view parentOf(const CachedSymbol& s) {
  return s.parent();
}
inline std::string_view valueHintOf(const Symbol& s) {
  return s.valueHint;
}
inline std::string_view valueHintOf(const CachedSymbol& s) {
  return s.valueHint().view();
}

struct CachedRecord;
using CachedRecordPtr = std::shared_ptr<const CachedRecord>;
CachedRecordPtr makeCachedRecord(const FileRecord& r, InternPoolPtr pool, CacheRegion* region);

// One word of a symbol's name (tokenizeIdent) as a place in its record's
// search text: inside the entry's lower-case name where the word occurs
// there, else after the texts the search scans.
struct TokenSpan {
  uint32_t at = 0;
  uint32_t len = 0;
};

// The words of a record (or of one entry) as its record keeps them: each in
// one 4-byte cell (at << 8 | len) when every word of the record has `at`
// below 2^24 and `len` below 2^8 (nearly every record), else in two cells
// (at, len).
class TokenList {
 public:
  static constexpr uint32_t kNarrowAtEnd = uint32_t{1} << 24;
  static constexpr uint32_t kNarrowLenEnd = uint32_t{1} << 8;

  TokenList() = default;
  TokenList(const uint32_t* cells, size_t n, bool wide) : cells_(cells), n_(n), wide_(wide) {}

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  TokenSpan operator[](size_t i) const {
    if (wide_) return {cells_[2 * i], cells_[2 * i + 1]};
    return {cells_[i] >> 8, cells_[i] & 0xff};
  }
  // The cells of the words from `from` on.
  TokenList from(size_t first, size_t n) const {
    return {cells_ + (wide_ ? 2 * first : first), n, wide_};
  }

 private:
  const uint32_t* cells_ = nullptr;
  size_t n_ = 0;
  bool wide_ = false;
};

struct SymEntry;

// The record a search entry lies in, found from the entry itself: the entry
// keeps its place in the record's entries, and the record's address lies in
// the 8 bytes just before the first of them (in the record's lists block).
// It reads as a pointer to the record; it is only ever a member of the entry
// (it finds the entry from its own address), so it is not copied on its own:
// `const CachedRecord* r = e.rec` gives the pointer.
class EntryRecord {
 public:
  EntryRecord() = default;
  const CachedRecord* get() const;
  operator const CachedRecord*() const { return get(); }  // NOLINT: implicit by design
  const CachedRecord* operator->() const { return get(); }
  const CachedRecord& operator*() const { return *get(); }
  // The entry's place in the record's entries.
  uint32_t index() const { return k_; }

 private:
  friend struct SymEntry;
  friend CachedRecordPtr makeCachedRecord(const FileRecord&, InternPoolPtr, CacheRegion*);
  EntryRecord(const EntryRecord&) = default;
  EntryRecord& operator=(const EntryRecord&) = default;
  uint32_t k_ = 0;
};

// The search entry of one top-level symbol or member, built when its record
// enters the cache; it lies in its record's `entries` and is only read there
// (its place in that list says which texts are its own). `sym` points into
// the shared record that owns the entry, `rec` finds that record; the name
// and hay are read from the record's search text through its `bounds`, the
// tokens and call hashes are spans of the record's lists (each entry's up to
// the next one's), a member's owner and the file base names are kept by the
// record. An entry is 48 bytes: what few entries need wider fields (deep
// members, long file base names) is found again when read.
struct SymEntry {
  const CachedSymbol* sym = nullptr;
  uint64_t namePrefix = 0;  // the first 8 bytes of Symbol, big-endian, zero-padded
  EntryRecord rec;
  uint32_t tokenAt = 0;  // tokenizeIdent(Symbol), in rec->tokens
  uint32_t qualLen = 0;  // the length of qual()
  // The lengths of the leading parts of hay (each followed by a space): the
  // lower case of Doc, Domain and Intent (of the kind alone when the intent
  // is the made "kind name": see intent()); then comes qual().
  uint32_t docLen = 0, domainLen = 0, intentLen = 0;
  uint32_t callAt = 0;  // searchTextHash of each lower-cased call, in rec->callHashes
  // Tokens of the symbol's head line in the ranked answer, when below
  // kHeadCostElsewhere (else counted again when read).
  uint16_t headCostHere = 0;
  // A top-level symbol's sym->depth, a member's its owner's entry depth + 1,
  // when below kDepthElsewhere (else found again when read).
  uint16_t depth : 8 = 0;
  // The length of the lower case of the base name of file(), kept in the
  // record's search text (rec->fileBaseAt); a name of kFileBaseElsewhere
  // bytes or more is not kept, and fileBaseLen is then kFileBaseElsewhere.
  uint16_t fileBaseLen : 6 = 0;
  bool test : 1 = false;    // the symbol's file is test code
  bool markup : 1 = false;  // read from a markup or data file (isMarkupLanguage)

  static constexpr uint16_t kDepthElsewhere = 0xff;
  static constexpr uint16_t kFileBaseElsewhere = 0x3f;
  static constexpr uint16_t kHeadCostElsewhere = 0xffff;

  // The entry's place in rec->entries.
  size_t index() const { return rec.index(); }
  // Symbol, lower case.
  std::string_view name() const;
  // searchTextHash(name()).
  uint32_t nameHash() const;
  // The lower case of Doc Domain Intent Qualified Calls...
  std::string_view hay() const;
  // The parts of hay.
  std::string_view doc() const { return {hayData(), docLen}; }
  std::string_view domain() const { return {hayData() + docLen + 1, domainLen}; }
  // The lower case of Intent; for a symbol whose intent is the made "kind
  // name" (intentIsKindAndName), of its kind alone: the name is the entry's
  // own text, and a text without a space occurs in "kind name" exactly when
  // it occurs in the kind or in the name, so whoever looks in the name as
  // well finds what the whole intent would give (terms and words have no
  // spaces). The hay leaves the name out likewise.
  std::string_view intent() const { return {hayData() + docLen + domainLen + 2, intentLen}; }
  // Qualified, lower case.
  std::string_view qual() const {
    return {hayData() + docLen + domainLen + intentLen + 3, qualLen};
  }
  // The symbol's file: a top-level symbol's own, a member's the record's path.
  IStr file() const;
  // The symbol whose Methods hold a member's symbol; null for a top-level one.
  const CachedSymbol* owner() const;
  int32_t headCost() const;
  TokenList tokens() const;
  // The text of the i-th word of the name.
  std::string_view token(size_t i) const;
  // One per sym->calls, in their order.
  std::span<const uint32_t> callHashes() const;
  // The lower case of the base name of file(), when fileBaseLen is not
  // kFileBaseElsewhere.
  std::string_view fileBase() const;
  int32_t symDepth() const {
    if (depth != kDepthElsewhere) return depth;
    return member() ? memberDepth() : sym->depth();
  }
  bool member() const;

 private:
  const char* hayData() const;
  // The depth of a member whose depth is not kept: its owner's entry's + 1.
  int32_t memberDepth() const;
};

// The 32-bit hash of a lower-case text that the search entries keep.
uint32_t searchTextHash(std::string_view lower);

// The search prefilter's blocks: entries per block, words per block.
inline constexpr size_t kSearchBlock = 16;
inline constexpr size_t kPairWords = 16;
// The bit of a pair of adjacent bytes (0 to 1023): each byte folded into one
// of 32 classes (letters apart, digits in two, "_", ".", bytes above ASCII,
// anything else).
inline uint32_t searchPairIndex(unsigned char a, unsigned char b) {
  auto cls = [](unsigned char c) -> uint32_t {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '0' && c <= '9') return 26 + (c & 1);
    if (c == '_') return 28;
    if (c == '.') return 29;
    if (c >= 0x80) return 30;
    return 31;
  };
  return cls(a) * 32 + cls(b);
}

// The characters of a record's search text, in the record's lists block.
struct BlockChars {
  const char* p = "";
  const char* get() const { return p; }
};

// A cached record lies in blocks of the store's CacheRegion (index/
// cacheregion.h): its struct with its shared pointer's count, its symbols'
// arena, and one block for its entries and lists (`lists`), which the spans
// below view. A record made without a region takes the same blocks from the
// heap.
struct CachedRecord {
  // The record's symbols with their texts, lists and members, and the block
  // of the lists below (declared first: they outlive what views them).
  PackArena packed;
  CacheBlock lists;
  // In `lists` (views live as long as the record).
  std::string_view Path;
  IStr Language;
  std::string_view Hash;
  // In `packed`. Empty when the symbols would not fit in one arena
  // (kArenaMaxBytes): such a record is cached without its symbols.
  PackedArray<CachedSymbol> Symbols;
  SysTime IndexedAt{};
  int64_t ModTime = 0;
  int64_t Size = 0;
  std::span<const IStr> Imports;
  // Search entries: first those of the named top-level symbols, by symbolKey
  // (stable); then those of their named members, each owner's in the order of
  // the top-level entries, depth first (a member's own members right after
  // it). `topEntries` is the number of the first kind.
  std::span<const SymEntry> entries;
  uint32_t topEntries = 0;
  // Where the lower case of the entries' file base names lies in the search
  // text (SymEntry::fileBase): for every entry at fileBaseAt, or, when they
  // differ, entry k's at fileBaseEach[k] (in `lists`).
  uint32_t fileBaseAt = 0;
  const uint32_t* fileBaseEach = nullptr;
  // The search texts of the entries, in their order: each entry's name and
  // hay, each followed by a NUL byte (views of the entries point here).
  BlockChars searchText;
  size_t searchSize = 0;
  // Where the scanned texts start, 2 * entries.size() + 1 of them: the name
  // of entry k at bounds[2k], its hay at bounds[2k + 1], and bounds[2n] =
  // searchSize. Text r runs up to the NUL byte at bounds[r + 1] - 1, so the
  // search finds which text a match lies in without reading the entries.
  std::span<const uint32_t> bounds;
  // Per entry, the ASCII letters its texts hold: bit c - 'a' for its name,
  // bit 32 + c - 'a' for its hay (a search for one letter reads these).
  std::span<const uint64_t> letters;
  // The words of the entries' names (TokenList), and whether in two cells.
  std::span<const uint32_t> tokenCells;
  bool wideTokens = false;
  TokenList allTokens() const {
    return {tokenCells.data(), wideTokens ? tokenCells.size() / 2 : tokenCells.size(), wideTokens};
  }
  std::span<const uint32_t> callHashes;
  // The search prefilter: for each block of kSearchBlock entries (in entry
  // order), kPairWords words with one bit per pair of adjacent bytes found in
  // the block's names or haystacks (bytes folded by searchPairIndex). A text
  // of two bytes or more whose pairs are not all set occurs in no entry of
  // the block.
  std::span<const uint64_t> pairBits;
  // The owners of the member entries, in their order (entry topEntries + i
  // has owners[i]).
  std::span<const CachedSymbol* const> owners;
  // The record's path, interned (empty when the record has no entries): the
  // file of the member entries, and of every entry when `entriesInPath` (the
  // top-level symbols all lie in the record's own file, as nearly always).
  IStr entryFile;
  bool entriesInPath = false;
  // The pool of the record's interned texts.
  std::shared_ptr<const InternPool> pool;

  std::string_view searchView() const { return {searchText.get(), searchSize}; }
  // The entries of the top-level symbols.
  std::span<const SymEntry> topLevel() const { return {entries.data(), topEntries}; }
  // A copy in the full form.
  FileRecord toFileRecord() const;
  RecordSummary summary() const;
};

inline const CachedRecord* EntryRecord::get() const {
  // This lies at a fixed place in its entry, the entry k places after the
  // record's first, and the record's address 8 bytes before that.
  const char* entry = reinterpret_cast<const char*>(this) - offsetof(SymEntry, rec);
  const char* first = entry - size_t{k_} * sizeof(SymEntry);
  const CachedRecord* r;
  std::memcpy(&r, first - sizeof r, sizeof r);
  return r;
}
inline bool SymEntry::member() const {
  return index() >= rec->topEntries;
}
inline std::string_view SymEntry::name() const {
  const CachedRecord* r = rec;
  const uint32_t* b = r->bounds.data() + 2 * index();
  return {r->searchText.get() + b[0], b[1] - b[0] - 1};
}
inline const char* SymEntry::hayData() const {
  const CachedRecord* r = rec;
  return r->searchText.get() + r->bounds[2 * index() + 1];
}
inline std::string_view SymEntry::hay() const {
  const CachedRecord* r = rec;
  const uint32_t* b = r->bounds.data() + 2 * index() + 1;
  return {r->searchText.get() + b[0], b[1] - b[0] - 1};
}
inline IStr SymEntry::file() const {
  const CachedRecord* r = rec;
  return r->entriesInPath || index() >= r->topEntries ? r->entryFile : sym->file;
}
inline const CachedSymbol* SymEntry::owner() const {
  const CachedRecord* r = rec;
  const size_t k = index();
  return k < r->topEntries ? nullptr : r->owners[k - r->topEntries];
}
inline TokenList SymEntry::tokens() const {
  // The entries lie in one list, each one's tokens up to the next one's.
  const CachedRecord* r = rec;
  const bool last = index() + 1 == r->entries.size();
  const TokenList all = r->allTokens();
  const size_t end = last ? all.size() : (this + 1)->tokenAt;
  return all.from(tokenAt, end - tokenAt);
}
inline std::string_view SymEntry::token(size_t i) const {
  const CachedRecord* r = rec;
  const TokenSpan t = r->allTokens()[tokenAt + i];
  return {r->searchText.get() + t.at, t.len};
}
inline std::span<const uint32_t> SymEntry::callHashes() const {
  // The entries lie in one list, each one's hashes up to the next one's.
  const CachedRecord* r = rec;
  const bool last = index() + 1 == r->entries.size();
  const size_t end = last ? r->callHashes.size() : (this + 1)->callAt;
  return {r->callHashes.data() + callAt, end - callAt};
}
inline std::string_view SymEntry::fileBase() const {
  const CachedRecord* r = rec;
  const uint32_t at = r->fileBaseEach ? r->fileBaseEach[index()] : r->fileBaseAt;
  return {r->searchText.get() + at, fileBaseLen};
}

// True for the languages of the markup and data readers (Markdown, YAML,
// JSON, HTML, CSS and plain text): their symbols are headings, keys, element
// ids and rules, never code a call can reach.
bool isMarkupLanguage(std::string_view language);

// "Owner.member": the name a member's entry is found and shown by.
std::string memberName(const CachedSymbol& owner, const CachedSymbol& member);

// A copy of the symbol of an entry as searches show it: a top-level symbol as
// it is; a member with Qualified "Owner.member", File the record's path (when
// it has none), Depth the entry's depth and Parent its owner's name (when it
// has none).
Symbol entrySymbol(const SymEntry& e);

// Builds the cached form of a record with its search entries (top-level
// symbols with an empty File get the record's path), its texts interned in
// `pool` (null: a pool of the record's own), its blocks from `region` (null:
// the heap).
CachedRecordPtr makeCachedRecord(const FileRecord& r, InternPoolPtr pool = nullptr,
                                 CacheRegion* region = nullptr);

}  // namespace zv::index
