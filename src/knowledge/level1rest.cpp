/*
 * Builds one JSON answer from a project's notes and memory records: decisions split into current
 * and history, traps merged from two sources, and one checkpoint per agent and topic. apiLevel1
 * loads the supersede index, marks, topics and notes once and hands them to the helpers, which
 * turn them into dated rows that are sorted newest first just before output. The View carries what
 * both trap passes share: the proof source, the limit, the rows accepted so far and the texts
 * already taken. The checkpoint pass must run before the note pass if checkpoint traps are to win
 * over notes when a text repeats or the limit runs out.
 */
#include "knowledge/level1rest.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/agentname.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "index/proof.h"
#include "knowledge/codemap.h"
#include "knowledge/codemapplaces.h"
#include "knowledge/conflicts.h"
#include "knowledge/level1.h"
#include "knowledge/resolve.h"
#include "knowledge/topics.h"
#include "memory/journal.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::knowledge {
namespace {

constexpr size_t kCheckpointOpen = 6;
constexpr size_t kCheckpointFiles = 12;

// One finished row with the time it sorts by, so that sorting compares real times and not the
// formatted "at" text.
struct Dated {
  OffsetTime at;
  Json json;
};

// The sort is stable: rows with equal times keep the order in which they were added.
void sortNewest(std::vector<Dated>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Dated& a, const Dated& b) { return a.at > b.at; });
}

// Sorts before it cuts, so the limit drops the oldest rows. The rows are moved out, which leaves
// the JSON in the given list spent.
Json datedList(std::vector<Dated>& v, size_t limit) {
  sortNewest(v);
  Json out = Json::array();
  for (size_t i = 0; i < v.size() && i < limit; ++i)
    out.push_back(std::move(v[i].json));
  return out;
}

// An empty value leaves its key out altogether, so a reader of the answer has to take a missing
// key as empty. setTexts and setFlag follow the same rule.
void setText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void setTexts(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
void setFlag(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

// The raw JSON text of one payload key ("" when absent).
std::string rawOf(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return "";
  auto it = payload.find(key);
  // A string value comes back still encoded, quotes included, which is why callers pass it through
  // memory::rawString or rawStrings before use.
  return it == payload.end() ? std::string() : encodeJSON(*it);
}

// "ok", "approx", "missing" or "text" for a trap's anchors and where they
// were found.
std::string trapMark(bool anchored, const std::vector<ResolvedRef>& where) {
  if (!anchored) return "text";
  size_t found = 0;
  bool viaKeywords = false;
  for (const ResolvedRef& ref : where) {
    if (!ref.Found) continue;
    ++found;
    if (ref.Via == "keywords") viaKeywords = true;
  }
  // An empty list also lands here, so an anchored trap that was resolved without a store is marked
  // "missing" and not "text".
  if (found == 0) return "missing";
  // With three anchors, two found by name and one not found give "approx"; so do three found when
  // one came by keywords.
  if (viaKeywords || found < where.size()) return "approx";
  return "ok";
}

// State of one request, shared by the checkpoint pass and the note pass so that the limit and the
// duplicate check span both.
struct View {
  index::ProofSource src;
  bool haveStore = false;
  std::set<std::string> seenTraps;  // lower-cased texts
  size_t limit = kLevel1DefaultLimit;
  std::vector<Dated> traps;

  std::vector<ResolvedRef> resolve(const std::vector<std::string>& symbols,
                                   const std::vector<std::string>& keywords) {
    // Without a store or without anchors there is nothing to look up, and the caller gets an empty
    // list.
    if (!haveStore || (symbols.empty() && keywords.empty())) return {};
    return resolveRefsIn(&src, symbols, keywords);
  }
  // Takes the text unless it was listed or the limit is reached.
  bool take(const std::string& text) {
    // The limit counts rows in traps, not texts taken, so a caller must push a row after each
    // successful take. Testing it first also keeps a refused text out of seenTraps.
    if (traps.size() >= limit) return false;
    return seenTraps.insert(asciiLower(text)).second;
  }
};

Json trapJson(const std::string& id, const std::string& owner, const char* source,
              const std::string& text, const std::vector<std::string>& symbols,
              const std::vector<std::string>& keywords, const std::string& topic,
              const std::string& by, const OffsetTime& at, const std::string& session,
              const std::string& task, const std::vector<ResolvedRef>& where) {
  Json j = Json::object();
  j["id"] = id;
  j["owner_id"] = owner;
  j["source"] = source;
  j["text"] = text;
  setTexts(j, "symbols", symbols);
  setTexts(j, "keywords", keywords);
  setText(j, "topic", topic);
  setText(j, "by", by);
  j["at"] = formatOffsetTime(at);
  setText(j, "session", session);
  setText(j, "task", task);
  if (!where.empty()) j["where"] = where;
  // The mark depends on whether the trap names anchors at all, not on whether any were found; that
  // tells "text" apart from "missing".
  j["mark"] = trapMark(!symbols.empty() || !keywords.empty(), where);
  return j;
}

// Splits the decision notes by whether the supersede index names a record that hides them. The
// byID map holds pointers into the notes list, so that list must stay alive and unchanged during
// the call.
void decisions(Json& out, const std::vector<memory::Note>& notes,
               const std::map<std::string, const memory::Note*>& byID,
               const memory::SupersedeIndex& idx, const Level1Marks& marks,
               const std::map<std::string, std::string>& topics, size_t limit) {
  std::vector<Dated> current, history;
  for (const memory::Note& n : notes) {
    if (n.Kind != "decision") continue;
    const Level1Mark mk = marks.Note(n);
    Json j = Json::object();
    j["id"] = n.ID;
    j["title"] = n.Title;
    setText(j, "content", n.Content);
    if (auto t = topics.find(n.ID); t != topics.end()) setText(j, "topic", t->second);
    setText(j, "by", agentDisplayName(mk.Source));
    j["at"] = formatOffsetTime(n.CreatedAt);
    setText(j, "session", mk.Session);
    setText(j, "task", mk.Task);
    setTexts(j, "conflicts", mk.Conflicts);
    setFlag(j, "review", mk.Review);
    setFlag(j, "idle", mk.Idle);
    const std::string hider = idx.hiderOf(n.ID);
    // Nothing hides this decision, so it is in force. The row has been moved away by the time of
    // the continue, and the code below must not touch it.
    if (hider.empty()) {
      current.push_back({n.CreatedAt, std::move(j)});
      continue;
    }
    j["superseded_by"] = hider;
    // A retraction carries its own reason, agent and time and is tried first. Otherwise the hider
    // is looked up as a note; if it is not among the loaded notes, the row has "superseded_by" but
    // no corrector.
    if (std::optional<memory::Retraction> ret = idx.retractedBy(n.ID)) {
      j["retracted"] = true;
      setText(j, "reason", ret->Reason);
      setText(j, "corrected_by", agentDisplayName(ret->Agent));
      j["corrected_at"] = formatOffsetTime(ret->At);
    } else if (auto it = byID.find(hider); it != byID.end()) {
      setText(j, "corrected_by", agentDisplayName(it->second->Src));
      j["corrected_at"] = formatOffsetTime(it->second->CreatedAt);
    }
    history.push_back({n.CreatedAt, std::move(j)});
  }
  Json d = Json::object();
  // The limit applies to each list separately: with 300, the answer may hold 300 current and 300
  // past decisions.
  d["current"] = datedList(current, limit);
  d["history"] = datedList(history, limit);
  out["decisions"] = std::move(d);
}

// Reads each record twice over: once as a possible checkpoint, once for its traps. Keeping the
// first checkpoint per agent and topic gives the latest one only as long as listMemories returns
// newest first.
void checkpointsAndTraps(View& v, std::vector<Dated>& checkpoints,
                         const projects::SessionsDBPtr& sdb) {
  memory::MemoryQuery q;
  q.limit = kLevel1Memories;
  q.currentOnly = true;
  std::set<std::string> seenKeys;
  for (const memory::Memory& m : memory::listMemories(sdb, q)) {
    Result<Json> parsed = parseJSON(m.Payload.empty() ? std::string_view("null") : m.Payload);
    // A payload that is empty, broken or not an object becomes an empty object, so the rawOf calls
    // below find nothing and the record still passes through.
    const Json payload = parsed && parsed->is_object() ? *parsed : Json::object();
    const std::string agent = agentDisplayName(m.Agent.empty() ? m.Author : m.Agent);
    const std::string task = firstTaskKey(m.Payload);
    // Any one sign is enough: a journal child, a non-empty status or a non-empty next step.
    const bool checkpoint = m.Children.count("journal") != 0 ||
                            !memory::rawString(rawOf(payload, "status")).empty() ||
                            !memory::rawString(rawOf(payload, "next")).empty();
    // The test order matters: a record that is no checkpoint must not claim the agent and topic
    // key, or it would hide an older real checkpoint.
    if (checkpoint && seenKeys.insert(agent + "|" + m.Topic).second) {
      const memory::CheckpointPayload cp = memory::decodeCheckpointPayload(m.Payload);
      Json j = Json::object();
      j["memory_id"] = m.ID;
      j["agent"] = agent;
      setText(j, "topic", m.Topic);
      j["at"] = formatOffsetTime(m.TS);
      j["summary"] = m.Summary;
      setText(j, "status", cp.Status);
      setText(j, "next", cp.Next);
      // The smaller of the two sizes keeps the end iterator inside the list: nine open items yield
      // the first six, two yield both.
      setTexts(j, "open",
               std::vector<std::string>(
                   cp.Open.begin(), cp.Open.begin() + std::min(cp.Open.size(), kCheckpointOpen)));
      std::vector<std::string> files = memory::rawStrings(rawOf(payload, "files"));
      if (files.size() > kCheckpointFiles) files.resize(kCheckpointFiles);
      setTexts(j, "files", files);
      setText(j, "task", task);
      checkpoints.push_back({m.TS, std::move(j)});
    }
    // Traps are taken from older checkpoints and plain records too, not just from the record that
    // was listed above.
    const std::string traps = rawOf(payload, "traps");
    if (traps.empty()) continue;
    const PayloadTraps pt = payloadTraps(traps);
    // True only if the record has neither note nor code map children; an empty child list counts
    // as none.
    const bool canCorrect =
        (m.Children.count("notes") == 0 || m.Children.at("notes").empty()) &&
        (m.Children.count("codemaps") == 0 || m.Children.at("codemaps").empty());
    const std::string session = memory::rawString(rawOf(payload, "_session"));
    for (size_t p = 0; p < pt.texts.size(); ++p) {
      const std::string& text = pt.texts[p];
      if (!v.take(text)) continue;
      const memory::TrapRef* ref = nullptr;
      // The text must match exactly, case included, and the last matching reference wins.
      for (const memory::TrapRef& r : pt.refs)
        if (r.Text == text) ref = &r;
      // A matching reference decides the anchors even when its lists are empty. Symbol names are
      // drawn from the text only when there is no reference.
      std::vector<std::string> symbols = ref ? ref->Symbols : textSymbolNames(text);
      std::vector<std::string> keywords = ref ? ref->Keywords : std::vector<std::string>{};
      std::string topic;
      if (ref && !trimSpace(ref->Topic).empty()) {
        topic = ref->Topic;
      } else if (!trimSpace(m.Topic).empty()) {
        topic = m.Topic;
      }
      // The id uses the position in the payload, not a count of listed traps: if the first of
      // three texts is a duplicate, the others still get "#1" and "#2".
      Json j = trapJson(m.ID + "#" + std::to_string(p), m.ID, "checkpoint", text, symbols, keywords,
                        topic, agent, m.TS, session, task, v.resolve(symbols, keywords));
      j["can_correct"] = canCorrect;
      v.traps.push_back({m.TS, std::move(j)});
    }
  }
}

void trapNotes(View& v, const std::vector<memory::Note>& notes, const memory::SupersedeIndex& idx,
               const Level1Marks& marks, const std::map<std::string, std::string>& topics) {
  for (const memory::Note& n : notes) {
    // Superseded and retracted trap notes are dropped here, with no history list as decisions
    // have.
    if (!noteIsTrap(n) || !idx.hiderOf(n.ID).empty()) continue;
    // Only the title is compared, so a note whose title equals a listed trap is left out along
    // with its content.
    if (!v.take(n.Title)) continue;
    const Level1Mark mk = marks.Note(n);
    std::string text = n.Title;
    // Title "A" with content "B" reads "A — B"; content that merely repeats the title is not
    // added.
    if (!n.Content.empty() && n.Content != n.Title) text += " \xE2\x80\x94 " + n.Content;
    std::string topic;
    if (auto t = topics.find(n.ID); t != topics.end()) topic = t->second;
    Json j = trapJson(n.ID + "#0", n.ID, "note", text, n.Symbols, n.Keywords, topic,
                      agentDisplayName(mk.Source), n.CreatedAt, mk.Session, mk.Task,
                      v.resolve(n.Symbols, n.Keywords));
    setFlag(j, "review", mk.Review);
    setFlag(j, "idle", mk.Idle);
    j["can_correct"] = true;
    v.traps.push_back({n.CreatedAt, std::move(j)});
  }
}

}  // namespace

void apiLevel1(HttpResponse& w, web::Request& r, const std::string& project) {
  const std::string root = projectPath(project);
  Json out = Json::object();
  out["idle_days"] = memoryIdleDays(root);
  out["unresolved_days"] = memoryUnresolvedDays(root);
  projects::ProjectHandles& h = projects::services().handles();
  projects::SessionsDBPtr sdb = h.sdb(project);
  // The empty answer has the same keys as the full one, with empty arrays, so a client needs no
  // special case.
  if (!sdb) {
    Json d = Json::object();
    d["current"] = Json::array();
    d["history"] = Json::array();
    out["decisions"] = std::move(d);
    out["traps"] = Json::array();
    out["checkpoints"] = Json::array();
    writeJSON(w, out);
    return;
  }
  int limit = atoiOr(r.queryValue("limit"), kLevel1DefaultLimit);
  // Besides setting the range, this keeps a negative number from turning into a huge size in the
  // casts below.
  if (limit < 1 || limit > kLevel1MaxLimit) limit = kLevel1DefaultLimit;
  const memory::SupersedeIndex idx = memory::loadSupersedeIndex(sdb);
  const Level1Marks marks = loadLevel1Marks(sdb);
  const std::map<std::string, std::string> topics = decisionTopics(sdb);
  const std::vector<memory::Note> notes = memory::NoteStore::of(sdb).List();
  std::map<std::string, const memory::Note*> byID;
  for (const memory::Note& n : notes)
    byID[n.ID] = &n;
  decisions(out, notes, byID, idx, marks, topics, static_cast<size_t>(limit));

  View v;
  v.limit = static_cast<size_t>(limit);
  v.src.root = root;
  Result<index::StorePtr> st = h.store(project);
  // A store that failed to open is passed on as null, and haveStore is set from what storeOr
  // returns, not from the first attempt.
  v.src.st = storeOr(st ? *st : nullptr, root);
  v.haveStore = v.src.st != nullptr;
  std::vector<Dated> checkpoints;
  checkpointsAndTraps(v, checkpoints, sdb);
  trapNotes(v, notes, idx, marks, topics);
  // take has already held the traps to the limit, so nothing is cut here. The checkpoints are
  // bounded only by the number of records read.
  out["traps"] = datedList(v.traps, v.traps.size());
  out["checkpoints"] = datedList(checkpoints, checkpoints.size());
  writeJSON(w, out);
}

}  // namespace zv::knowledge
