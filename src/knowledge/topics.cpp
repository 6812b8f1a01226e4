/*
 * Summarises journal events and memories by topic, finds the records that best match a query, and
 * renders both as JSON or as text. listTopics is the base of journalSubtopics, which decides
 * whether a breakdown is worth showing and limits its length. journalQueryMatches scans both kinds
 * of record and keeps those with the highest hit count. Either result can travel in a
 * JournalExtras, which journalGetExtras adds to a JSON answer and journalGetExtrasText turns into
 * text.
 */
#include "knowledge/topics.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/text.h"
#include "memory/journal.h"
#include "memory/supersede.h"

namespace zv::knowledge {
namespace {

// Listings that take every record.
constexpr int kAllRecords = 1 << 30;
constexpr size_t kSubtopicsMax = 100;
constexpr size_t kMatchTitleBytes = 160;

std::string localMinute(const OffsetTime& t) {
  return formatLocal(t.time, "%Y-%m-%d %H:%M");
}

// Counts how many of the words occur, not how often: "map" scores 1 in "map of codemap". Matching
// is by substring and byte for byte, so callers pass hay in lower case.
int wordHits(const std::vector<std::string>& words, const std::string& hay) {
  int hits = 0;
  for (const std::string& w : words)
    if (hay.find(w) != std::string::npos) ++hits;
  return hits;
}

}  // namespace

// Zero counts are left out, except for events: a topic known only from memories shows "events" as
// 0.
Json topicRowToJson(const TopicRow& r) {
  Json j = Json::object();
  j["topic"] = r.Topic;
  j["events"] = r.Events;
  if (r.Checkpoints) j["checkpoints"] = r.Checkpoints;
  if (r.Decisions) j["decisions"] = r.Decisions;
  if (r.Facts) j["facts"] = r.Facts;
  if (r.Todos) j["todos"] = r.Todos;
  if (r.Memories) j["memories"] = r.Memories;
  j["last"] = formatOffsetTime(r.Last);
  if (!r.LastBy.empty()) j["last_by"] = r.LastBy;
  return j;
}

std::vector<TopicRow> listTopics(const projects::SessionsDBPtr& sdb, std::string_view prefix) {
  std::vector<TopicRow> out;
  if (!sdb) return out;
  std::map<std::string, size_t> byTopic;  // lower-cased topic → index in out
  // Topics that differ only in case share a row, which keeps the spelling met first. The reference
  // points into out, so it is good only until the next call, which may grow the vector.
  auto rowOf = [&](const std::string& topic) -> TopicRow& {
    auto [it, fresh] = byTopic.try_emplace(toLower(topic), out.size());
    if (fresh) {
      out.emplace_back();
      out.back().Topic = topic;
    }
    return out[it->second];
  };
  for (const memory::JournalEvent& e : memory::JournalStore(sdb).List(prefix)) {
    const std::string topic(trimSpace(e.Topic));
    if (topic.empty()) continue;
    TopicRow& r = rowOf(topic);
    ++r.Events;
    if (e.Type == "fact") ++r.Facts;
    if (e.Type == "todo") ++r.Todos;
    if (e.Type == "decision") ++r.Decisions;
    if (e.Type == "checkpoint") ++r.Checkpoints;
    // Strictly later, so on equal times the record seen first keeps Last and LastBy; journal
    // events thus win over memories.
    if (e.TS.time > r.Last.time) {
      r.Last = e.TS;
      r.LastBy = e.Actor;
    }
  }
  memory::MemoryQuery q;
  q.topic = std::string(prefix);
  q.limit = kAllRecords;
  q.currentOnly = true;
  for (const memory::Memory& m : memory::listMemories(sdb, q)) {
    std::string topic(trimSpace(m.Topic));
    if (topic.empty()) topic = "Memory";
    // Tested after the substitution, so a memory without a topic is counted only where the prefix
    // admits "Memory".
    if (!memory::topicMatches(topic, prefix)) continue;
    TopicRow& r = rowOf(topic);
    ++r.Memories;
    // A memory never updated, or with an older update time, counts by its TS.
    const OffsetTime at = m.UpdatedAt.time > m.TS.time ? m.UpdatedAt : m.TS;
    if (at.time > r.Last.time) {
      r.Last = at;
      r.LastBy = m.Agent;
    }
  }
  std::sort(out.begin(), out.end(), [](const TopicRow& a, const TopicRow& b) {
    // Equal times fall back to the topic name, which keeps the order the same from run to run.
    if (a.Last.time != b.Last.time) return a.Last.time > b.Last.time;
    return a.Topic < b.Topic;
  });
  return out;
}

std::optional<std::vector<TopicRow>> journalSubtopics(const projects::SessionsDBPtr& sdb,
                                                      std::string_view topic, bool force) {
  if (topic.empty()) return std::nullopt;
  std::vector<TopicRow> rows = listTopics(sdb, topic);
  // No value means there is nothing to break down: no rows, or just the topic itself in any case.
  // force returns the rows even then, possibly as an empty list.
  if (!force && (rows.empty() || (rows.size() == 1 && equalFold(rows[0].Topic, topic))))
    return std::nullopt;
  // The rows come newest first, so the cut drops the topics idle the longest.
  if (rows.size() > kSubtopicsMax) rows.resize(kSubtopicsMax);
  return rows;
}

Json journalMatchToJson(const JournalMatch& m) {
  Json j = Json::object();
  j["id"] = m.ID;
  j["ts"] = formatOffsetTime(m.TS);
  j["kind"] = m.Kind;
  if (!m.Topic.empty()) j["topic"] = m.Topic;
  if (!m.Type.empty()) j["type"] = m.Type;
  j["title"] = m.Title;
  if (!m.By.empty()) j["by"] = m.By;
  j["hits"] = m.Hits;
  return j;
}

std::vector<JournalMatch> journalQueryMatches(const projects::SessionsDBPtr& sdb,
                                              std::string_view topic, std::string_view query,
                                              int limit) {
  std::vector<JournalMatch> out;
  std::vector<std::string> words;
  for (std::string_view w : splitFields(toLower(query)))
    words.emplace_back(w);
  if (words.empty() || !sdb) return out;
  for (const memory::JournalEvent& e : memory::JournalStore(sdb).List(topic)) {
    const std::string title = memory::eventTitle(e);
    const int hits =
        wordHits(words, toLower(e.Topic + " " + e.Type + " " + title + " " + e.Payload));
    if (hits == 0) continue;
    out.push_back({e.ID, e.TS, "journal", e.Topic, e.Type, compactText(title, kMatchTitleBytes),
                   e.Actor, hits});
  }
  // Unlike listTopics, this query does not ask for current memories only.
  memory::MemoryQuery q;
  q.topic = std::string(topic);
  q.limit = kAllRecords;
  for (const memory::Memory& m : memory::listMemories(sdb, q)) {
    const int hits = wordHits(words, toLower(m.Topic + " " + m.Summary + " " + m.Payload));
    if (hits == 0) continue;
    out.push_back({m.ID, m.TS, "memory", m.Topic, "", compactText(m.Summary, kMatchTitleBytes),
                   m.Agent, hits});
  }
  int best = 0;
  for (const JournalMatch& m : out)
    best = std::max(best, m.Hits);
  // Keeps only the top score: hits of 3, 3 and 1 leave the two with 3. This has to come before the
  // cut, or newer but weaker matches could use up the limit.
  std::erase_if(out, [best](const JournalMatch& m) { return m.Hits != best; });
  sortMatchesNewest(out);
  const size_t cut = limit <= 0 ? 20 : static_cast<size_t>(limit);
  if (out.size() > cut) out.resize(cut);
  return out;
}

void sortMatchesNewest(std::vector<JournalMatch>& matches) {
  // Stable, so matches of the same time keep their order; from journalQueryMatches that puts
  // journal events before memories.
  std::stable_sort(
      matches.begin(), matches.end(),
      [](const JournalMatch& a, const JournalMatch& b) { return a.TS.time > b.TS.time; });
}

// A list that is set but empty is still written as an empty array, so a reader can tell "nothing
// found" from "not asked".
void addJournalExtras(Json& out, const JournalExtras& extras) {
  if (extras.topics) {
    Json list = Json::array();
    for (const TopicRow& r : *extras.topics)
      list.push_back(topicRowToJson(r));
    out["topics"] = std::move(list);
  }
  if (extras.matches) {
    Json list = Json::array();
    for (const JournalMatch& m : *extras.matches)
      list.push_back(journalMatchToJson(m));
    out["matches"] = std::move(list);
  }
}

Json journalGetExtras(const Json& answer, const JournalExtras& extras) {
  // Without extras the answer goes back untouched, its key order included.
  if (extras.empty() || !answer.is_object()) return answer;
  Json out = sortedObjectDeep(answer);
  addJournalExtras(out, extras);
  // Sorted once more because the extras were added after the first sort.
  return sortedObject(out);
}

std::string journalGetExtrasText(const JournalExtras& extras) {
  std::string out;
  // An empty topic list prints no heading, while an empty match list below still prints "(0)",
  // telling the reader that the query ran.
  if (extras.topics && !extras.topics->empty()) {
    out += "\n\nTOPICS under this prefix (" + std::to_string(extras.topics->size()) + "):\n";
    for (const TopicRow& r : *extras.topics)
      out += "- " + r.Topic + " \xE2\x80\x94 " + std::to_string(r.Events) + " events, " +
             std::to_string(r.Memories) + " memories, last " + localMinute(r.Last) + "\n";
  }
  if (extras.matches) {
    out += "\n\nMATCHES for query (" + std::to_string(extras.matches->size()) + "):\n";
    for (const JournalMatch& m : *extras.matches)
      out += "- " + localMinute(m.TS) + " " + m.ID + " [" + m.Topic + " " + m.Type + "] " +
             m.Title + "\n";
  }
  return out;
}

int atoiOr(std::string_view text, int def) {
  std::string_view s = trimSpace(text);
  // from_chars does not accept a plus sign, so one is removed here: "+5" gives 5, "++5" gives def.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be one number from zero up that fits an int; "12x", "-3" and
  // "99999999999" all give def.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return def;
  return v;
}

}  // namespace zv::knowledge
