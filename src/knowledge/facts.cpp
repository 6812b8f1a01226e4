/*
 * Turns statements about code into stored notes that name symbols, and reads them back with those
 * names looked up in the current code. When writing, the request handler parses the body, the note
 * is checked and built in memory, and the store is touched only once every check has passed. When
 * reading, notes are filtered and ranked first, and names are resolved just for those returned.
 * Both handlers get their project handles from projects::services(); a null database handle
 * refuses a write and gives an empty listing.
 */
#include "knowledge/facts.h"

#include <algorithm>
#include <set>

#include "base/recordreader.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "index/makestat.h"
#include "index/proof.h"
#include "knowledge/coderefs.h"
#include "knowledge/relevance.h"
#include "memory/notestore.h"
#include "memory/supersede.h"
#include "memory/teamauthor.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::knowledge {

namespace {

// The list and the set must be passed together on each call: the list keeps the order of first
// sight, the set answers whether a name is already in it. Empty names are dropped.
void appendOnce(std::vector<std::string>& list, std::set<std::string, std::less<>>& seen,
                const std::string& name) {
  if (name.empty() || seen.count(name) != 0) return;
  seen.insert(name);
  list.push_back(name);
}

// The space keeps the end of one entry and the start of the next from forming a word that neither
// contains.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

// An anchor that names its symbol is taken at its word, without a look at the code; the others are
// looked up by file and line. Each anchor yields a name or an entry in missing, and a repeated
// name is kept once.
AnchorSymbols factAnchorSymbols(const index::StorePtr& st, const std::string& root,
                                const std::vector<memory::FactAnchor>& anchors) {
  AnchorSymbols out;
  std::set<std::string, std::less<>> seen;
  index::ProofSource src;
  src.root = root;
  src.st = st;
  for (const memory::FactAnchor& a : anchors) {
    std::string name(trimSpace(a.Symbol));
    if (name.empty()) {
      std::string rel = index::proofRel(root, a.File);
      // A path that gives no relative form, or a file that cannot be read, leaves the name empty,
      // so the anchor is reported as missing further down.
      if (!rel.empty() && src.read(rel) != nullptr) {
        if (const Symbol* s = symbolAt(src.symbols(rel), a.Line, "")) {
          name = s->qualified.empty() ? s->name : s->qualified;
        }
      }
    }
    if (name.empty()) {
      std::string file = a.File;
      std::replace(file.begin(), file.end(), '\\', '/');
      out.missing.push_back(file + ":" + std::to_string(a.Line));
      continue;
    }
    appendOnce(out.names, seen, name);
  }
  return out;
}

// Stores nothing. The text is checked first, so an empty fact is refused before any file is read
// for its anchors.
Result<memory::Note> buildFact(const index::StorePtr& st, const std::string& root,
                               std::string_view text, const std::vector<std::string>& symbols,
                               const std::vector<std::string>& keywords,
                               const std::vector<memory::FactAnchor>& anchors,
                               const std::vector<std::string>& tags, std::string_view source) {
  std::string body(trimSpace(text));
  if (body.empty()) return Status::invalidArgument("fact text is required");
  std::vector<std::string> names = cleanNames(symbols);
  if (!anchors.empty()) {
    AnchorSymbols as = factAnchorSymbols(st, root, anchors);
    // One unresolved anchor refuses the fact even if the others were found. All of them go into
    // one message, such as "a.go:3, b.go:9", so the caller can correct them together.
    if (!as.missing.empty()) {
      std::string list;
      for (const std::string& m : as.missing) {
        if (!list.empty()) list += ", ";
        list += m;
      }
      return Status::invalidArgument(
          "anchor " + list +
          " is not inside a symbol: name the symbol (symbols:[\"Name\"]) and describe it with "
          "keywords \xE2\x80\x94 Zorvane stores names, not lines");
    }
    names.insert(names.end(), as.names.begin(), as.names.end());
  }
  // A name may be given by the caller and also come from an anchor, so duplicates are removed
  // after joining. The caller's names come first.
  std::vector<std::string> uniq;
  std::set<std::string, std::less<>> seen;
  for (const std::string& n : names)
    appendOnce(uniq, seen, n);

  memory::Note n;
  n.CreatedAt = offsetNow();
  // Uses the time already read for CreatedAt, so the ID and the creation time agree.
  n.ID = "n_" + std::to_string(unixNano(n.CreatedAt.time));
  // For a single line find gives npos and substr takes the whole body. The body is trimmed, so its
  // first line is not empty.
  std::string title = body.substr(0, body.find('\n'));
  // Counts bytes: a line of 80 stays whole, and a longer one becomes 80 plus the 3 bytes of the
  // ellipsis.
  if (title.size() > 80) title = std::string(title.substr(0, 80)) + "\xE2\x80\xA6";
  n.Title = std::move(title);
  n.Content = body;
  n.Format = "text";
  n.Kind = "fact";
  n.Src = std::string(source);
  n.Symbols = std::move(uniq);
  n.Keywords = cleanKeywords(keywords);
  n.Tags = tags;
  return n;
}

Result<memory::Note> addFact(const projects::SessionsDBPtr& sdb, const index::StorePtr& st,
                             const std::string& root, std::string_view text,
                             const std::vector<std::string>& symbols,
                             const std::vector<std::string>& keywords,
                             const std::vector<memory::FactAnchor>& anchors,
                             const std::vector<std::string>& tags, std::string_view source) {
  // Checked before building, so no anchor is looked up for a fact that could not be stored.
  if (!sdb) return Status::error("no project store");
  Result<memory::Note> n = buildFact(st, root, text, symbols, keywords, anchors, tags, source);
  if (!n) return n.status();
  Result<projects::TeamShareResult> put = memory::NoteStore::of(sdb).PutShared(*n);
  if (!put) return put.status();
  return n;
}

std::vector<ResolvedRef> noteWhere(const index::StorePtr& st, const std::string& root,
                                   const memory::Note& n) {
  // The empty result has a meaning for listFacts: a note that names nothing cannot be stale.
  if (n.Symbols.empty() && n.Keywords.empty()) return {};
  return resolveRefs(st, root, n.Symbols, n.Keywords);
}

// Splits at white space only, so punctuation stays: "Get() fails!" gives "get()" and "fails!".
// Offsets refer to the lower-case copy, whose byte length may differ from the input's.
std::vector<std::string> factTokens(std::string_view text) {
  std::vector<std::string> out;
  std::string lower = toLower(text);
  size_t i = 0;
  while (i < lower.size()) {
    DecodedRune r = decodeRune(lower, i);
    if (isSpaceRune(r.rune)) {
      i += r.size;
      continue;
    }
    size_t start = i;
    // Walks whole runes, so a multi-byte character is not split and a multi-byte space ends the
    // word. The space itself is left for the outer loop to skip.
    while (i < lower.size()) {
      DecodedRune q = decodeRune(lower, i);
      if (isSpaceRune(q.rune)) break;
      i += q.size;
    }
    out.push_back(lower.substr(start, i - start));
  }
  return out;
}

// Looks for substrings, so "get" also hits "target". A word counts once however often it occurs in
// the note. The words must already be lower-case, since only the note's text is lowered here.
int factMatchCount(const std::vector<std::string>& words, const memory::Note& n) {
  if (words.empty()) return 0;
  std::string text = toLower(n.Title + " " + n.Content + " " + joined(n.Tags) + " " +
                             joined(n.Files) + " " + joined(n.Symbols) + " " + joined(n.Keywords));
  int count = 0;
  for (const std::string& w : words)
    if (text.find(w) != std::string::npos) ++count;
  return count;
}

namespace {
// Zero lets a query without words pass every note, as 0 >= 0. A three-word query with a single hit
// is dropped.
int factNeed(size_t words) {
  return words == 0 ? 0 : words <= 2 ? 1 : 2;
}
}  // namespace

bool factMatches(const std::vector<std::string>& words, const memory::Note& n) {
  return factMatchCount(words, n) >= factNeed(words.size());
}

Json factViewToJson(const FactView& f) {
  Json j = memory::noteToJson(f.note);
  if (!f.where.empty()) j["where"] = Json(f.where);
  // Written even when "where" is left out; a note without names then shows false.
  j["stale"] = f.stale;
  return j;
}

std::vector<FactView> listFacts(const projects::SessionsDBPtr& sdb, const index::StorePtr& st,
                                const std::string& root, std::string_view query,
                                std::string_view author, int limit) {
  if (!sdb) return {};
  std::vector<std::string> words = queryTokens(query);
  // A query of characters that queryTokens drops would leave no words, need no hits and so list
  // every fact. Splitting at white space keeps such a query a filter.
  if (words.empty() && !trimSpace(query).empty()) words = factTokens(query);
  memory::NoteStore store = memory::NoteStore::of(sdb);
  std::vector<memory::Note> notes = memory::currentNotes(sdb, store.List());
  struct Hit {
    memory::Note note;
    int count;
  };
  std::vector<Hit> hits;
  const int need = factNeed(words.size());
  for (memory::Note& n : notes) {
    if (n.Kind != "fact" || !memory::authorFilterMatches(author, n.Author)) continue;
    int c = factMatchCount(words, n);
    if (c < need) continue;
    hits.push_back({std::move(n), c});
  }
  // Stable, so notes with equal counts keep the order they were read in. Without query words all
  // counts are 0 and nothing moves.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.count > b.count; });
  std::vector<FactView> out;
  for (Hit& h : hits) {
    // Tested before the names are resolved, so no lookup is spent on a note that is not returned.
    // A limit of 0 or less means no limit.
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
    FactView v;
    v.where = noteWhere(st, root, h.note);
    // none_of is true for an empty list, so the first test is needed to keep notes without names
    // from being marked stale. One name found is enough to keep a fact current.
    v.stale = !v.where.empty() && std::none_of(v.where.begin(), v.where.end(),
                                               [](const ResolvedRef& r) { return r.Found; });
    v.note = std::move(h.note);
    out.push_back(std::move(v));
  }
  return out;
}

void briefServed(const projects::SessionsDBPtr& sdb, std::string_view tool, std::string_view query,
                 std::string_view sender, size_t length) {
  if (!sdb) return;
  // The division drops the remainder: 1,003 bytes count as 250 tokens.
  projects::SavingsStore(sdb).Append(
      index::makeStat(tool, query, sender, static_cast<int64_t>(length / 4)));
}

namespace {
// 1 MiB, or 1,048,576 bytes.
constexpr size_t kFactBodyLimit = 1 << 20;
}  // namespace

// The project is checked before the body is read, so a request for an unknown project is answered
// without reading it. Each failure writes its reply and returns, so exactly one reply is sent.
void apiFactCreate(HttpResponse& w, web::Request& r, const std::string& project) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  web::BodyRead b = r.readBody(kFactBodyLimit);
  if (b.busy) {
    writeErr(w, 503, web::kBodyBusyText);
    return;
  }
  if (b.tooLarge) {
    writeErr(w, 413, "request body too large");
    return;
  }
  // A failed read is passed on as empty text, so it goes through the same checks as a malformed
  // body.
  RecordReader rd = RecordReader::fromText(b.failed ? std::string_view("") : b.bytes);
  std::string text;
  std::vector<std::string> symbols, keywords, tags;
  std::vector<memory::FactAnchor> anchors;
  rd.text("text", text).texts("symbols", symbols).texts("keywords", keywords).texts("tags", tags);
  rd.objects<memory::FactAnchor>("anchors", anchors, memory::readFactAnchor);
  if (!rd.isObject() || !rd.error().isOk()) {
    writeErr(w, 400, "invalid JSON body");
    return;
  }
  projects::ProjectHandles& h = projects::services().handles();
  Result<index::StorePtr> st = h.store(project);
  // A code store that fails to open does not end the request: null is passed on, and a fact
  // without anchors does not use it. A refusal from addFact, including a missing project store, is
  // answered with 400 below.
  Result<memory::Note> n = addFact(h.sdb(project), st ? *st : nullptr, p->Path, text, symbols,
                                   keywords, anchors, tags, projects::determineSender(r));
  if (!n) {
    writeErr(w, 400, n.message());
    return;
  }
  writeJSON(w, memory::noteToJson(*n));
}

void apiFactsList(HttpResponse& w, web::Request& r, const std::string& project) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  projects::ProjectHandles& h = projects::services().handles();
  Result<index::StorePtr> st = h.store(project);
  projects::SessionsDBPtr sdb = h.sdb(project);
  const std::string q = r.queryValue("q");
  // The limit of 0 asks for all matching facts.
  std::vector<FactView> facts =
      listFacts(sdb, st ? *st : nullptr, p->Path, q, r.queryValue("author"), 0);
  // Passes length 0, so the record notes the request but counts no tokens.
  briefServed(sdb, "facts", q, projects::determineSender(r), 0);
  Json list = Json::array();
  for (const FactView& f : facts)
    list.push_back(factViewToJson(f));
  Json out = Json::object();
  out["q"] = q;
  out["count"] = facts.size();
  out["facts"] = std::move(list);
  writeJSON(w, out);
}

}  // namespace zv::knowledge
