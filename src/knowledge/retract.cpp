/*
 * Withdraws records by storing one new closed memory that lists their ids, and builds the short
 * decision lines of a topic. memoryRetract gathers ids, reason and topic from the call's arguments
 * and its JSON payload, refuses before any write, then stores the memory and hands its id to the
 * event and code map steps. The memory is stored first because those steps point to it.
 * topicDecisionLines reads through the supersede index, so records withdrawn this way stay out of
 * its lines. Apart from the last id given out by retractionID, no state is kept between calls.
 */
#include "knowledge/retract.h"

#include <atomic>
#include <optional>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "knowledge/codemap.h"
#include "knowledge/level1.h"
#include "knowledge/recordlookup.h"
#include "memory/journal.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "memory/teamauthor.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"

namespace zv::knowledge {
namespace {

// The texts are kept as they came, untrimmed; idsRaw holds the JSON text of "ids", ready for
// memory::supersedeIDs.
struct RetractPayload {
  std::string id, idsRaw, reason, why, topic;
};

// The payload's keys (matched ignoring case); a payload that is not an object
// or whose texts are not strings reads as empty.
RetractPayload decodeRetractPayload(std::string_view raw) {
  // p stays empty and is the answer for a malformed payload, while out is filled key by key.
  // Keeping them apart makes decoding all or nothing: {"id":"m_1","reason":5} yields no id either,
  // although "id" was read first.
  RetractPayload p;
  if (trimSpace(raw).empty()) return p;
  auto j = parseJSON(raw);
  if (!j.isOk() || !j.value().is_object()) return p;
  const Json& o = j.value();
  RetractPayload out;
  for (auto [key, dst] : {std::pair<std::string_view, std::string*>{"id", &out.id},
                          {"reason", &out.reason},
                          {"why", &out.why},
                          {"topic", &out.topic}}) {
    const Json* v = findKeyCI(o, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return p;
    *dst = v->get<std::string>();
  }
  if (const Json* v = findKeyCI(o, "ids"); v != nullptr && !v->is_null()) {
    if (!v->is_array() && !v->is_string()) return p;
    out.idsRaw = encodeJSON(*v);
  }
  return out;
}

std::string joinIDs(const std::vector<std::string>& ids, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += sep;
    out += ids[i];
  }
  return out;
}

// "m_" and the Unix nanoseconds of the time, never the same id twice in this
// process (two retractions of one instant each get their own record).
std::string retractionID(SysTime at) {
  // Shared by all threads of the process; the uniqueness of the ids rests on this one atomic.
  static std::atomic<int64_t> last{0};
  int64_t ns = unixNano(at);
  int64_t prev = last.load();
  while (true) {
    // Takes the clock's value when it is ahead of the last id, else one more than that id: with
    // last at 500, a time of 500 or 480 gives m_501. A failed exchange reloads prev, so the next
    // round starts from the id another thread just took. The number can therefore run ahead of the
    // record's TS.
    int64_t next = ns > prev ? ns : prev + 1;
    if (last.compare_exchange_weak(prev, next)) return "m_" + std::to_string(next);
  }
}

}  // namespace

Result<std::string> memoryRetract(const projects::StorePtr& store,
                                  const projects::SessionsDBPtr& sdb, const std::string& root,
                                  std::string_view agent, const RetractArgs& args, SysTime now) {
  const RetractPayload p = decodeRetractPayload(args.Payload);

  std::vector<std::string> ids;
  std::set<std::string> seen;
  // Trims each id, drops blanks and repeats, and keeps the order of first appearance: ID "a" with
  // payload ids ["a", " b "] gives a, b. The stored list, the summary and the answer all use that
  // order.
  auto addID = [&](std::string_view id) {
    std::string t(trimSpace(id));
    if (t.empty() || !seen.insert(t).second) return;
    ids.push_back(std::move(t));
  };
  addID(args.ID);
  addID(p.id);
  for (const std::string& id : memory::supersedeIDs(p.idsRaw))
    addID(id);

  std::string reason;
  // The first text that is not blank after trimming wins, so a reason made of spaces falls through
  // to why and then to Summary.
  for (std::string_view r :
       {std::string_view(p.reason), std::string_view(p.why), std::string_view(args.Summary)}) {
    reason = std::string(trimSpace(r));
    if (!reason.empty()) break;
  }

  if (ids.empty())
    return Status::error(
        "op=retract needs the id of the record to retract (id, or payload.id / payload.ids) "
        "\u2014 nothing was changed");
  if (reason.empty())
    return Status::error(
        "op=retract needs a reason (payload.reason): the trace says who, when and WHY "
        "\u2014 nothing was changed");

  std::string topic(trimSpace(p.topic));
  if (topic.empty()) topic = std::string(trimSpace(args.Topic));
  // Loaded before the new memory is written, so retractedBy reports earlier retractions and not
  // the one being made.
  const memory::SupersedeIndex idx = memory::loadSupersedeIndex(sdb);
  std::vector<std::string> missing, already;
  // Goes through the whole list before refusing, so the error can name each missing id; one
  // unknown id also stops the retraction of the known ones.
  for (const std::string& id : ids) {
    if (!recordByID(store, sdb, id)) {
      missing.push_back(id);
      continue;
    }
    // An earlier retraction does not block a new one, it only adds a line to the answer.
    if (auto r = idx.retractedBy(id); r && r->ID != id)
      already.push_back(id + " (by " + r->ID + ")");
    // Without a given topic, the first listed memory that has one lends its own.
    if (topic.empty())
      if (auto m = memory::getMemory(sdb, id)) topic = std::string(trimSpace(m->Topic));
  }
  if (!missing.empty())
    return Status::error(
        "no record with id " + joinIDs(missing, ", ") +
        " \u2014 nothing was retracted (ids are exact: m_\u2026 memory, ev_\u2026 journal, "
        "n_\u2026 note)");

  const SysTime at = now == SysTime{} ? nowTime() : now;
  // Only the summary is shortened; the payload keeps the reason and the ids in full.
  const std::string summary = compactText("retracted " + joinIDs(ids, ", ") + ": " + reason, 200);
  memory::Memory m;
  m.ID = retractionID(at);
  m.TS = localOffsetTime(at);
  m.Agent = std::string(agent);
  memory::stampTeamAuthor(root, m.Author);
  m.Topic = topic;
  m.Summary = summary;
  m.Status = "closed";
  Json payload = Json::object();
  payload["op"] = "retract";
  payload["reason"] = reason;
  // The supersede index reads this list back as the retraction's targets; without it the memory
  // would hide nothing.
  payload["retracts"] = ids;
  payload["summary"] = summary;
  m.Payload = encodeJSON(payload);
  if (Status st = memory::putMemory(sdb, m); !st.isOk()) return st;

  projects::logIfUnshared("share memory " + m.ID,
                          projects::publishTeamEvent(root, "memory", memory::memoryToJson(m)));
  projects::Event ev;
  ev.Agent = std::string(agent);
  ev.Kind = "memory";
  ev.Action = "closed";
  ev.ObjectID = m.ID;
  ev.Summary = summary;
  projects::emitEvent(root, std::move(ev));

  for (const std::string& id : ids)
    codemapRetractMark(sdb, root, id, at, agent, reason, m.ID);

  // Both conditions count: an "auto:" reason from another agent is logged as a plain retraction.
  const bool archived = agent == "zorvane" && hasPrefix(reason, "auto:");
  for (const std::string& id : ids) {
    const std::string who =
        archived ? "archiviato da Zorvane" : "ritirato da " + std::string(agent);
    level1Event(root, level1KindOf(sdb, id), archived ? "archived" : "retracted", agent, id,
                who + ": " + id + " \u2014 " + reason);
  }

  std::string answer = "retracted: " + joinIDs(ids, ", ") + " \u2014 " + reason + " (trace " +
                       m.ID +
                       "; hidden from normal reads, shown with history: "
                       "memory_get{kind:\"history\"} / ?history=1)";
  if (!already.empty()) answer += "\n  ! already retracted: " + joinIDs(already, ", ");
  return answer;
}

std::vector<std::string> topicDecisionLines(const projects::SessionsDBPtr& sdb,
                                            std::string_view topic,
                                            const memory::SupersedeIndex* given) {
  constexpr size_t kMax = 5;
  std::vector<std::string> lines;
  const std::string t(trimSpace(topic));
  if (t.empty() || !sdb) return lines;
  std::optional<memory::SupersedeIndex> built;
  if (given == nullptr) built = memory::loadSupersedeIndex(sdb);
  // The caller's index is borrowed, not copied; built keeps a locally loaded one alive while idx
  // refers to it.
  const memory::SupersedeIndex& idx = given != nullptr ? *given : *built;
  std::set<std::string> shown;
  std::vector<memory::JournalEvent> events =
      memory::currentJournal(idx, memory::JournalStore(sdb).List(t));
  // Walks from the back to get the newest first. The type is tested before the id enters shown, so
  // other events never take a place in the set.
  for (auto it = events.rbegin(); it != events.rend() && lines.size() < kMax; ++it) {
    if (it->Type != "decision" || !shown.insert(it->ID).second) continue;
    std::string text = journalEventText(*it);
    if (text.empty()) text = memory::eventTitle(*it);
    lines.push_back("decision: " + compactText(text, 400) + " [" + it->ID + "]");
  }
  // Five journal decisions leave no room for notes, so the memory and note listings are skipped.
  if (lines.size() >= kMax) return lines;

  memory::MemoryQuery q;
  q.topic = t;
  q.currentOnly = true;
  q.limit = 50;
  // Notes are not matched by topic themselves: they qualify when one of up to 50 current memories
  // of the topic lists them under "notes".
  std::set<std::string> children;
  for (const memory::Memory& m : memory::listMemories(sdb, q, &idx)) {
    auto c = m.Children.find("notes");
    if (c != m.Children.end()) children.insert(c->second.begin(), c->second.end());
  }
  if (children.empty()) return lines;
  for (const memory::Note& n : memory::currentNotes(idx, memory::NoteStore::of(sdb).List())) {
    if (lines.size() >= kMax) break;
    if (n.Kind != "decision" || children.count(n.ID) == 0 || !shown.insert(n.ID).second) continue;
    lines.push_back(
        "decision: " +
        compactText(memory::briefNoteText(n.Title, firstLine(n.Content), " \u2014 "), 400) + " [" +
        n.ID + "]");
  }
  return lines;
}

std::pair<std::string, bool> journalTopicSpec(std::string_view topic) {
  std::string_view t = trimSpace(topic);
  // The order matters: with "*" tried first, "a.*" would come out as "a." instead of "a". The
  // strict size test leaves a bare "*" or "." whole.
  for (std::string_view end :
       {std::string_view(".*"), std::string_view("*"), std::string_view(".")}) {
    if (t.size() > end.size() && hasSuffix(t, end))
      return {std::string(t.substr(0, t.size() - end.size())), true};
  }
  return {std::string(t), false};
}

}  // namespace zv::knowledge
