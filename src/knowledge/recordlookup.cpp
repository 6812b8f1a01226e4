/*
 * Finds a record from its id alone and turns it into JSON or text, and reshapes journal write
 * bodies before they are stored. A lookup trims the id, lets its prefix pick an order of stores
 * and takes the first hit, which is wrapped in a common answer and then marked if it has been
 * superseded. The text renderer works from that answer and not from the stores. The write side
 * shares the list of record keys, which decides what stays at the top level and what moves into
 * the payload.
 */
#include "knowledge/recordlookup.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"
#include "base/timefmt.h"
#include "knowledge/codemap.h"
#include "memory/note.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "projects/eventobject.h"
#include "projects/timeline.h"

namespace zv::knowledge {

const std::vector<std::string>& journalRecordKeys() {
  static const std::vector<std::string> keys = {"id",    "ts",    "topic",  "type",  "payload",
                                                "files", "actor", "author", "agent", "root"};
  return keys;
}

// Only the key asked about is lower-cased, so entries in the list must be lower case to match.
bool isJournalRecordKey(std::string_view key) {
  const std::string k = toLower(key);
  const auto& keys = journalRecordKeys();
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

const std::vector<std::string>& journalTextKeys() {
  static const std::vector<std::string> keys = {"summary", "title", "decision", "what",    "text",
                                                "content", "body",  "message",  "why",     "reason",
                                                "status",  "stato", "next",     "prossimo"};
  return keys;
}

// ---- the lookup -----------------------------------------------------------------

namespace {

enum class Where { Memory, Journal, Note, Codemap, Event };

// The order matters when two stores hold the same id, since the first hit ends the search. An "e_"
// id has no branch of its own and takes the last line, which starts with events.
std::vector<Where> searchOrder(std::string_view id) {
  if (hasPrefix(id, "m_")) return {Where::Memory, Where::Journal, Where::Note, Where::Event};
  if (hasPrefix(id, "ev_")) return {Where::Journal, Where::Event, Where::Memory, Where::Note};
  if (hasPrefix(id, "n_")) return {Where::Note, Where::Event, Where::Journal, Where::Memory};
  if (hasPrefix(id, kCodeMapIDPrefix))
    return {Where::Codemap, Where::Memory, Where::Note, Where::Journal, Where::Event};
  return {Where::Event, Where::Journal, Where::Memory, Where::Note};
}

Json answerOf(const std::string& id, const char* kind, Json record) {
  Json a = Json::object();
  a["ok"] = true;
  a["id"] = id;
  a["kind"] = kind;
  a["record"] = std::move(record);
  return a;
}

// The code map must be retracted: the optional is dereferenced unchecked, and lookIn tests it
// before calling.
std::string codemapHistoryNote(const CodeMapEntry& m) {
  const CodeMapRetraction& r = *m.Retracted;
  return "RETRACTED by " + r.By + " at " + formatInOffset(r.At, "%Y-%m-%d %H:%M") + ": " +
         r.Reason + " (" + r.Trace + "); restore: memory_set{op:\"update\", id:\"" + m.ID + "\"}";
}

std::optional<Json> lookIn(Where where, const projects::StorePtr& store,
                           const projects::SessionsDBPtr& sdb, const std::string& id) {
  switch (where) {
    case Where::Memory: {
      auto m = memory::getMemory(sdb, id);
      // The id is compared again after the fetch, so a store answering with another record cannot
      // break the exact-match rule. The code map and event cases do the same.
      if (!m || m->ID != id) return std::nullopt;
      return answerOf(id, "memory", memory::memoryToJson(*m));
    }
    case Where::Journal: {
      auto e = memory::JournalStore(sdb).Get(id);
      if (!e) return std::nullopt;
      Json a = answerOf(id, "journal", memory::journalEventToJson(*e));
      a["text"] = journalEventText(*e);
      if (e->Type == "checkpoint")
        a["checkpoint"] =
            memory::checkpointPayloadToJson(memory::decodeCheckpointPayload(e->Payload));
      return a;
    }
    case Where::Note: {
      // Notes are found by walking the whole list, so the cost grows with the number of notes.
      for (const memory::Note& n : memory::NoteStore::of(sdb).List())
        if (n.ID == id) return answerOf(id, "note", memory::noteToJson(n));
      return std::nullopt;
    }
    case Where::Codemap: {
      auto cm = CodeMapStore::of(sdb);
      if (!cm) return std::nullopt;
      auto m = cm->Get(id);
      if (!m || m->ID != id) return std::nullopt;
      Json a = answerOf(id, "codemap", codeMapToJson(*m));
      if (m->Retracted) a["history_note"] = codemapHistoryNote(*m);
      return a;
    }
    case Where::Event: {
      auto ev = projects::getEvent(sdb, id);
      if (!ev || ev->ID != id) return std::nullopt;
      auto enc = projects::encodeEvent(*ev);
      if (!enc) return std::nullopt;
      // The encoded event is embedded as raw JSON text, which is why the text renderer has to
      // decode an answer before it can sort its keys.
      Json a = answerOf(id, "event", rawJSON(enc.value()));
      projects::EventObject o = projects::resolveEventObject(store, sdb, *ev);
      a["object"] = std::move(o.object);
      if (o.deleted) a["deleted"] = true;
      if (o.missing) a["missing"] = true;
      return a;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> recordByID(const projects::StorePtr& store, const projects::SessionsDBPtr& sdb,
                               std::string_view rawID) {
  const std::string id(trimSpace(rawID));
  if (!sdb || id.empty()) return std::nullopt;
  for (Where w : searchOrder(id)) {
    std::optional<Json> a = lookIn(w, store, sdb, id);
    if (!a) continue;
    // Code maps are left out because lookIn has already given a retracted one its own history
    // note.
    if (w != Where::Codemap) memory::annotateRecordSuperseded(sdb, &*a, id);
    return a;
  }
  return std::nullopt;
}

std::string recordNotFoundText(std::string_view id) {
  return "no record with id '" + std::string(id) +
         "' (ids are exact: m_… memory, ev_… journal event, n_… note, e_… timeline event). "
         "List what exists with /memory?since=24h, /events or memory_get{events:true}";
}

void writeRecordByID(HttpResponse& w, const projects::StorePtr& store,
                     const projects::SessionsDBPtr& sdb, std::string_view id) {
  if (auto a = recordByID(store, sdb, id)) {
    writeJSON(w, *a);
    return;
  }
  Json nf = Json::object();
  nf["code"] = "not_found";
  nf["error"] = recordNotFoundText(id);
  nf["id"] = std::string(id);
  writeJSON5(w, 404, nf);
}

// ---- texts ------------------------------------------------------------------------

namespace {

// Decodes through the encoder, so raw values become plain JSON values.
Json plain(const Json& v) {
  auto p = parseJSON(encodeJSON(v));
  return p ? std::move(p.value()) : Json();
}

std::string indentedSorted(const Json& v, bool escapeHTML) {
  // HTML escaping is the caller's choice; a value that cannot be decoded again prints as null.
  JSONEncodeOptions opt;
  opt.escapeHTML = escapeHTML;
  return encodeJSONIndent(sortedObjectDeep(plain(v)), 2, opt);
}

std::string journalText(const Json& answer, const Json& rec) {
  memory::JournalEvent e;
  // The record goes back through the journal decoder to get typed fields. A decode error is
  // dropped on purpose, so a partly readable event still gives a head line.
  ignoreError(memory::decodeJournalEvent(encodeJSON(rec), e), "the fields that decode are shown");
  std::string out = "journal " + e.ID + " [" + e.Type + "] " +
                    formatLocal(e.TS.time, "%Y-%m-%d %H:%M") + " topic=" + e.Topic;
  const std::string& who = e.Actor.empty() ? e.Author : e.Actor;
  if (!who.empty()) out += " by " + who;
  if (!e.Payload.empty()) {
    out += "\n";
    auto p = parseJSON(e.Payload);
    JSONEncodeOptions opt;
    opt.escapeHTML = false;
    // A payload that is not JSON is shown exactly as stored.
    out += p ? encodeJSONIndent(sortedObjectDeep(*p), 2, opt) : e.Payload;
  }
  if (!e.Files.empty()) {
    out += "\nfiles: ";
    for (size_t i = 0; i < e.Files.size(); ++i) {
      if (i) out += ", ";
      out += e.Files[i].Path;
    }
  }
  (void)answer;
  return out;
}

}  // namespace

std::string renderRecordText(const Json& answer) {
  // The object test comes first because value() throws on anything that is not an object; such an
  // answer falls through to the indented form.
  const std::string kind = answer.is_object() ? answer.value("kind", "") : "";
  const Json* rec = answer.is_object() ? findKey(answer, "record") : nullptr;
  if (kind == "journal" && rec && rec->is_object()) return journalText(answer, *rec);
  if (kind == "note" && rec && rec->is_object()) {
    std::string out = getStringCI(*rec, "kind") + " " + getStringCI(*rec, "id") + " " +
                      getStringCI(*rec, "title");
    const std::string content = getStringCI(*rec, "content");
    if (!trimSpace(content).empty()) out += "\n" + content;
    return out;
  }
  return indentedSorted(answer, true);
}

// For {"status":"x","summary":"did it","decision":"did it","n":3} the result is "did it — x — n:
// 3": the order follows the key list and not the payload, the repeated text is dropped, and the
// remaining key carries its name.
std::string journalEventText(const memory::JournalEvent& e) {
  if (e.Payload.empty()) return "";
  auto parsed = parseJSON(e.Payload);
  if (!parsed) return e.Payload;
  const Json& p = *parsed;
  if (p.is_null()) return "";
  if (!p.is_object()) {
    if (p.is_string()) return p.get<std::string>();
    return e.Payload;
  }
  std::vector<std::string> parts;
  std::set<std::string> used;
  for (const std::string& k : journalTextKeys()) {
    auto it = p.find(k);
    if (it == p.end() || !it->is_string()) continue;
    // Marked as used before the blank and repeat tests, otherwise a skipped text would come back
    // below as "key: value". A text key holding a non-string is not marked, so "status": 3 does
    // appear there.
    used.insert(k);
    std::string t(trimSpace(it->get_ref<const std::string&>()));
    if (t.empty() || std::find(parts.begin(), parts.end(), t) != parts.end()) continue;
    parts.push_back(std::move(t));
  }
  // The sorted map gives byte order whatever order the payload had. It holds pointers into the
  // parsed payload, which must outlive it.
  std::map<std::string, const Json*> rest;
  for (auto it = p.begin(); it != p.end(); ++it)
    if (!used.count(it.key())) rest[it.key()] = &it.value();
  for (const auto& [k, v] : rest) {
    if (v->is_null()) continue;
    if (v->is_string()) {
      std::string t(trimSpace(v->get_ref<const std::string&>()));
      if (!t.empty()) parts.push_back(k + ": " + t);
      continue;
    }
    parts.push_back(k + ": " + encodeJSON(sortedObjectDeep(*v)));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += " — ";
    out += parts[i];
  }
  return out;
}

// ---- journal write bodies -----------------------------------------------------

Result<FoldedJournalBody> foldJournalBody(std::string_view body) {
  auto members = parseObjectRaw(body);
  if (!members) return members.status();
  FoldedJournalBody out;
  std::map<std::string, std::string> top;  // the last of a key wins, keys sorted
  for (const auto& [k, v] : *members)
    top[k] = v;
  for (const auto& [k, v] : top)
    if (!isJournalRecordKey(k)) out.folded.push_back(k);
  // With nothing to move, the body is handed back byte for byte, its key order and spacing
  // untouched.
  if (out.folded.empty()) {
    out.body = std::string(body);
    return out;
  }
  std::map<std::string, std::string> payload;
  auto pit = top.find("payload");
  if (pit != top.end()) {
    std::string_view old = trimSpace(pit->second);
    // A missing or null payload starts out empty. One that is not an object, such as a plain
    // string, is kept as the member "text" so that it is not lost.
    if (!old.empty() && old != "null") {
      auto pm = parseObjectRaw(old);
      if (pm) {
        for (const auto& [k, v] : *pm)
          payload[k] = v;
      } else {
        payload["text"] = std::string(old);
      }
    }
  }
  // emplace leaves an existing member alone: {"topic":"t","payload":{"a":1},"a":2,"b":3} becomes
  // {"payload":{"a":1,"b":3},"topic":"t"}. The 2 is dropped, yet "a" is still reported as folded.
  // The loop runs over the list of names, so erasing from the map is harmless to it.
  for (const std::string& k : out.folded) {
    payload.emplace(k, top[k]);  // the payload's own value wins
    top.erase(k);
  }
  Json p = Json::object();
  for (const auto& [k, v] : payload)
    p[k] = rawJSON(v);
  top["payload"] = encodeJSON(p);
  Json whole = Json::object();
  for (const auto& [k, v] : top)
    whole[k] = rawJSON(v);
  out.body = encodeJSON(whole);
  return out;
}

std::vector<std::string> journalFoldNotice(const std::vector<std::string>& folded) {
  std::vector<std::string> out;
  // This filters only the notice; a stray "summary" has been moved into the payload like the rest.
  for (const std::string& k : folded)
    if (toLower(k) != "summary") out.push_back(k);
  return out;
}

}  // namespace zv::knowledge
