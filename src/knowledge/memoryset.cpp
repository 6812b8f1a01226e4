/*
 * Turns one memory_set call into stored records. The arguments are decoded, top-level shortcuts
 * are merged into one payload object, and the op picks the create, update, close, retract or
 * document route. A create stages its checkpoint, notes, facts and code maps while collecting
 * their ids in the record, then writes pieces and record in one transaction; sharing, note stamps,
 * corrections and the report follow that commit. Update and close both go through changeMemoryTx,
 * which reads, changes and writes inside one transaction. A piece that cannot be built becomes a
 * problem line of the answer and does not stop the create, while a failed commit ends it with an
 * error.
 */
#include "knowledge/memoryset.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/recordreader.h"
#include "base/seam.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "knowledge/briefseams.h"
#include "knowledge/codemap.h"
#include "knowledge/codemapplaces.h"
#include "knowledge/docs.h"
#include "knowledge/facts.h"
#include "knowledge/level1.h"
#include "knowledge/retire.h"
#include "knowledge/retract.h"
#include "kv/kv.h"
#include "memory/journal.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "memory/staged.h"
#include "memory/supersede.h"
#include "memory/teamauthor.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"

namespace zv::knowledge {

namespace {

// An em dash in UTF-8; the spaces around it are part of the constant, so callers add none.
const char* kDash = " \xE2\x80\x94 ";

// The value comes back as raw JSON text: a topic keeps its quotes and a list its brackets, so
// callers decode it with memory::rawString or rawStrings. An absent key reads as empty text.
std::string member(const PayloadObject& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : it->second;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// JSON null counts as not given. An empty list "[]" or an empty string in quotes does count as
// given.
bool blankOrNull(std::string_view raw) {
  std::string_view t = trimSpace(raw);
  return t.empty() || t == "null";
}

// The answer lists of a create, in the order of the steps.
struct Lines {
  // The two lists are printed as "  + " and "  ! " lines of the answer. A problem line does not
  // undo the lines before it or stop the steps after it.
  std::vector<std::string> ok, problems;
};

// The compact stored form of one raw member (the writer's escapes).
std::string compactRaw(std::string_view raw) {
  return encodeJSON(rawJSON(raw));
}

// The suffix carries its own colon, so ":m_5" matches "x:m_5" but not "x:m_15". A key that is
// nothing but the suffix does not match.
bool keyEndsWithID(const std::string& key, const std::string& suffix) {
  return key.size() > suffix.size() &&
         key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The top-level keys the arguments read themselves (lower case); "root"
// names the project and is the dispatch's.
bool argumentKey(std::string_view key) {
  // Keep this in step with the names decodeMemorySetArgs reads: a name missing here would be read
  // as an argument and folded into the payload as well.
  static const std::set<std::string, std::less<>> kKeys = {
      "op",    "id",   "agent", "payload",  "summary", "topic",     "status",
      "next",  "open", "traps", "done",     "files",   "decisions", "facts",
      "todos", "task", "tasks", "codemaps", "report",  "_session",  "root"};
  // The key is lowered first, so "Topic" counts as the argument "topic" and is not copied into the
  // payload.
  return kKeys.count(asciiLower(key)) != 0;
}

// Every other top-level key joins the payload when the payload lacks it, so
// that nothing the caller sent is dropped: a top-level "doc" or "supersedes"
// reaches its route, any other key is stored with the record. A payload that
// is not an object is left alone for its refusal.
void foldUnknownKeys(const std::vector<std::pair<std::string, std::string>>* top,
                     MemorySetArgs& a) {
  if (top == nullptr) return;
  std::vector<std::pair<std::string, std::string>> extra;
  for (const auto& [k, v] : *top)
    if (!argumentKey(k)) extra.emplace_back(k, v);
  if (extra.empty()) return;
  std::vector<std::pair<std::string, std::string>> members;
  // With no payload, or a null one, the extra keys alone make the object: {"summary":"s","doc":{}}
  // gets the payload {"doc":{}}, which memorySet then tests for a document.
  if (!blankOrNull(a.Payload)) {
    auto given = parseObjectRaw(a.Payload);
    // On a create or update, memoryPayloadFrom parses the same text again and answers the error.
    if (!given) return;
    members = std::move(*given);
  }
  for (auto& [k, v] : extra) {
    // The payload's own value wins over a top-level one. Names are compared exactly here, so "Doc"
    // and "doc" are two different members.
    bool present = false;
    for (const auto& m : members)
      present = present || m.first == k;
    if (!present) setMemberRaw(members, k, v);
  }
  a.Payload = encodeObjectRaw(members);
}

}  // namespace

Result<MemorySetArgs> decodeMemorySetArgs(std::string_view raw) {
  return decodeMemorySetArgs(raw, nullptr);
}

Result<MemorySetArgs> decodeMemorySetArgs(std::string_view raw,
                                          std::shared_ptr<const Json> parsed) {
  MemorySetArgs a;
  // Blank arguments give the defaults: the empty op means create, which is then refused for want
  // of a summary.
  if (trimSpace(raw).empty()) return a;
  RecordReader r = RecordReader::fromText(raw, std::move(parsed));
  // Members read with raw stay JSON text because their items can have several shapes; the step
  // that uses them decodes them. The error is asked for once, after the whole chain.
  r.text("op", a.Op)
      .text("id", a.ID)
      .text("agent", a.Agent)
      .raw("payload", a.Payload)
      .text("summary", a.Summary)
      .text("topic", a.Topic)
      .text("status", a.Status)
      .text("next", a.Next)
      .texts("open", a.Open)
      .raw("traps", a.Traps)
      .texts("done", a.Done)
      .texts("files", a.Files)
      .raw("decisions", a.Decisions)
      .raw("facts", a.Facts)
      .raw("todos", a.Todos)
      .raw("codemaps", a.Codemaps)
      .text("task", a.Task)
      .texts("tasks", a.Tasks)
      .raw("report", a.Report)
      .text("_session", a.Session);
  if (!r.error().isOk())
    return Status::invalidArgument("invalid arguments: " + r.error().message());
  // This has to follow the reads, since it rewrites a.Payload from the value just read.
  foldUnknownKeys(r.rawMembers(), a);
  return a;
}

std::string encodePayloadObject(const PayloadObject& obj) {
  Json j = Json::object();
  // The values are JSON text already. Assigning them as plain strings would quote them a second
  // time.
  for (const auto& [k, v] : obj)
    j[k] = rawJSON(v);
  return encodeJSON(j);
}

// Builds the one object that create and update work on. Payload members come first and the
// top-level arguments fill the gaps, so the payload "topic" beats the argument "topic". A create
// must have a summary; an update without one leaves the key out, and the merge then keeps the
// stored summary.
Result<BuiltPayload> memoryPayloadFrom(bool create, const MemorySetArgs& a) {
  BuiltPayload out;
  PayloadObject& obj = out.object;
  if (!a.Payload.empty() && trimSpace(a.Payload) != "null") {
    auto members = parseObjectRaw(a.Payload);
    if (!members)
      return Status::invalidArgument("payload must be a JSON object: " + members.message());
    for (auto& [k, v] : *members)
      obj[k] = std::move(v);
  }
  // The presence of the key decides, not its value: a payload with "topic": null still keeps the
  // topic argument out.
  auto fillText = [&](const char* k, const std::string& v) {
    if (obj.count(k) == 0 && !trimSpace(v).empty()) obj[k] = encodeJSON(Json(v));
  };
  // An empty list argument is the same as none. To empty a stored list, an update has to send it
  // in the payload, as {"open":[]}.
  auto fillList = [&](const char* k, const std::vector<std::string>& v) {
    if (obj.count(k) == 0 && !v.empty()) obj[k] = encodeJSON(Json(v));
  };
  auto fillRaw = [&](const char* k, const std::string& v) {
    if (obj.count(k) == 0 && !blankOrNull(v)) obj[k] = v;
  };
  fillText("summary", a.Summary);
  fillText("topic", a.Topic);
  fillText("status", a.Status);
  fillText("next", a.Next);
  fillText("task", a.Task);
  fillList("open", a.Open);
  fillList("done", a.Done);
  fillList("files", a.Files);
  fillList("tasks", a.Tasks);
  fillRaw("decisions", a.Decisions);
  fillRaw("facts", a.Facts);
  fillRaw("todos", a.Todos);
  fillRaw("codemaps", a.Codemaps);
  fillRaw("report", a.Report);
  fillRaw("traps", a.Traps);

  std::string summary;
  // A summary that is not a JSON string counts as missing, so a create with "summary": 5 is
  // refused unless it is sent as text.
  if (auto it = obj.find("summary"); it != obj.end()) {
    if (Result<Json> j = parseJSON(it->second); j && j->is_string())
      summary = compactText(j->get<std::string>(), 200);
  }
  if (summary.empty()) {
    if (create)
      return Status::invalidArgument(
          "summary is required (one line: what this memory is about) \xE2\x80\x94 nothing was "
          "saved");
  } else {
    // The shortened text replaces the one sent, so that the payload and the record's Summary field
    // say the same.
    obj["summary"] = encodeJSON(Json(summary));
  }
  out.encoded = encodePayloadObject(obj);
  // The size is that of the encoded object, not of the text received. A report still counts here,
  // because reportExtract takes it out later.
  const size_t size = out.encoded.size();
  if (size > kMemoryPayloadCap)
    return Status::invalidArgument(
        "payload is " + std::to_string(size) + " bytes, the cap is " +
        std::to_string(kMemoryPayloadCap) +
        " \xE2\x80\x94 split it into more memories or move long text into a note (notes_set) and "
        "reference its id; nothing was saved");
  out.summary = std::move(summary);
  return out;
}

// Takes the key out even when its value is blank or null, so the report does not reach the stored
// payload. Text encoded from the object before this call no longer matches it if a report was
// there.
std::optional<std::string> reportExtract(PayloadObject& obj) {
  auto it = obj.find("report");
  if (it == obj.end()) return std::nullopt;
  // The text is moved out before the erase, which ends the iterator.
  std::string raw = std::move(it->second);
  obj.erase(it);
  if (blankOrNull(raw)) return std::nullopt;
  return raw;
}

// The single "task" comes before the entries of "tasks". The same key may appear twice here;
// mergeTaskKeys drops the repeat.
std::vector<std::string> payloadTaskKeys(const PayloadObject& obj) {
  std::vector<std::string> keys;
  if (std::string t = memory::rawString(member(obj, "task")); !t.empty()) keys.push_back(t);
  for (std::string& k : memory::rawStrings(member(obj, "tasks")))
    keys.push_back(std::move(k));
  return keys;
}

// Joins the three lists in this order and ignores case when looking for repeats; the first
// spelling stays. With existing {"AB-1"}, found "ab-1" and "AB-2", and not found "zz", the result
// is {"AB-1", "AB-2", "zz"}. Known tasks therefore come before unknown ones, whatever order the
// caller used.
std::vector<std::string> mergeTaskKeys(const std::vector<std::string>& existing,
                                       const std::vector<TaskRef>& found,
                                       const std::vector<std::string>& notFound) {
  std::vector<std::string> out;
  auto add = [&](const std::string& k) {
    for (const std::string& have : out)
      if (equalFold(have, k)) return;
    out.push_back(k);
  };
  for (const std::string& k : existing)
    add(k);
  for (const TaskRef& t : found)
    add(t.Key);
  for (const std::string& k : notFound)
    add(k);
  return out;
}

TaskKeySplit resolveTaskKeys(const projects::SessionsDBPtr& sdb,
                             const std::vector<std::string>& keys) {
  if (BriefSeams s = briefSeams(); s.resolveTaskKeys) return s.resolveTaskKeys(sdb, keys);
  // No task store installed: every key, once, names no task.
  TaskKeySplit out;
  // Merging with two empty lists just drops repeats: {"a1", "A1", "b"} becomes {"a1", "b"}.
  out.notFound = mergeTaskKeys({}, {}, keys);
  return out;
}

namespace {

// The run's test seam of a create's write transaction.
struct MemorySetSeams {
  // May be empty, so it is tested before each direct call.
  Seam<std::function<Status(std::string_view step)>> betweenWrites;
};

MemorySetSeams& memorySetSeams() {
  return projects::services().state<MemorySetSeams>();
}

}  // namespace

// The function sees "memory" after the record is put and "event" after the event is put; the
// staged pieces get it through putAll. A status that is not ok, returned at "memory" or "event",
// rolls the whole create back. An empty function switches the seam off.
void setMemorySetFault(std::function<Status(std::string_view step)> fn) {
  memorySetSeams().betweenWrites.set(std::move(fn));
}

void setReportRecorder(ReportRecorder fn) {
  projects::services().state<Seam<ReportRecorder>>().set(std::move(fn));
}

ReportLines reportRecord(const projects::SessionsDBPtr& sdb, const std::string& root,
                         std::string_view agent, std::string_view session, std::string_view topic,
                         std::string_view recordID, std::string_view report) {
  // Holding the shared pointer keeps this recorder alive for the whole call, even if
  // setReportRecorder installs another one meanwhile.
  std::shared_ptr<const ReportRecorder> fn =
      projects::services().state<Seam<ReportRecorder>>().ref();
  if (*fn) return (*fn)(sdb, root, agent, session, topic, recordID, report);
  ReportLines out;
  // A problem line and not an error, because both callers get here after the memory itself was
  // committed.
  out.problems.push_back(
      "report: end-of-work reports are not recorded yet in this build \xE2\x80\x94 the report "
      "was not stored");
  return out;
}

namespace {

// The pieces a create writes with its record, in one write transaction
// (memory/staged.h), and the note ids they took: two notes built within one
// clock tick would share an id, so a later one is built again.
struct CreatePieces {
  // Staging writes nothing to the database; that happens when putCreatedMemory calls putAll inside
  // its transaction.
  memory::StagedWrites writes;
  std::set<std::string, std::less<>> noteIDs;

  // The first note of build() whose id no earlier piece took.
  template <typename Build>
  auto uniqueNote(const Build& build) -> decltype(build()) {
    // A failed build is returned at once. When insert reports the id as taken, the note is built
    // again until the clock gives a new one, so build must be repeatable and must not move from
    // what it captures.
    for (;;) {
      auto n = build();
      if (!n || noteIDs.insert(n->ID).second) return n;
    }
  }
};

// Step 3 of a create: the journal checkpoint.
void createCheckpoint(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                      const PayloadObject& obj, memory::Memory& m, const std::string& agent,
                      CreatePieces& pieces, Lines& lines) {
  std::string status = memory::rawString(member(obj, "status"));
  std::string next = memory::rawString(member(obj, "next"));
  std::vector<std::string> open = memory::rawStrings(member(obj, "open"));
  std::vector<std::string> done = memory::rawStrings(member(obj, "done"));
  std::vector<std::string> files = memory::rawStrings(member(obj, "files"));
  PayloadTraps traps = payloadTraps(member(obj, "traps"));
  // One of these keys is enough for a checkpoint. A memory with a summary and facts alone gets
  // none, and no line about it.
  if (status.empty() && next.empty() && open.empty() && traps.texts.empty() && done.empty() &&
      files.empty())
    return;
  memory::JournalEvent e;
  e.Topic = m.Topic.empty() ? "Memory" : m.Topic;
  e.Type = "checkpoint";
  e.Actor = agent;
  // An empty list is stored as null and not as [], so the key is present either way.
  auto listOrNull = [](const std::vector<std::string>& v) {
    return v.empty() ? Json(nullptr) : Json(v);
  };
  Json p = Json::object();  // keys in byte order
  p["done"] = listOrNull(done);
  // Links the checkpoint back to its memory, so the record's id must be set before this step runs.
  p["memory"] = m.ID;
  p["next"] = next;
  p["open"] = listOrNull(open);
  // A checkpoint made for another key, for example "next" alone, takes the memory's summary as its
  // status.
  p["status"] = status.empty() ? m.Summary : status;
  // "traps" holds the plain texts; "trap_refs" is added just for traps that came with references,
  // and each of those leaves out its empty lists and topic.
  if (!traps.refs.empty()) {
    Json refs = Json::array();
    for (const memory::TrapRef& r : traps.refs) {
      Json o = Json::object();
      o["text"] = r.Text;
      if (!r.Symbols.empty()) o["symbols"] = r.Symbols;
      if (!r.Keywords.empty()) o["keywords"] = r.Keywords;
      if (!r.Topic.empty()) o["topic"] = r.Topic;
      refs.push_back(std::move(o));
    }
    p["trap_refs"] = std::move(refs);
  }
  p["traps"] = listOrNull(traps.texts);
  e.Payload = encodeJSON(p);
  // Blank paths are dropped, so the count in the answer can be lower than the number of entries
  // sent.
  for (const std::string& f : files) {
    std::string path(trimSpace(f));
    if (!path.empty()) e.Files.push_back({path, ""});
  }
  // Must run before the staging, which takes the event with its files.
  memory::attachJournalFiles(st, e);
  memory::JournalStore js(sdb);
  Status put = js.StageShared(e, pieces.writes, "checkpoint");
  if (!put.isOk()) {
    lines.problems.push_back("checkpoint: " + put.message());
    return;
  }
  // Reached once the staging succeeded, so the record does not name a checkpoint that will not be
  // written.
  m.Children["journal"].push_back(e.ID);
  lines.ok.push_back("checkpoint " + e.ID + " on " + e.Topic + " (" +
                     std::to_string(e.Files.size()) + " files named)");
}

// A note built by build() with an id of its own, staged under the step.
template <typename Build>
Result<memory::Note> stageNote(const projects::SessionsDBPtr& sdb, CreatePieces& pieces,
                               const std::string& step, const Build& build) {
  // Gives an error instead of a note when there is no database, when the build fails or when the
  // staging fails; the callers turn it into a problem line and go on with the next item.
  if (!sdb) return Status::error("no project store");
  Result<memory::Note> n = pieces.uniqueNote(build);
  if (!n) return n;
  ZV_RETURN_IF_ERROR(memory::stageNoteShared(sdb, *n, pieces.writes, step));
  return n;
}

// Steps 4 and 5: decision and todo notes.
void createNotes(const projects::SessionsDBPtr& sdb, const std::string& raw, const char* kind,
                 memory::Memory& m, const std::string& agent, CreatePieces& pieces, Lines& lines) {
  const bool todo = std::string_view(kind) == "todo";
  for (const memory::NoteItem& item : memory::decodeNoteItems(raw)) {
    auto [title, body] = memory::noteTitleBody(item);
    // An item without a title is skipped with no line in the answer.
    if (title.empty()) continue;
    if (todo && body == title) body.clear();
    Result<memory::Note> n = stageNote(sdb, pieces, kind, [&] {
      return memory::buildNote(title, item.Desc, body, "md", kind, agent, item.Files,
                               todo ? item.Checklist : std::vector<memory::CheckItem>{});
    });
    if (!n) {
      lines.problems.push_back(std::string(kind) + ": " + n.message());
      continue;
    }
    m.Children["notes"].push_back(n->ID);
    lines.ok.push_back(std::string(kind) + " " + n->ID + ": " + compactText(title, 80));
  }
}

// Step 6: facts, plain or anchored.
void createFacts(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                 const std::string& root, const std::string& raw, memory::Memory& m,
                 const std::string& agent, CreatePieces& pieces, Lines& lines) {
  for (const memory::NoteItem& item : memory::decodeNoteItems(raw)) {
    auto [title, body] = memory::noteTitleBody(item);
    if (title.empty()) continue;
    // A placeholder that both branches below overwrite.
    Result<memory::Note> stored = Status::ok();
    // One anchor, symbol or keyword is enough to make the fact an anchored one, built by buildFact
    // with the index and the project root. Without them it is an ordinary note that carries the
    // item's files.
    if (item.Anchors.empty() && item.Symbols.empty() && item.Keywords.empty()) {
      stored = stageNote(sdb, pieces, "fact", [&] {
        return memory::buildNote(title, item.Desc, body, "md", "fact", agent, item.Files, {});
      });
    } else {
      stored = stageNote(sdb, pieces, "fact", [&] {
        return buildFact(st, root, body, item.Symbols, item.Keywords, item.Anchors, item.Tags,
                         agent);
      });
    }
    if (!stored) {
      lines.problems.push_back("fact: " + stored.message());
      continue;
    }
    m.Children["notes"].push_back(stored->ID);
    // The symbol count is read from the note that was built, not from the item the caller sent.
    lines.ok.push_back("fact " + stored->ID + " (" + std::to_string(stored->Symbols.size()) +
                       " symbols): " + compactText(title, 80));
  }
}

// One element as the caller sent it, before its files are turned into symbols and its name is
// settled.
struct CodemapItem {
  std::string Label, Key, Summary, Desc;
  std::vector<std::string> Files, Symbols, Keywords;
};

// Step 7: code maps.
void createCodemaps(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                    const std::string& root, const PayloadObject& obj, memory::Memory& m,
                    const std::string& agent, const OffsetTime& now, const std::string& session,
                    const std::string& task, CreatePieces& pieces, Lines& lines) {
  auto it = obj.find("codemaps");
  if (it == obj.end()) return;
  // The whole array is decoded before the first map is staged. One malformed element therefore
  // refuses the list with a single problem line, and no map of a half-read list is staged.
  std::vector<CodemapItem> items;
  bool ok = true;
  if (!blankOrNull(it->second)) {
    Result<Json> v = parseJSON(it->second);
    if (!v || !v->is_array()) {
      ok = false;
    } else {
      for (const Json& e : *v) {
        // A null element becomes an empty item, which the loop below reports as lacking a label.
        // It does not refuse the rest of the array.
        if (e.is_null()) {
          items.emplace_back();
          continue;
        }
        if (!e.is_object()) {
          ok = false;
          break;
        }
        RecordReader r(e);
        CodemapItem c;
        r.text("label", c.Label)
            .text("key", c.Key)
            .texts("files", c.Files)
            .texts("symbols", c.Symbols)
            .texts("keywords", c.Keywords)
            .text("summary", c.Summary)
            .text("desc", c.Desc);
        if (!r.error().isOk()) {
          ok = false;
          break;
        }
        items.push_back(std::move(c));
      }
    }
  }
  if (!ok) {
    lines.problems.push_back("codemaps: must be an array of {label, files, symbols, summary}");
    return;
  }
  // Without a store the list of known maps stays empty, and an item that passes the checks below
  // ends in the line "code map store unavailable".
  std::optional<CodeMapStore> store = CodeMapStore::of(sdb);
  // The stored maps, then the ones this create staged: a later item finds an
  // earlier one by its label or key as if it were written already.
  std::vector<CodeMapEntry> known = store ? store->ListAll() : std::vector<CodeMapEntry>{};
  for (const CodemapItem& c : items) {
    // The name falls back to the key without its leading dollar sign: no label and the key
    // "$login" give "login".
    std::string name(trimSpace(c.Label));
    if (name.empty()) {
      std::string_view k = trimSpace(c.Key);
      if (hasPrefix(k, "$")) k.remove_prefix(1);
      name = std::string(k);
    }
    if (name.empty() || (c.Files.empty() && c.Symbols.empty())) {
      lines.problems.push_back("codemap: label and symbols (or files) are required");
      continue;
    }
    std::vector<std::string> symbols = codemapSymbolsFromFiles(st, root, c.Files, c.Symbols);
    if (symbols.empty()) {
      lines.problems.push_back("codemap " + name + ": no symbol found in " + join(c.Files, ", ") +
                               kDash + "name the symbols");
      continue;
    }
    // Words taken from the name join the caller's keywords, so a map sent without keywords still
    // gets what its label yields.
    std::vector<std::string> words = c.Keywords;
    for (std::string& w : labelToKeywords(name))
      words.push_back(std::move(w));
    CodeMapEntry e;
    e.ID = newCodeMapID();
    e.Label = name;
    e.Status = "done";
    e.Symbols = std::move(symbols);
    e.Keywords = cleanKeywords(words);
    e.Summary = c.Summary.empty() ? c.Desc : c.Summary;
    e.CreatedAt = now;
    e.UpdatedAt = now;
    e.By = agent;
    e.Session = session;
    e.Task = task;
    e.Source = "ai";
    // The lookup goes by the key as sent, and by the name when there is no key.
    std::string ref(trimSpace(c.Key));
    if (ref.empty()) ref = name;
    std::optional<CodeMapEntry> old = store ? findCodeMapIn(known, ref) : std::nullopt;
    // A match is replaced, not merged: it keeps its id, key, creation time and author, while
    // symbols, keywords, summary and the rest come from this item.
    if (old) {
      e.ID = old->ID;
      e.Key = old->Key;
      e.CreatedAt = old->CreatedAt;
      e.Author = old->Author;
    } else {
      // The key is made unique against the known list, which includes the maps staged by earlier
      // items of this call.
      e.Key = store ? uniqueCodeMapKeyIn(known, labelToKey(name), "") : labelToKey(name);
    }
    // The entry is moved into the store call, so the code after this point reads the result and no
    // longer e.
    Result<CodeMapEntry> put =
        store ? store->StageAs(sdb, agent, std::move(e), old.has_value(), pieces.writes, "codemap")
              : Result<CodeMapEntry>(Status::error("code map store unavailable"));
    if (!put) {
      lines.problems.push_back("codemap: " + put.message());
      continue;
    }
    m.Children["codemaps"].push_back(put->ID);
    lines.ok.push_back("codemap " + put->Key + " (" + std::to_string(put->Symbols.size()) +
                       " symbols)");
    // Keeps the list current for the next item. Of two items labelled "Login" in one call, the
    // first is added here; the second then finds it and reuses its id and key instead of making
    // another map.
    auto same = std::find_if(known.begin(), known.end(),
                             [&](const CodeMapEntry& k) { return k.ID == put->ID; });
    if (same != known.end())
      *same = std::move(put.value());
    else
      known.push_back(std::move(put.value()));
  }
}

// Fills the fields and writes nothing. The id is left empty, which putCreatedMemory relies on as
// its sign that the event was not prepared.
projects::Event memoryEvent(const std::string& agent, const char* action, const memory::Memory& m,
                            std::string diff = {}) {
  projects::Event ev;
  ev.Agent = agent;
  ev.Kind = "memory";
  ev.Action = action;
  ev.ObjectID = m.ID;
  ev.Summary = m.Summary;
  ev.DiffJSON = std::move(diff);
  return ev;
}

// Writes a new record, the pieces staged for it and its "created" event (the
// event and its id entry) in one write transaction, so a failed write leaves
// none of them; what follows the pieces' commit runs once it committed. The event
// written, to be handed on after the commit; one with no id when the
// project's timeline is not this database (the event then follows the commit
// through emitEvent, as every other event does).
Result<projects::Event> putCreatedMemory(const projects::SessionsDBPtr& sdb,
                                         const std::string& root, const std::string& agent,
                                         const memory::Memory& m,
                                         const memory::StagedWrites& pieces) {
  projects::Event ev;
  // The event can join the transaction just when the project's timeline is this very database;
  // with no root, or another database, ev keeps its empty id.
  if (!root.empty() && projects::sdbOpenFor(root) == sdb)
    ev = projects::preparedEvent(memoryEvent(agent, "created", m));
  // Taken once before the transaction starts, so the same function serves all steps of it.
  const auto fault = memorySetSeams().betweenWrites.ref();
  Status st = sdb->knowledge()->update([&](kv::Tx& tx) -> Status {
    // An error returned from any of these steps makes the update fail as a whole, so pieces,
    // record and event stand or fall together.
    ZV_RETURN_IF_ERROR(pieces.putAll(tx, *fault));
    ZV_RETURN_IF_ERROR(memory::putMemoryTx(tx, m));
    if (*fault) ZV_RETURN_IF_ERROR((*fault)("memory"));
    if (ev.ID.empty()) return Status::ok();
    Result<bool> put = projects::putEventRawTx(tx, ev);
    if (*fault && put) ZV_RETURN_IF_ERROR((*fault)("event"));
    return put.status();
  });
  if (!st.isOk()) return st;
  pieces.committed();
  return ev;
}

// Meant for after the commit: sent earlier, the event could announce a change that is then rolled
// back.
void emitMemoryEvent(const std::string& root, const std::string& agent, const char* action,
                     const memory::Memory& m, std::string diff = {}) {
  projects::emitEvent(root, memoryEvent(agent, action, m, std::move(diff)));
}

Result<std::string> createMemory(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                                 const std::string& root, const std::string& agent,
                                 const MemorySetArgs& a) {
  Result<BuiltPayload> built = memoryPayloadFrom(true, a);
  if (!built) return built.status();
  PayloadObject& obj = built->object;
  // Read before the extraction, which removes the key. It tells whether the text encoded earlier
  // still matches the object or has to be made again.
  const bool hadReport = obj.count("report") != 0;
  std::optional<std::string> report = reportExtract(obj);
  // The stored text, encoded once (again only when the report left it), and
  // the task the pieces are stamped with.
  const std::string payload = hadReport ? encodePayloadObject(obj) : std::move(built->encoded);
  const std::string task = firstTaskKey(payload);
  // One clock reading serves the id, the record's time and the times of its code maps, so they
  // agree.
  const OffsetTime now = offsetNow();
  memory::Memory m;
  // The id is the time in nanoseconds since the Unix epoch after "m_".
  m.ID = "m_" + std::to_string(unixNano(now.time));
  m.TS = now;
  m.Agent = agent;
  m.Topic = memory::rawString(member(obj, "topic"));
  m.Summary = built->summary;
  m.Status = "open";
  memory::stampTeamAuthor(root, m.Author);

  Lines lines;
  CreatePieces pieces;
  // The id, topic and summary have to be set by now, because the checkpoint copies them. The order
  // of these calls is also the order of the lines in the answer.
  createCheckpoint(st, sdb, obj, m, agent, pieces, lines);
  createNotes(sdb, member(obj, "decisions"), "decision", m, agent, pieces, lines);
  createNotes(sdb, member(obj, "todos"), "todo", m, agent, pieces, lines);
  createFacts(st, sdb, root, member(obj, "facts"), m, agent, pieces, lines);
  createCodemaps(st, sdb, root, obj, m, agent, now, a.Session, task, pieces, lines);
  // Keys that name no task are kept on the record too, after the known ones, and each adds a
  // problem line.
  if (std::vector<std::string> keys = payloadTaskKeys(obj); !keys.empty()) {
    TaskKeySplit split = resolveTaskKeys(sdb, keys);
    m.Tasks = mergeTaskKeys({}, split.found, split.notFound);
    for (const TaskRef& t : split.found)
      lines.ok.push_back("linked to task " + t.Key + ": " + compactText(t.Title, 80));
    for (const std::string& k : split.notFound)
      lines.problems.push_back("task " + k + " is not a task of this project yet" + kDash +
                               "kept on the memory as given");
  }
  m.Payload = payload;
  Result<projects::Event> created = putCreatedMemory(sdb, root, agent, m, pieces.writes);
  // Leaving here skips the sharing, the stamps, the event and the report, so nothing is announced
  // for a record that was not saved.
  if (!created) return created.status();
  projects::logIfUnshared("share memory " + m.ID,
                          projects::publishTeamEvent(root, "memory", memory::memoryToJson(m)));
  // Runs after the commit, since the staged notes are in the database from then on.
  const auto noteIDs = m.Children.find("notes");
  level1StampNotes(sdb, noteIDs == m.Children.end() ? std::vector<std::string>{} : noteIDs->second,
                   a.Session, task);
  for (const std::string& id : level1Corrections(sdb, root, agent, m.Payload, m))
    lines.ok.push_back("corrects " + id + " (the old version stays in the history)");
  // An empty id means the event was not part of the transaction and still has to be emitted.
  // Otherwise it is already stored, and eventWritten is just told about it; emitting it again
  // would record the creation twice.
  if (created->ID.empty()) {
    emitMemoryEvent(root, agent, "created", m);
  } else {
    projects::eventWritten(root, *created, agent);
  }
  // Comes after the commit because the report is recorded under the id of a saved memory.
  if (report) {
    ReportLines r = reportRecord(sdb, root, agent, a.Session, m.Topic, m.ID, *report);
    lines.ok.insert(lines.ok.end(), r.confirmations.begin(), r.confirmations.end());
    lines.problems.insert(lines.problems.end(), r.problems.begin(), r.problems.end());
  }
  std::string out = "memory saved: " + m.ID + kDash + m.Summary + "\n";
  for (const std::string& l : lines.ok)
    out += "  + " + l + "\n";
  for (const std::string& l : lines.problems)
    out += "  ! " + l + "\n";
  if (lines.ok.empty()) out += "  (payload kept verbatim; no well-known keys to route)\n";
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

// Reads, changes and writes the record of that id inside one write
// transaction. change answers whether to write (an error aborts with nothing
// written). Empty when no record has the id.
Result<std::optional<memory::Memory>> changeMemoryTx(
    const projects::SessionsDBPtr& sdb, const std::string& id,
    const std::function<Result<bool>(memory::Memory&)>& change) {
  std::optional<memory::Memory> out;
  const std::string suffix = ":" + id;
  Status st = sdb->knowledge()->update([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(memory::kMemoriesBucket);
    // A database without the bucket holds no memories, which reads as "no record", not as an
    // error.
    if (b == nullptr) return Status::ok();
    std::optional<std::string> key;
    memory::Memory m;
    {
      // The id is the end of the key, so the record is searched by walking back from the last key.
      // The first key that matches ends the search; if its value does not decode, the answer is
      // the same as for an unknown id. The inner block closes the cursor before the put below.
      auto cur = b->cursor();
      for (bool ok = cur->last(); ok; ok = cur->prev()) {
        if (!keyEndsWithID(cur->key(), suffix)) continue;
        if (memory::decodeMemory(cur->value(), m).isOk()) key = cur->key();
        break;
      }
    }
    if (!key) return Status::ok();
    // Emptied before the record is encoded, so neither value is written back with it.
    m.SupersededBy.clear();
    m.HistoryNote.clear();
    Result<bool> write = change(m);
    if (!write) return write.status();
    // When change answers false nothing is put, yet the caller still gets the record, as
    // closeMemory needs for its answer.
    if (*write) {
      if (Status p = b->put(*key, memory::encodeMemory(m)); !p.isOk()) return p;
    }
    out = std::move(m);
    return Status::ok();
  });
  if (!st.isOk()) return st;
  return out;
}

// Each line starts with a line break because the text is appended to a finished one-line answer.
// Without a report the tail is empty.
std::string reportTail(const projects::SessionsDBPtr& sdb, const std::string& root,
                       const std::string& agent, const MemorySetArgs& a, const memory::Memory& m,
                       const std::optional<std::string>& report) {
  if (!report) return "";
  ReportLines r = reportRecord(sdb, root, agent, a.Session, m.Topic, m.ID, *report);
  std::string out;
  for (const std::string& l : r.confirmations)
    out += "\n  + " + l;
  for (const std::string& l : r.problems)
    out += "\n  ! " + l;
  return out;
}

Result<std::string> updateMemory(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                                 const std::string& root, const std::string& agent,
                                 const MemorySetArgs& a) {
  Result<BuiltPayload> built = memoryPayloadFrom(false, a);
  if (!built) return built.status();
  PayloadObject& obj = built->object;
  std::optional<std::string> report = reportExtract(obj);
  const std::string id(trimSpace(a.ID));
  // Task keys are resolved before the record is read.
  std::vector<std::string> keys = payloadTaskKeys(obj);
  TaskKeySplit split;
  if (!keys.empty()) split = resolveTaskKeys(sdb, keys);
  std::vector<std::string> changed;
  Result<std::optional<memory::Memory>> done =
      changeMemoryTx(sdb, id, [&](memory::Memory& m) -> Result<bool> {
        PayloadObject stored;
        if (auto members = parseObjectRaw(m.Payload)) {
          for (auto& [k, v] : *members)
            stored[k] = std::move(v);
        }
        // The list lives outside the callback, so it starts afresh each time the callback runs.
        changed.clear();
        // The merge goes one level deep: a key sent replaces the stored value whole, and keys not
        // sent stay. Stored {"topic":"a","open":["x","y"]} with {"open":["z"]} gives
        // {"topic":"a","open":["z"]}, and changed holds "open".
        for (const auto& [k, v] : obj) {
          auto have = stored.find(k);
          // Both sides are compared in compact form, so different spacing alone does not list the
          // key as changed.
          if (have == stored.end() || compactRaw(have->second) != compactRaw(v))
            changed.push_back(k);
          stored[k] = v;
        }
        const std::string merged = encodePayloadObject(stored);
        // Checked again on the merged text, since two payloads below the cap can exceed it
        // together. The error aborts the transaction, and the stored record stays as it was.
        if (merged.size() > kMemoryPayloadCap)
          return Status::invalidArgument("payload would be " + std::to_string(merged.size()) +
                                         " bytes, the cap is " + std::to_string(kMemoryPayloadCap) +
                                         kDash + "nothing was changed");
        m.Payload = merged;
        // Summary and Topic follow the merged payload, but an empty value leaves the record's
        // field as it is.
        if (std::string s = memory::rawString(member(stored, "summary")); !s.empty())
          m.Summary = compactText(s, 200);
        if (std::string t = memory::rawString(member(stored, "topic")); !t.empty()) m.Topic = t;
        // Keys are added to those already linked; an update does not remove a task.
        if (!keys.empty()) m.Tasks = mergeTaskKeys(m.Tasks, split.found, split.notFound);
        m.UpdatedAt = offsetNow();
        // Written even when no value differs, so repeating an update still moves UpdatedAt and
        // emits an "updated" event, then with an empty list of changes.
        return true;
      });
  if (!done) return done.status();
  if (*done) {
    const memory::Memory& m = **done;
    projects::logIfUnshared("share memory " + m.ID,
                            projects::publishTeamEvent(root, "memory", memory::memoryToJson(m)));
    Json diff = Json::object();
    diff["changed"] = changed;
    emitMemoryEvent(root, agent, "updated", m, encodeJSON(diff));
    return "memory updated: " + m.ID + kDash + m.Summary + " (keys: " + join(changed, ", ") + ")" +
           reportTail(sdb, root, agent, a, m, report);
  }
  // No memory of that id: a note to confirm, or a code map.
  if (hasPrefix(id, "n_")) {
    // For a note, the call counts as a confirmation: the payload sent along is not applied to it,
    // and the answer names the ways to change it. An id that is not in the list falls through to
    // the code maps.
    for (const memory::Note& n : memory::NoteStore::of(sdb).List()) {
      if (n.ID != id) continue;
      level1Confirm(sdb, id, agent);
      level1Event(root, level1KindOf(sdb, id), "confirmed", agent, id,
                  "confermato da " + agent + ": " + id);
      return "confirmed " + id + " by " + agent +
             " (current again; to change it: supersedes or op:\"retract\" with a reason)";
    }
  }
  // When handled is false the id matched nothing here either, and the call ends in the not found
  // answer.
  CodemapConfirm cm = codemapConfirmFromMemorySet(st, sdb, root, agent, id, obj);
  if (cm.handled) {
    if (!cm.status.isOk()) return cm.status;
    return cm.text;
  }
  return Status::notFound("memory " + quoteQ(a.ID) + " not found");
}

Result<std::string> closeMemory(const projects::SessionsDBPtr& sdb, const std::string& root,
                                const std::string& agent, const MemorySetArgs& a) {
  bool wrote = false;
  Result<std::optional<memory::Memory>> done =
      changeMemoryTx(sdb, std::string(trimSpace(a.ID)), [&](memory::Memory& m) -> Result<bool> {
        // Closing twice is harmless: the second call finds "closed", writes nothing, leaves
        // UpdatedAt alone and shares or emits nothing, but gives the same answer as the first.
        wrote = m.Status != "closed";
        if (wrote) {
          m.Status = "closed";
          m.UpdatedAt = offsetNow();
        }
        return wrote;
      });
  if (!done) return done.status();
  if (!*done) return Status::notFound("memory " + quoteQ(a.ID) + " not found");
  const memory::Memory& m = **done;
  if (wrote) {
    projects::logIfUnshared("share memory " + m.ID,
                            projects::publishTeamEvent(root, "memory", memory::memoryToJson(m)));
    emitMemoryEvent(root, agent, "closed", m);
  }
  return "memory closed: " + m.ID + kDash + m.Summary;
}

}  // namespace

Result<std::string> memorySet(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, std::string_view rawArgs) {
  Result<MemorySetArgs> args = decodeMemorySetArgs(rawArgs);
  if (!args) return args.status();
  return memorySet(st, sdb, root, *args);
}

Result<std::string> memorySet(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, const MemorySetArgs& a) {
  if (!sdb) return Status::error("project store unavailable");
  std::string agent(trimSpace(a.Agent));
  if (agent.empty()) agent = "MCP";
  std::string op = toLower(trimSpace(a.Op));
  // Tested before the op is checked, so a payload with a document goes to memorySetDoc whatever
  // the op says, except "close", which acts on the id alone.
  if (op != "close" && payloadHasDoc(a.Payload))
    return memorySetDoc(st, sdb, root, agent, op, a.Topic, a.Payload);
  // The op inside the payload counts just when the argument is empty; an explicit "update" is not
  // turned into a retract.
  if (op.empty() && memory::payloadOp(a.Payload) == "retract") op = "retract";
  if (op.empty() || op == "create" || op == "add" || op == "set")
    return createMemory(st, sdb, root, agent, a);
  if (op == "update" || op == "close") {
    // Refused here because the search goes by the end of the key: a blank id would leave a bare
    // ":" to look for.
    if (trimSpace(a.ID).empty())
      return Status::invalidArgument("op=" + op +
                                     " needs the memory id (memory_get lists them) \xE2\x80\x94 "
                                     "nothing was changed");
    return op == "update" ? updateMemory(st, sdb, root, agent, a)
                          : closeMemory(sdb, root, agent, a);
  }
  if (op == "retract") {
    // The fields are passed on as received, untrimmed, and without the blank id check that update
    // and close get above.
    RetractArgs r;
    r.ID = a.ID;
    r.Topic = a.Topic;
    r.Summary = a.Summary;
    r.Payload = a.Payload;
    return memoryRetract(st, sdb, root, agent, r);
  }
  return Status::invalidArgument("unknown op " + quoteQ(a.Op) +
                                 " for memory_set \xE2\x80\x94 valid: create (default) | update | "
                                 "close | retract");
}

}  // namespace zv::knowledge
