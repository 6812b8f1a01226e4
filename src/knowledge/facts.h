// Fact cards: notes of kind "fact" that state one thing true about the code
// and name the symbols it concerns. A writer may point at code with an anchor
// "file:line[:Symbol]"; the anchor becomes the name of the symbol enclosing
// that line when the fact is stored (facts keep names, never lines), and an
// anchor inside no symbol refuses the whole fact. Listings resolve the names
// against the current code, so a fact follows its symbol, and a fact none of
// whose names is found any more is marked stale.
//
// Also the fact REST handlers (POST /api/project/{id}/fact, GET .../facts)
// and briefServed, the one-line savings record of answers built from memory.
//
// Thread-safety: free functions; a note store and a proof source are made per
// call and belong to it. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_iface.h"
#include "base/httpreq.h"
#include "base/json.h"
#include "base/result.h"
#include "index/store.h"
#include "knowledge/resolve.h"
#include "memory/note.h"
#include "projects/dbs.h"

namespace zv::knowledge {

// "file:line" or "file:line:Symbol"; the file is every part before the line,
// so a drive letter keeps its colon.
Result<memory::FactAnchor> parseAnchorSpec(std::string_view text);

// The enclosing symbols of the anchors (qualified name, else the name; each
// once, first seen first) and the anchors inside no symbol as "file:line".
// One proof source serves every anchor of the call.
struct AnchorSymbols {
  std::vector<std::string> names;
  std::vector<std::string> missing;
};
AnchorSymbols factAnchorSymbols(const index::StorePtr& st, const std::string& root,
                                const std::vector<memory::FactAnchor>& anchors);

// The fact note addFact stores, checked (the anchors resolved) and built,
// not stored yet.
Result<memory::Note> buildFact(const index::StorePtr& st, const std::string& root,
                               std::string_view text, const std::vector<std::string>& symbols,
                               const std::vector<std::string>& keywords,
                               const std::vector<memory::FactAnchor>& anchors,
                               const std::vector<std::string>& tags, std::string_view source);

// Stores a fact note (title the first line cut at 80 bytes, format "text",
// kind "fact"), with the timeline event and the team event; the note as
// built is given back.
Result<memory::Note> addFact(const projects::SessionsDBPtr& sdb, const index::StorePtr& st,
                             const std::string& root, std::string_view text,
                             const std::vector<std::string>& symbols,
                             const std::vector<std::string>& keywords,
                             const std::vector<memory::FactAnchor>& anchors,
                             const std::vector<std::string>& tags, std::string_view source);

// The note's symbols and keywords resolved to the current code; empty when
// it has neither or no store is open for the root.
std::vector<ResolvedRef> noteWhere(const index::StorePtr& st, const std::string& root,
                                   const memory::Note& n);

std::vector<std::string> factTokens(std::string_view text);
// How many of the (lower-case) words occur in the note's text.
int factMatchCount(const std::vector<std::string>& words, const memory::Note& n);
// No words: every note; one or two: one hit; three or more: two.
bool factMatches(const std::vector<std::string>& words, const memory::Note& n);

struct FactView {
  memory::Note note;
  std::vector<ResolvedRef> where;
  bool stale = false;
};
// The note's fields, then "where" (left out when empty) and "stale".
Json factViewToJson(const FactView& f);

// The current facts matching the query and the author filter, best first
// (newest first among equals), at most limit when limit > 0. Never fails.
std::vector<FactView> listFacts(const projects::SessionsDBPtr& sdb, const index::StorePtr& st,
                                const std::string& root, std::string_view query,
                                std::string_view author, int limit);

// One savings record of an answer built from memory: tool, request text,
// caller and the answer's length / 4 as tokens. Nothing without a handle.
void briefServed(const projects::SessionsDBPtr& sdb, std::string_view tool, std::string_view query,
                 std::string_view sender, size_t length);

// POST /api/project/{id}/fact: 404 "project not found", 400 "invalid JSON
// body", 400 with addFact's refusal, else the note.
void apiFactCreate(HttpResponse& w, web::Request& r, const std::string& project);
// GET /api/project/{id}/facts?q=&author=: {q, count, facts}.
void apiFactsList(HttpResponse& w, web::Request& r, const std::string& project);

}  // namespace zv::knowledge
