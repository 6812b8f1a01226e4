/*
 * Keeps a small trust record for each note and code map, and turns it into the marks shown when
 * the record is read. Reads and confirmations both go through l1Update, which decodes, changes and
 * stores one entry in a single write transaction; reads first have to pass the in-memory throttle.
 * For display, all states are loaded once into a Level1Marks view, together with one time and one
 * idle limit, and the marks are then computed from that view without going back to the database.
 * The remaining functions classify ids, stamp notes with their session and task, and record
 * correction events.
 */
#include "knowledge/level1.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/recordreader.h"
#include "base/result.h"
#include "base/text.h"
#include "kv/kv.h"
#include "memory/notestore.h"
#include "memory/supersede.h"
#include "projects/services.h"
#include "projects/timeline.h"

namespace zv::knowledge {

namespace {

// The read throttle of the run, in its services object (projects/services.h).
struct Throttle {
  std::mutex mu;
  // Maps throttleKey(root, id) to the time of the last counted read. Hold mu for every access.
  std::unordered_map<std::string, SysTime> last;
};

Throttle& throttle() {
  return projects::services().state<Throttle>();
}

std::string throttleKey(std::string_view root, std::string_view id) {
  std::string k;
  k.reserve(root.size() + 1 + id.size());
  k.append(root);
  // The NUL byte keeps the two parts apart. Without it, root "/p/a" with id "n_1" and root "/p/an"
  // with id "_1" would share one key.
  k.push_back('\0');
  k.append(id);
  return k;
}

// The prefix test is case-sensitive, so "N_1" is not counted.
bool countsAsRead(std::string_view id) {
  return hasPrefix(id, "n_") || hasPrefix(id, kCodeMapIDPrefix);
}

// Lists all notes of the project to find one, so a call costs more as the project grows. Callers
// with several ids do better to list once, as level1StampNotes does.
std::optional<memory::Note> findSessionNote(const projects::SessionsDBPtr& sdb,
                                            std::string_view id) {
  if (!sdb) return std::nullopt;
  for (auto& n : memory::NoteStore::of(sdb).List())
    if (n.ID == id) return std::move(n);
  return std::nullopt;
}

}  // namespace

// ---- state record -----------------------------------------------------------

Json l1StateToJson(const L1State& s) {
  // The key names must stay in step with decodeL1State, which reads the same seven fields back.
  Json j = Json::object();
  if (s.Reads != 0) j["reads"] = s.Reads;
  j["last_read"] = formatOffsetTime(s.LastRead);
  j["confirmed"] = formatOffsetTime(s.Confirmed);
  if (!s.ConfirmedBy.empty()) j["confirmed_by"] = s.ConfirmedBy;
  j["missing_since"] = formatOffsetTime(s.MissingSince);
  j["review_since"] = formatOffsetTime(s.ReviewSince);
  if (!s.Conflicts.empty()) j["conflicts"] = s.Conflicts;
  return j;
}

std::string encodeL1State(const L1State& s) {
  return encodeJSON(l1StateToJson(s));
}

L1State decodeL1State(std::string_view json, Status* err) {
  L1State s;
  RecordReader r = RecordReader::fromText(json);
  // A field of the wrong type does not stop the ones after it: {"reads":"x","confirmed_by":"bo"}
  // still gives ConfirmedBy "bo", with the failure kept in r.error().
  r.integer("reads", s.Reads)
      .time("last_read", s.LastRead)
      .time("confirmed", s.Confirmed)
      .text("confirmed_by", s.ConfirmedBy)
      .time("missing_since", s.MissingSince)
      .time("review_since", s.ReviewSince)
      .texts("conflicts", s.Conflicts);
  if (err) *err = r.error();
  return s;
}

L1State l1Get(const projects::SessionsDBPtr& sdb, std::string_view id) {
  L1State s;
  if (!sdb || id.empty()) return s;
  projects::DbRef db = sdb->sessions();
  if (!db) return s;
  ignoreError(db->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kL1StateBucket);
    // The bucket exists only after a first write, so its absence is a normal state and not an
    // error.
    if (b == nullptr) return Status::ok();
    // The decode error is not asked for, so a partly damaged entry still gives the fields that
    // could be read. l1All is stricter and leaves such an entry out.
    if (auto v = b->get(id)) s = decodeL1State(*v);
    return Status::ok();
  }),
              "an unreadable state reads as the zero state");
  return s;
}

void l1Update(const projects::SessionsDBPtr& sdb, std::string_view id,
              const std::function<void(L1State&)>& change) {
  if (!sdb || id.empty()) return;
  projects::DbRef db = sdb->sessions();
  if (!db) return;
  ignoreError(db->update([&](kv::Tx& tx) -> Status {
    auto b = tx.createBucketIfNotExists(kL1StateBucket);
    if (!b) return b.status();
    // Starts from the zero state, so a record without an entry gets one here, and an entry that is
    // not JSON is replaced by a fresh one holding just this change.
    L1State s;
    if (auto v = (*b)->get(id)) s = decodeL1State(*v);
    // The callback sees the state as read inside this transaction. It should touch only its own
    // fields, since the whole state is written back.
    change(s);
    return (*b)->put(id, encodeL1State(s));
  }),
              "trust marks are best effort: a failed write loses one count");
}

std::map<std::string, L1State> l1All(const projects::SessionsDBPtr& sdb) {
  std::map<std::string, L1State> out;
  if (!sdb) return out;
  projects::DbRef db = sdb->sessions();
  if (!db) return out;
  ignoreError(db->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kL1StateBucket);
    if (b == nullptr) return Status::ok();
    return b->forEach([&](const std::string& k, const std::string& v) -> Status {
      RecordReader probe = RecordReader::fromText(v);
      // Text that is not an object, and below it an object with a field that fails to decode, are
      // skipped with an ok status so that one damaged entry does not fail the listing. Such a
      // record then shows zero-state marks in a Level1Marks view.
      if (!probe.isObject()) return Status::ok();
      Status err;
      L1State s = decodeL1State(v, &err);
      if (!err.isOk()) return Status::ok();
      out.emplace(k, std::move(s));
      return Status::ok();
    });
  }),
              "an unreadable bucket lists nothing");
  return out;
}

// ---- reads and confirmations ------------------------------------------------

bool level1ThrottlePass(std::string_view root, std::string_view id, SysTime now) {
  Throttle& t = throttle();
  std::string key = throttleKey(root, id);
  // The lookup and the store happen under one lock. Otherwise two threads reading the same record
  // could both find no recent time, and both would count.
  std::lock_guard lock(t.mu);
  auto it = t.last.find(key);
  // A read exactly 3600 seconds after the counted one passes; one at 59 minutes does not. A
  // refused read leaves the stored time alone, so the window runs from the last counted read and
  // does not slide. A `now` earlier than the stored time gives a negative span and is refused too.
  if (it != t.last.end() && now - it->second < kLevel1ReadWindow) return false;
  // The size is tested before the insert, so the table can reach 20,001 entries; the next read
  // that passes empties it and leaves one. Clearing invalidates the iterator, which is why it is
  // reset to the end before it is used again.
  if (t.last.size() > kLevel1ThrottleMax) {
    t.last.clear();
    it = t.last.end();
  }
  if (it != t.last.end()) {
    it->second = now;
  } else {
    t.last.emplace(std::move(key), now);
  }
  return true;
}

size_t level1ThrottleSize() {
  Throttle& t = throttle();
  std::lock_guard lock(t.mu);
  return t.last.size();
}

void level1Seen(const projects::SessionsDBPtr& sdb, const std::vector<std::string>& ids) {
  level1Seen(sdb, ids, nowTime());
}

void level1Seen(const projects::SessionsDBPtr& sdb, const std::vector<std::string>& ids,
                SysTime now) {
  if (!sdb) return;
  // One time serves the whole batch. An id repeated in the list counts once, because its second
  // turn finds a span of zero in the throttle.
  const OffsetTime at = localOffsetTime(now);
  for (const std::string& id : ids) {
    if (!countsAsRead(id)) continue;
    // The throttle slot is taken before the write, so a count lost to a failed write is not made
    // up until the window has passed.
    if (!level1ThrottlePass(sdb->root(), id, now)) continue;
    l1Update(sdb, id, [&](L1State& s) {
      s.Reads++;
      s.LastRead = at;
    });
  }
}

void level1Confirm(const projects::SessionsDBPtr& sdb, std::string_view id,
                   std::string_view agent) {
  level1Confirm(sdb, id, agent, nowTime());
}

void level1Confirm(const projects::SessionsDBPtr& sdb, std::string_view id, std::string_view agent,
                   SysTime now) {
  const OffsetTime at = localOffsetTime(now);
  // Creates the entry when the record has none yet. For a code map, clearing ReviewSince here does
  // not lift its review mark, because Codemap takes that from the entry itself.
  l1Update(sdb, id, [&](L1State& s) {
    s.Confirmed = at;
    s.ConfirmedBy = std::string(agent);
    s.MissingSince = {};
    s.ReviewSince = {};
  });
}

// ---- day settings and idleness ----------------------------------------------

int64_t settingsDays(const std::string& root, const SettingsDaysPicker& pick, int64_t def) {
  // A byte-order mark is not skipped here: such a file reads as unreadable.
  std::optional<Settings> s = readSettingsFile(root, /*dropBOM=*/false);
  // An empty picker also gives the default; calling it would throw.
  if (!s || !pick) return def;
  std::optional<int64_t> v = pick(*s);
  // Zero is let through on purpose: -5 gives the default, while 0 reaches level1Idle and turns
  // idleness off.
  if (!v || *v < 0) return def;
  return *v;
}

int64_t memoryIdleDays(const std::string& root) {
  return settingsDays(
      root, [](const Settings& s) { return s.MemoryIdleDays; }, 60);
}

int64_t memoryUnresolvedDays(const std::string& root) {
  return settingsDays(
      root, [](const Settings& s) { return s.MemoryUnresolvedDays; }, 30);
}

bool level1Idle(SysTime base, int64_t idleDays, SysTime now, const L1State& s) {
  if (idleDays <= 0) return false;
  SysTime last = base;
  if (s.LastRead.time > last) last = s.LastRead.time;
  if (s.Confirmed.time > last) last = s.Confirmed.time;
  // With no time set anywhere, the span to `now` would look enormous and mark the record idle, so
  // this case is answered first.
  if (last == SysTime{}) return false;
  // The comparison is strict. With 60 idle days and `now` on day 61, a last touch on day 0 is
  // idle, while one on day 1 is exactly 60 days old and is not.
  return now - last > std::chrono::hours(24) * idleDays;
}

// ---- marks --------------------------------------------------------------------

namespace {

const L1State& stateOf(const Level1Marks& m, const std::string& id) {
  // A shared zero state lets a missing id return a reference too. When the id is found, the
  // reference points into the view's map and is valid only as long as that map entry.
  static const L1State zero;
  auto it = m.state.find(id);
  return it == m.state.end() ? zero : it->second;
}

// A record that was never updated is measured from its creation.
SysTime baseTime(const OffsetTime& updated, const OffsetTime& created) {
  return updated.isZero() ? created.time : updated.time;
}

}  // namespace

Level1Mark Level1Marks::Note(const memory::Note& n) const {
  const L1State& s = stateOf(*this, n.ID);
  Level1Mark mk;
  mk.Source = n.Src;
  mk.Created = n.CreatedAt;
  mk.Session = n.Session;
  mk.Task = n.Task;
  if (auto it = conflicts.find(n.ID); it != conflicts.end()) {
    mk.Conflicts = it->second;
    // Sorts the copy in the mark, so the view stays unchanged and equal conflict sets compare
    // equal whatever order they were found in.
    std::sort(mk.Conflicts.begin(), mk.Conflicts.end());
  }
  mk.Review = !s.ReviewSince.isZero();
  mk.Idle = level1Idle(baseTime(n.UpdatedAt, n.CreatedAt), idleDays, now, s);
  mk.Reads = s.Reads;
  return mk;
}

// Differs from Note in two ways: the review mark comes from the code map entry and not from the
// trust state, and conflicts are not looked up, even if the view holds some under this id.
Level1Mark Level1Marks::Codemap(const CodeMapEntry& m) const {
  const L1State& s = stateOf(*this, m.ID);
  Level1Mark mk;
  mk.Source = m.By.empty() ? m.Author : m.By;
  mk.Created = m.CreatedAt;
  mk.Session = m.Session;
  mk.Task = m.Task;
  mk.Review = !m.ReviewSince.isZero();
  mk.Idle = level1Idle(baseTime(m.UpdatedAt, m.CreatedAt), idleDays, now, s);
  mk.Reads = s.Reads;
  return mk;
}

Level1Marks loadLevel1MarksLite(const projects::SessionsDBPtr& sdb) {
  return loadLevel1MarksLite(sdb, nowTime());
}

Level1Marks loadLevel1MarksLite(const projects::SessionsDBPtr& sdb, SysTime now) {
  return loadLevel1MarksWith(sdb, {}, now);
}

Level1Marks loadLevel1MarksWith(const projects::SessionsDBPtr& sdb,
                                std::map<std::string, std::vector<std::string>> conflicts,
                                SysTime now) {
  Level1Marks m;
  // A snapshot: counts and confirmations made after this point do not show in the view, so load a
  // new one to see them.
  m.state = l1All(sdb);
  m.conflicts = std::move(conflicts);
  m.idleDays = sdb ? memoryIdleDays(sdb->root()) : 60;
  m.now = now;
  return m;
}

// ---- events and kinds -------------------------------------------------------

void level1Event(const std::string& root, std::string_view kind, std::string_view action,
                 std::string_view agent, std::string_view objectID, std::string_view summary) {
  projects::Event ev;
  ev.Agent = std::string(agent);
  ev.Kind = std::string(kind);
  ev.Action = std::string(action);
  ev.ObjectID = std::string(objectID);
  ev.Summary = compactText(summary, 200);
  projects::emitEvent(root, std::move(ev));
}

bool noteIsTrap(const memory::Note& n) {
  for (const std::string& t : n.Tags) {
    std::string w = toLower(trimSpace(t));
    if (w == "trap" || w == "traps" || w == "trappola" || w == "trappole") return true;
  }
  return false;
}

std::string level1KindOfNote(const memory::Note& n) {
  if (noteIsTrap(n)) return "trap";
  if (n.Kind == "decision" || n.Kind == "fact") return n.Kind;
  return "fact";
}

std::string level1KindOf(const projects::SessionsDBPtr& sdb, std::string_view id) {
  // The prefixes settle code maps and non-notes without touching the database; just "n_" ids need
  // the note looked up.
  if (hasPrefix(id, kCodeMapIDPrefix)) return "codemap";
  if (!hasPrefix(id, "n_")) return "memory";
  auto n = findSessionNote(sdb, id);
  return n ? level1KindOfNote(*n) : "fact";
}

// ---- memory_set helpers -------------------------------------------------------

std::string firstTaskKey(std::string_view payload) {
  auto members = parseObjectRaw(payload);
  if (!members) return "";
  auto member = [&](std::string_view key) -> std::string {
    std::string v;
    for (const auto& [k, raw] : *members)
      if (equalFold(k, key)) v = raw;  // the last match wins, as decoders do
    return v;
  };
  // Blank text counts as absent, so {"task":"  ","tasks":["T-2","T-3"]} gives "T-2". A bare string
  // under "tasks" is accepted as well.
  std::string task = memory::rawString(member("task"));
  if (!task.empty()) return task;
  std::vector<std::string> tasks = memory::rawStrings(member("tasks"));
  return tasks.empty() ? "" : tasks.front();
}

void level1StampNotes(const projects::SessionsDBPtr& sdb, const std::vector<std::string>& noteIDs,
                      std::string_view session, std::string_view task) {
  if (!sdb || (session.empty() && task.empty())) return;
  memory::NoteStore store = memory::NoteStore::of(sdb);
  std::vector<memory::Note> all = store.List();
  for (const std::string& id : noteIDs) {
    auto it =
        std::find_if(all.begin(), all.end(), [&](const memory::Note& n) { return n.ID == id; });
    // Either field being set is enough to leave the note alone. Since the listed copy is changed
    // below, an id repeated in noteIDs is skipped the second time.
    if (it == all.end() || !it->Session.empty() || !it->Task.empty()) continue;
    it->Session = std::string(session);
    it->Task = std::string(task);
    ignoreError(store.putRaw(*it), "a note left unstamped keeps its empty session and task");
  }
}

std::vector<std::string> level1Corrections(const projects::SessionsDBPtr& sdb,
                                           const std::string& root, std::string_view agent,
                                           std::string_view payload, const memory::Memory& stored) {
  // The payload's own ids come first, and this sets the order of the events and of the result.
  std::vector<std::string> ids = memory::supersedesOf(payload);
  if (auto members = parseObjectRaw(payload)) {
    std::vector<std::vector<std::string>> items;
    // The items are gathered in this fixed key order, whatever order the payload uses.
    for (const char* key : {"decisions", "todos", "facts"}) {
      std::string raw;
      for (const auto& [k, v] : *members)
        if (equalFold(k, key)) raw = v;
      auto part = memory::decodeNoteItemsRaw(raw);
      items.insert(items.end(), part.begin(), part.end());
    }
    static const std::vector<std::string> none;
    auto kids = stored.Children.find("notes");
    const std::vector<std::string>& notes = kids == stored.Children.end() ? none : kids->second;
    // Item ids count only when there is one note child per item. With one decision and one fact
    // but a single note child, both items' ids are dropped, while the payload's own ids stay.
    if (!items.empty() && items.size() == notes.size())
      for (auto& list : items)
        ids.insert(ids.end(), list.begin(), list.end());
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& id : ids) {
    // The first occurrence keeps its place: n_7, m_1, n_7, cm_1 becomes n_7, m_1, cm_1.
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(id);
  }
  const std::string who(agent);
  for (const std::string& id : out) {
    // Only the event is recorded here; neither the corrected record nor its trust state is
    // written.
    level1Event(root, level1KindOf(sdb, id), "corrected", who, id,
                "corretto da " + who + ": " + id + " → " + stored.ID);
  }
  return out;
}

}  // namespace zv::knowledge
