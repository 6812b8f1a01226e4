// Symbol queries over a project's store: the query syntax (parseQuery), the
// score of one search entry against one word (termScore), the ranked search
// over every symbol of the index (searchSymbols) and the plain filter over the
// symbols of given files (searchSymbolsInFiles).
//
// Query syntax: words split at white space, lower-cased. "&" joins required
// words, "|" alternatives, a leading "!" excludes a word; "name()" reads as
// "name". A query without operators of one word requires it; two or more
// plain words are alternatives ("login toast" finds either).
//
// A search goes through the store's records once: each term is looked for in
// one scan of a record's search text (the names and haystacks of all its
// entries in one block), so records where a required term does not occur are
// passed over whole and only entries where a term occurs are scored. The
// answer equals the test of every entry alone (termScore). Nothing here caps
// the number of results (callers apply their own limits).
//
// Thread-safety: pure functions over the store's shared, immutable search
// entries; any number of searches may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "index/record.h"
#include "index/store.h"
#include "parsers/manifest.h"

namespace zv::index {

// A parsed query: three lists of lower-case terms.
struct ParsedQuery {
  std::vector<std::string> must;     // every term must match
  std::vector<std::string> any;      // at least one must match (when not empty)
  std::vector<std::string> exclude;  // no term may occur (the "not" list)

  bool operator==(const ParsedQuery&) const = default;
};

ParsedQuery parseQuery(std::string_view query);

// The score (0 to 7) of a search entry for one lower-case term: 7 the whole
// name or qualified name, 6 one of its words, 4 the start of one of its words
// (terms of 3 bytes or more), 2 inside the name, 1 inside the haystack.
int termScore(const SymEntry& e, std::string_view term);

// The entries a search kept, with the sum of their term scores. The entries
// point into `flat`, which keeps them alive.
struct SymbolHits {
  FlatEntriesPtr flat;
  std::vector<const SymEntry*> entries;
  std::vector<int32_t> scores;     // parallel to entries
  std::vector<uint32_t> position;  // each entry's position in the flat list
  bool ranked = false;             // entries are in search order
  // What the search learnt of each kept entry, per term (the required terms,
  // then the alternatives, as `terms` lists them): `where[i * terms.size() +
  // j]` tells whether term j occurs in the lower-case name of hit i (bit 1)
  // or else in its hay (bit 2: the hay is not looked at when the name holds
  // the term), and `hayFirst` at the same place where it first occurs in the
  // hay (when bit 2 is set and the term has more than one byte; 0 for a
  // term of one letter, whose place nothing reads).
  std::vector<std::string> terms;
  std::vector<uint8_t> where;
  std::vector<uint32_t> hayFirst;

  size_t size() const { return entries.size(); }
  // Copies of the symbols, in the order held.
  std::vector<Symbol> symbols() const;
};

// The hits of one record as the search finds them (in entry order): the
// entry numbers in the record, their query scores and, per hit and term, what
// SymbolHits::where and hayFirst tell (`terms` values per hit). The lists
// are valid during the call they are handed to only.
struct RecordHits {
  const CachedRecord* rec = nullptr;
  size_t record = 0;   // its number in the flat list
  uint32_t first = 0;  // the flat position of the record's first entry
  size_t count = 0;
  size_t terms = 0;
  const uint32_t* entry = nullptr;
  const int32_t* score = nullptr;
  const uint8_t* where = nullptr;
  const uint32_t* hayFirst = nullptr;
};

// The search over all symbols of a snapshot as one pass over its records:
// `visit` is called for each record that holds hits, in flat order. Every
// search here is made of it.
void scanSymbolHits(const FlatEntries& flat, const ParsedQuery& q,
                    const std::function<void(const RecordHits&)>& visit);
// The same over the records [from, to) of the flat list only, whose first
// entry is at flat position `firstPosition`: the scans of the parts of a split list,
// in order, visit what the scan of the whole list visits. Without `scores`
// the hits are the same but their scores are not worked out (RecordHits::score
// holds 0 for each; hitScore gives a hit's score when it is needed).
void scanSymbolHitsIn(const FlatEntries& flat, const ParsedQuery& q, size_t from, size_t to,
                      uint32_t firstPosition, const std::function<void(const RecordHits&)>& visit,
                      bool scores = true);

// The score the search gives an entry it keeps: the sum of termScore over
// the required terms and the alternatives.
int32_t hitScore(const SymEntry& e, const ParsedQuery& q);

// The search over all symbols and members. With ranked set the hits are in
// search order: higher score first, then ordinary code before test code, then
// symbols read from code before those of markup and data files
// (SymEntry::markup), then the smaller Depth, then the flat order. Without it they stay in flat
// order (for callers that order the hits themselves, such as the ranked answer).
SymbolHits searchSymbolHits(Store& store, std::string_view query, bool ranked = true);
// The same into `out`, whose lists keep their capacity (no allocation per
// hit once they have grown).
void searchSymbolHitsInto(Store& store, std::string_view query, bool ranked, SymbolHits& out);
// The ranked search as copies of the symbols (entrySymbol: a member as
// "Owner.member" in its record's file).
std::vector<Symbol> searchSymbols(Store& store, std::string_view query);

// The top-level symbols of the given files (in the order given; a path named
// twice is searched twice; unknown paths give nothing) whose text (name, doc, domain,
// calls, intent) passes the query's substring tests; an empty query keeps all.
// No scores, no sorting.
std::vector<Symbol> searchSymbolsInFiles(Store& store, std::string_view query,
                                         const std::vector<std::string>& paths);

// Go-style field split: the text cut at runs of Unicode white space.
std::vector<std::string_view> splitFields(std::string_view s);

// True when the bytes of `needle` occur in `hay` (a vectorised scan; the
// same answer as std::string_view::find).
bool containsBytes(std::string_view hay, std::string_view needle);
// The first position at or after `from` where the bytes of `needle` occur in
// `hay` (npos when none; the same answer as std::string_view::find).
size_t findBytes(std::string_view hay, std::string_view needle, size_t from = 0);

// True when `text` contains `lowerWord` once `text` is lower-cased (the word
// must already be lower case). Lower-cases only when the text is not ASCII.
bool containsLower(std::string_view text, std::string_view lowerWord);

}  // namespace zv::index
