/*
 * Works out which records are hidden by later ones and applies that to listings, journals, notes
 * and single answers. loadSupersedeIndex scans memories and journal in one read transaction,
 * collecting declarations, retractions and children, then resolves them into one map from hidden
 * id to hider. The other functions only look ids up in that map, so an index is a snapshot and
 * does not see records written after it was built. Callers with several lookups can build it once
 * and pass it along. Payloads are read leniently: what does not parse declares nothing.
 */
#include "memory/supersede.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "base/agentname.h"
#include "base/recordreader.h"
#include "base/text.h"
#include "kv/kv.h"
#include "memory/teamauthor.h"

namespace zv::memory {
namespace {

// One claim that "by" hides "target". "at" is the time of the declaring record and decides which
// claim wins.
struct Decl {
  std::string by, target;
  SysTime at{};
};

std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

// The raw member of an object text (last key matching ignoring case).
std::string rawMember(const std::vector<std::pair<std::string, std::string>>& members,
                      std::string_view key) {
  std::string out;
  for (const auto& [k, v] : members)
    if (equalFold(k, key)) out = v;
  // Empty when the member is absent, which the readers of ids and texts take as nothing given.
  return out;
}

}  // namespace

// Returns the direct hider, not the end of a chain: with A hidden by B and B by C, A gives B. An
// empty result means the record is current.
std::string SupersedeIndex::hiderOf(std::string_view id) const {
  auto it = hiddenBy.find(trimmed(id));
  return it == hiddenBy.end() ? "" : it->second;
}

// A record counts as retracted when its hider is a retraction. That covers the targets, their
// children, and the retraction record, which hides itself.
std::optional<Retraction> SupersedeIndex::retractedBy(std::string_view id) const {
  auto h = hiderOf(id);
  if (h.empty()) return std::nullopt;
  auto it = retractions.find(h);
  if (it == retractions.end()) return std::nullopt;
  return it->second;
}

std::string SupersedeIndex::historyNote(std::string_view id) const {
  const std::string h = hiderOf(id);
  if (h.empty()) return "";
  if (auto r = retractedBy(id)) {
    // True for the retraction record itself, whose note lists its targets instead. hiderOf trims
    // the id but this comparison does not, so callers pass it trimmed, as listMemories does.
    if (r->ID == id) {
      std::string t;
      for (size_t i = 0; i < r->Targets.size(); ++i)
        t += (i ? ", " : "") + r->Targets[i];
      return "RETRACTION record (retracts " + t + ")";
    }
    std::string who = r->Agent.empty() ? "?" : agentDisplayName(r->Agent);
    return "RETRACTED by " + who + " at " + formatLocal(r->At.time, "%Y-%m-%d %H:%M") + ": " +
           r->Reason + " (" + r->ID + ")";
  }
  return "SUPERSEDED by " + h;
}

// Takes a single string or a list and returns trimmed ids in first-seen order without duplicates:
// ["a", " a", "b"] gives a, b.
std::vector<std::string> supersedeIDs(std::string_view raw) {
  std::vector<std::string> out;
  if (trimSpace(raw).empty()) return out;
  std::vector<std::string> cand;
  // rawString gives "" for anything but a string, which is how a list is told from a single id.
  std::string one = rawString(raw);
  if (!one.empty()) {
    cand.push_back(one);
  } else {
    cand = rawStrings(raw);
  }
  std::set<std::string> seen;
  for (auto& c : cand) {
    std::string t = trimmed(c);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> supersedesOf(std::string_view raw) {
  // A plain text search, so payloads without the word are not parsed at all.
  if (raw.find("supersedes") == std::string_view::npos) return {};
  auto members = parseObjectRaw(raw);
  if (!members) return {};
  return supersedeIDs(rawMember(*members, "supersedes"));
}

// Gives one entry for each element that makes a note, holding the ids it supersedes, empty when
// there are none. Empty entries matter, because loadSupersedeIndex matches entries to note ids by
// position. ["a", 5, {"title": "t", "supersedes": "n_1"}] gives two entries, an empty one and one
// with n_1.
std::vector<std::vector<std::string>> decodeNoteItemsRaw(std::string_view raw) {
  std::vector<std::vector<std::string>> out;
  if (trimSpace(raw).empty()) return out;
  auto elems = parseArrayRaw(raw);
  if (!elems) {
    // A bare string instead of a list stands for one note, which supersedes nothing.
    if (!rawString(raw).empty()) out.emplace_back();
    return out;
  }
  for (const std::string& e : *elems) {
    auto j = parseJSON(e);
    if (!j) continue;
    if (j->is_string()) {
      if (!j->get_ref<const std::string&>().empty()) out.emplace_back();
      continue;
    }
    if (!j->is_object()) continue;
    // The element is wrapped as a list of one to go through the same decoder as a whole list. An
    // item without a title is not counted, or the positions after it would shift.
    auto items = decodeNoteItems("[" + e + "]");
    if (items.size() != 1 || noteTitleBody(items[0]).first.empty()) continue;
    out.push_back(supersedesOf(e));
  }
  return out;
}

// Needs both the op "retract", in any case, and at least one target. Without either, the caller
// goes on to treat the record as an ordinary one.
std::optional<Retraction> retractionOf(const std::string& id, const OffsetTime& at,
                                       const std::string& agent, std::string_view payload) {
  if (payload.find("retract") == std::string_view::npos) return std::nullopt;
  auto members = parseObjectRaw(payload);
  if (!members) return std::nullopt;
  if (!equalFold(rawString(rawMember(*members, "op")), "retract")) return std::nullopt;
  auto targets = supersedeIDs(rawMember(*members, "retracts"));
  if (targets.empty()) return std::nullopt;
  Retraction r;
  r.ID = id;
  r.Agent = agent;
  r.At = at;
  r.Reason = rawString(rawMember(*members, "reason"));
  r.Targets = std::move(targets);
  return r;
}

// A checkpoint event names the memory it belongs to; this is the link by which hiding a memory
// also hides its checkpoint.
std::string checkpointMemoryID(const JournalEvent& e) {
  if (e.Type != "checkpoint" || e.Payload.find("\"memory\"") == std::string::npos) return "";
  auto members = parseObjectRaw(e.Payload);
  if (!members) return "";
  return rawString(rawMember(*members, "memory"));
}

std::string payloadOp(std::string_view payload) {
  if (trimSpace(payload).empty() || payload.find("\"op\"") == std::string_view::npos) return "";
  auto members = parseObjectRaw(payload);
  if (!members) return "";
  return toLower(rawString(rawMember(*members, "op")));
}

// The event's own note comes first, then that of the memory its checkpoint names. The plain line
// with the given hider is the last resort, for an event that is neither in the index nor a
// checkpoint.
std::string historyNoteFor(const SupersedeIndex& idx, std::string_view hider,
                           const JournalEvent& e) {
  if (hider.empty()) return "";
  if (std::string n = idx.historyNote(e.ID); !n.empty()) return n;
  if (std::string m = checkpointMemoryID(e); !m.empty()) return idx.historyNote(m);
  return "SUPERSEDED by " + std::string(hider);
}

std::vector<JournalEvent> currentJournal(const SupersedeIndex& idx,
                                         std::vector<JournalEvent> events) {
  if (idx.hiddenBy.empty()) return events;
  std::vector<JournalEvent> out;
  for (auto& e : events) {
    if (!idx.hiderOf(e.ID).empty()) continue;
    std::string m = checkpointMemoryID(e);
    // The checkpoint may have no entry of its own, so the memory it names is looked up too.
    if (!m.empty() && !idx.hiderOf(m).empty()) continue;
    out.push_back(std::move(e));
  }
  return out;
}

// Scans the store on each call; with an index at hand, use the other overload.
std::vector<Note> currentNotes(const projects::SessionsDBPtr& sdb, std::vector<Note> notes) {
  return currentNotes(loadSupersedeIndex(sdb), std::move(notes));
}

std::vector<Note> currentNotes(const SupersedeIndex& idx, std::vector<Note> notes) {
  if (idx.hiddenBy.empty()) return notes;
  std::vector<Note> out;
  for (auto& n : notes) {
    if (idx.hiderOf(n.ID).empty()) out.push_back(std::move(n));
  }
  return out;
}

void annotateRecordSuperseded(const projects::SessionsDBPtr& sdb, Json* answer,
                              std::string_view recordID) {
  if (answer == nullptr || answer->is_null()) return;
  SupersedeIndex idx = loadSupersedeIndex(sdb);
  std::string hider = idx.hiderOf(recordID);
  std::string note = hider.empty() ? std::string() : idx.historyNote(recordID);
  // Only when the record itself is current is the answer's "record" examined as a checkpoint, so a
  // direct hider takes precedence.
  if (hider.empty() && answer->is_object()) {
    auto rec = answer->find("record");
    if (rec != answer->end() && rec->is_object()) {
      JournalEvent e;
      // Encoded back to text so that the usual journal decoder reads it.
      if (decodeJournalEvent(encodeJSON(*rec), e).isOk()) {
        std::string m = checkpointMemoryID(e);
        if (!m.empty()) {
          hider = idx.hiderOf(m);
          if (!hider.empty()) note = idx.historyNote(m);
        }
      }
    }
  }
  if (hider.empty() || !answer->is_object()) return;
  (*answer)["superseded_by"] = hider;
  (*answer)["history_note"] = note;
}

SupersedeIndex loadSupersedeIndex(const projects::SessionsDBPtr& sdb) {
  SupersedeIndex idx;
  if (!sdb) return idx;
  std::vector<Decl> decls;
  std::map<std::string, std::vector<std::string>> children;
  std::vector<Retraction> retractions;
  // Both buckets are read in one transaction, so memories and journal events come from the same
  // state of the store.
  ignoreError(sdb->knowledge()->view([&](kv::Tx& tx) -> Status {
    if (kv::Bucket* b = tx.bucket(kMemoriesBucket)) {
      auto cur = b->cursor();
      for (bool ok = cur->first(); ok; ok = cur->next()) {
        RecordReader r = RecordReader::fromText(cur->value());
        if (!r.isObject()) continue;
        std::string id, agent, payload;
        OffsetTime ts;
        std::map<std::string, std::vector<std::string>> kids;
        r.text("id", id).time("ts", ts).text("agent", agent).raw("payload", payload);
        r.textLists("children", kids);
        // Without an id a record can neither hide nor be hidden.
        if (!r.error().isOk() || id.empty()) continue;
        // Journal events and notes are joined into one child list; other kinds of children do not
        // inherit a hider. notes can stay a reference because adding to a std::map does not move
        // its elements.
        std::vector<std::string> own = kids["journal"];
        const std::vector<std::string>& notes = kids["notes"];
        own.insert(own.end(), notes.begin(), notes.end());
        if (!own.empty()) children[id] = own;
        if (auto rt = retractionOf(id, ts, agent, payload)) {
          retractions.push_back(std::move(*rt));
          // A retraction's own "supersedes" and items are not read; it acts only through its
          // targets.
          continue;
        }
        if (payload.find("supersedes") == std::string::npos) continue;
        auto members = parseObjectRaw(payload);
        if (!members) continue;
        for (auto& t : supersedeIDs(rawMember(*members, "supersedes")))
          decls.push_back(Decl{id, t, ts.time});
        std::vector<std::vector<std::string>> items;
        for (const char* k : {"decisions", "todos", "facts"}) {
          auto part = decodeNoteItemsRaw(rawMember(*members, k));
          items.insert(items.end(), part.begin(), part.end());
        }
        // With equal counts, item i made note i, so the note is the hider. With three items and
        // two notes it is unknown which was left out, and the memory's id is used for every item.
        const bool paired = !items.empty() && items.size() == notes.size();
        for (size_t i = 0; i < items.size(); ++i)
          for (auto& t : items[i])
            decls.push_back(Decl{paired ? notes[i] : id, t, ts.time});
      }
    }
    if (kv::Bucket* b = tx.bucket(kJournalBucket)) {
      auto cur = b->cursor();
      for (bool ok = cur->first(); ok; ok = cur->next()) {
        if (cur->value().find("supersedes") == std::string::npos) continue;
        JournalEvent e;
        if (!decodeJournalEvent(cur->value(), e).isOk() || e.ID.empty()) continue;
        for (auto& t : supersedesOf(e.Payload))
          decls.push_back(Decl{e.ID, t, e.TS.time});
      }
    }
    return Status::ok();
  }),
              "an unreadable store hides nothing");
  // Later declarations overwrite earlier ones below, so the oldest must come first. The sort is
  // stable: at equal times, scan order holds, with memories before journal events.
  std::stable_sort(decls.begin(), decls.end(),
                   [](const Decl& a, const Decl& b) { return a.at < b.at; });
  for (const Decl& d : decls) {
    if (d.by == d.target) continue;
    // Breaks a cycle of two. If X hid Y and Y now names X, the entry for Y is removed before X is
    // hidden, so one of the pair stays visible.
    auto it = idx.hiddenBy.find(d.by);
    if (it != idx.hiddenBy.end() && it->second == d.target) idx.hiddenBy.erase(it);
    idx.hiddenBy[d.target] = d.by;
  }
  std::stable_sort(retractions.begin(), retractions.end(),
                   [](const Retraction& a, const Retraction& b) { return a.At < b.At; });
  // Applied after all declarations, so a retraction wins whatever its time, and among retractions
  // the latest wins.
  for (const Retraction& r : retractions) {
    for (const auto& t : r.Targets)
      if (t != r.ID) idx.hiddenBy[t] = r.ID;
    // The retraction hides itself, which keeps it out of current listings while historyNote can
    // still describe it. A later retraction that targets this one replaces the entry, but this
    // one's targets stay hidden.
    idx.hiddenBy[r.ID] = r.ID;
    idx.retractions[r.ID] = r;
  }
  // A copy, because the loop adds to the map it would otherwise walk. It also limits inheritance
  // to one level: a child hidden here does not pass its hider on.
  const auto hidden = idx.hiddenBy;
  for (const auto& [id, hider] : hidden) {
    auto c = children.find(id);
    if (c == children.end()) continue;
    // A child with a hider of its own keeps it, and a child that is itself the hider is not made
    // to hide itself.
    for (const auto& kid : c->second)
      if (kid != hider && !idx.hiddenBy.count(kid)) idx.hiddenBy[kid] = hider;
  }
  return idx;
}

std::vector<Memory> listMemories(const projects::SessionsDBPtr& sdb, const MemoryQuery& q,
                                 const SupersedeIndex* given) {
  std::vector<Memory> out;
  if (!sdb) return out;
  const std::string query = toLower(trimSpace(q.query));
  std::optional<SupersedeIndex> built;
  // Built before the listing's own transaction opens, and held in the optional so that the
  // reference below stays valid.
  if (given == nullptr) built = loadSupersedeIndex(sdb);
  const SupersedeIndex& idx = given != nullptr ? *given : *built;
  const size_t limit = q.limit <= 0 ? 50 : static_cast<size_t>(q.limit);
  ignoreError(sdb->knowledge()->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kMemoriesBucket);
    if (b == nullptr) return Status::ok();
    auto cur = b->cursor();
    // Keys begin with the padded time, so walking back from the last gives newest first. The limit
    // counts accepted records, not those visited.
    for (bool ok = cur->last(); ok && out.size() < limit; ok = cur->prev()) {
      Memory m;
      if (!decodeMemory(cur->value(), m).isOk()) continue;
      // Older records are all that remain from here, so the walk ends. Past the upper bound it
      // must continue, since matching records are still to come.
      if (q.since != SysTime{} && m.TS.time < q.since) break;
      if (q.until != SysTime{} && m.TS.time > q.until) continue;
      if (!q.topic.empty() && !topicMatches(m.Topic, q.topic)) continue;
      if (!authorFilterMatches(q.author, m.Author)) continue;
      if (!query.empty()) {
        // The fields are joined by blanks and searched as one text, so a query can also match
        // across the end of one field and the start of the next.
        std::string hay = toLower(m.Summary + " " + m.Topic + " " + m.Payload);
        if (hay.find(query) == std::string::npos) continue;
      }
      m.SupersededBy = idx.hiderOf(m.ID);
      m.HistoryNote.clear();
      if (!m.SupersededBy.empty()) {
        if (q.currentOnly) continue;
        m.HistoryNote = idx.historyNote(trimmed(m.ID));
      }
      out.push_back(std::move(m));
    }
    return Status::ok();
  }),
              "an unreadable store lists as empty");
  return out;
}

bool supersedeHistoryFlag(std::string_view v) {
  const std::string s = toLower(trimSpace(v));
  return s == "1" || s == "true" || s == "yes" || s == "all";
}

bool memoryGetHistory(std::string_view kind) {
  const std::string s = toLower(trimSpace(kind));
  return s == "all" || s == "history" || s == "superseded";
}

}  // namespace zv::memory
