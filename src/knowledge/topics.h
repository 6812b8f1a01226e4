// The journal's topics at a glance and its word search: one row per topic of
// the journal and the memory records (counts, latest time and writer), the
// topics under a prefix, the records of a topic holding query words, and the
// way those two lists are added to a journal read's JSON or text answer.
//
// Topics are compared ignoring case; a row keeps the topic as first met.
// Every function only reads; missing databases and empty inputs give empty
// results, never an error.
//
// Thread-safety: free functions over the shared SessionsDB; the stores they
// read take their own read transactions. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "projects/dbs.h"

namespace zv::knowledge {

// One topic of the journal and the memory records. JSON keys in field order;
// "checkpoints", "decisions", "facts", "todos", "memories" left out when 0,
// "last_by" when empty.
struct TopicRow {
  std::string Topic;  // as first met, trimmed
  int Events = 0;
  int Checkpoints = 0;
  int Decisions = 0;
  int Facts = 0;
  int Todos = 0;
  int Memories = 0;
  OffsetTime Last{};   // the latest record counted
  std::string LastBy;  // its actor (journal) or agent (memory)
};
Json topicRowToJson(const TopicRow& r);

// Every topic under the prefix (empty: all), latest first, then by topic in
// byte order. Journal events with a blank topic are skipped; current memory
// records without a topic count under "Memory".
std::vector<TopicRow> listTopics(const projects::SessionsDBPtr& sdb, std::string_view prefix);

// The rows at and under the topic, at most 100. None for an empty topic and,
// unless forced, none when the topic names no row or exactly its own one.
std::optional<std::vector<TopicRow>> journalSubtopics(const projects::SessionsDBPtr& sdb,
                                                      std::string_view topic, bool force);

// One search hit. JSON keys in field order; "topic", "type", "by" left out
// when empty.
struct JournalMatch {
  std::string ID;
  OffsetTime TS{};
  std::string Kind;  // "journal" or "memory"
  std::string Topic;
  std::string Type;   // the journal event's type; empty for memories
  std::string Title;  // at most 160 bytes
  std::string By;
  int Hits = 0;
};
Json journalMatchToJson(const JournalMatch& m);

// The journal events and memory records (superseded ones included) under
// the topic holding the most query words (lower-cased, split at white
// space; a word given twice counts twice), newest first, cut to the limit
// (20 when 0 or less).
std::vector<JournalMatch> journalQueryMatches(const projects::SessionsDBPtr& sdb,
                                              std::string_view topic, std::string_view query,
                                              int limit);
// Newest TS first; equal times keep their order.
void sortMatchesNewest(std::vector<JournalMatch>& matches);

// The two lists a journal read adds to its answer, when present.
struct JournalExtras {
  std::optional<std::vector<TopicRow>> topics;
  std::optional<std::vector<JournalMatch>> matches;
  bool empty() const { return !topics && !matches; }
};
// The answer unchanged without extras; else the answer's object with its
// keys (nested ones too) in sorted order and "topics" / "matches" set.
Json journalGetExtras(const Json& answer, const JournalExtras& extras);
// Sets "topics" and "matches" on the object, when present.
void addJournalExtras(Json& obj, const JournalExtras& extras);
// The text blocks appended to a text answer: "TOPICS under this prefix (n):"
// (only with at least one row) and "MATCHES for query (n):" (even for none),
// each after an empty line; "" when neither applies.
std::string journalGetExtrasText(const JournalExtras& extras);

// The trimmed text as a decimal whole number when it is one and not
// negative, else the default.
int atoiOr(std::string_view text, int def);

}  // namespace zv::knowledge
