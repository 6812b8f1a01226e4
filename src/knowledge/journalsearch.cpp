/*
 * Finds journal events by topic, words, type and time, and turns the matches into JSON or text. A
 * type list from a request goes through journalSearchTypes first, whose lower-cased set
 * journalSearch compares with each event's type. The rows it returns are already sorted and cut,
 * so both renderers keep their order.
 */
#include "knowledge/journalsearch.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/text.h"
#include "knowledge/retract.h"
#include "memory/journal.h"

namespace zv::knowledge {

namespace {

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view f : splitFields(toLower(text)))
    out.emplace_back(f);
  return out;
}

}  // namespace

Json journalSearchRowToJson(const JournalSearchRow& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["ts"] = formatOffsetTime(r.TS);
  j["topic"] = r.Topic;
  j["type"] = r.Type;
  j["title"] = r.Title;
  if (!r.Actor.empty()) j["actor"] = r.Actor;
  return j;
}

std::vector<JournalSearchRow> journalSearch(const projects::SessionsDBPtr& sdb,
                                            std::string_view topic, std::string_view query,
                                            SysTime since,
                                            const std::optional<JournalTypeSet>& types,
                                            SysTime until, int limit) {
  std::vector<JournalSearchRow> rows;
  if (!sdb) return rows;
  const std::string t = journalTopicSpec(topic).first;
  const std::vector<std::string> ws = words(query);
  // Without this, a blank request would match the whole journal.
  if (t.empty() && ws.empty()) return rows;
  for (const memory::JournalEvent& e : memory::JournalStore(sdb).List(t, until)) {
    // A zero since means no lower bound; an event exactly at since is kept.
    if (since != SysTime{} && e.TS.time < since) continue;
    if (types && !types->empty() && !types->count(toLower(e.Type))) continue;
    if (!ws.empty()) {
      // Words match as substrings, so "dec" finds type "decision"; the payload is searched in its
      // stored text form, key names included.
      const std::string hay = toLower(e.Topic + " " + e.Type + " " + e.Payload);
      if (!std::all_of(ws.begin(), ws.end(),
                       [&](const std::string& w) { return hay.find(w) != std::string::npos; }))
        continue;
    }
    rows.push_back(JournalSearchRow{e.ID, e.TS, e.Topic, e.Type, memory::eventTitle(e), e.Actor});
  }
  // Stable, so events with equal times keep the order of the store.
  std::stable_sort(
      rows.begin(), rows.end(),
      [](const JournalSearchRow& a, const JournalSearchRow& b) { return a.TS > b.TS; });
  const size_t cap = limit <= 0 ? 20 : static_cast<size_t>(limit);
  // Cut only after sorting, so that the newest rows survive.
  if (rows.size() > cap) rows.resize(cap);
  return rows;
}

// "Decision, fact|" gives {"decision", "fact"}; the empty pieces between separators are skipped.
std::optional<JournalTypeSet> journalSearchTypes(std::string_view text) {
  JournalTypeSet set;
  std::string cur;
  for (char c : toLower(text)) {
    if (c == ',' || c == ' ' || c == '|' || c == '\t' || c == '\n' || c == '\r') {
      if (!cur.empty()) set.insert(std::move(cur));
      // Puts the string back into a known empty state after the move.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) set.insert(std::move(cur));
  // No set means no type filter, so a text of separators alone lets every type through.
  if (set.empty()) return std::nullopt;
  return set;
}

std::string renderJournalSearch(const std::vector<JournalSearchRow>& rows) {
  if (rows.empty()) return "";
  std::string out = std::to_string(rows.size()) +
                    " journal record(s) (POST /set events: decision, doc, fact, checkpoint…), "
                    "newest first — memory_get{id} opens one:";
  for (const JournalSearchRow& r : rows) {
    out += "\n  " + formatLocal(r.TS.time, "%Y-%m-%d %H:%M") + " [" + r.Type + "] " + r.Topic +
           " — " + r.Title + " (" + r.ID + ")";
  }
  return out;
}

}  // namespace zv::knowledge
