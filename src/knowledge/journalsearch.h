// The journal search that the memory listing of memory_get and the memory
// REST share: the journal events under a topic (and its sub-topics) or
// holding every word of a query, newest first, as short rows.
//
// Thread-safety: free functions over a shared SessionsDB; each search is one
// read of the journal store. Safe from any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "projects/dbs.h"

namespace zv::knowledge {

// One journal match. JSON keys in field order; "actor" left out when empty.
struct JournalSearchRow {
  std::string ID;     // "id"
  OffsetTime TS{};    // "ts"
  std::string Topic;  // "topic"
  std::string Type;   // "type"
  std::string Title;  // "title": the event's title
  std::string Actor;  // "actor"
  bool operator==(const JournalSearchRow&) const = default;
};
Json journalSearchRowToJson(const JournalSearchRow& r);

using JournalTypeSet = std::set<std::string>;

// The events under the topic (a trailing ".*", "*" or "." dropped) that are
// not after until nor before since (zero: no bound), whose lower-cased type
// is in the set (none: any type), and whose "topic type payload" text holds
// every word of the query (lower-cased); newest first, at most limit (<= 0:
// 20). Nothing without a handle, or without both a topic and a query word.
std::vector<JournalSearchRow> journalSearch(const projects::SessionsDBPtr& sdb,
                                            std::string_view topic, std::string_view query,
                                            SysTime since,
                                            const std::optional<JournalTypeSet>& types,
                                            SysTime until, int limit);

// The type set of a request text: lower-cased pieces between commas, blanks
// and "|"; none when there is no piece.
std::optional<JournalTypeSet> journalSearchTypes(std::string_view text);

// "" for no rows; else the head line and one line per row
// ("  <local time> [<type>] <topic> — <title> (<id>)"), no final line feed.
std::string renderJournalSearch(const std::vector<JournalSearchRow>& rows);

}  // namespace zv::knowledge
