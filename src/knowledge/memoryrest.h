// The memory REST of a project: one record by id, and the list of memory
// records with the journal rows matching the same topic or query.
//
//   GET /api/project/<id>/memory/<record id>   the memory record (with its
//       "superseded_by" and "history_note"), else the lookup answer of the
//       journal event, note, code map or timeline event of that id
//       (recordlookup.h), else its 404 answer.
//   GET /api/project/<id>/memories   {"memories", "count"} and, when the
//       journal search runs (a topic or query, "journal" not "0"),
//       {"journal", "journal_count"}. Parameters: limit (the decimal integer
//       at the start of the value, else 0: 50 records and 20 journal rows),
//       since, until, topic, query, author, history ("1", "true", "yes",
//       "all"), journal, journal_type.
//
// An unknown project answers 404 "project not found"; a known project whose
// databases cannot be opened lists as empty. The web area reads the request
// and hands the parameters over, so this area never sees the HTTP layer.
//
// Thread-safety: free functions over the daemon's handles; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/http_iface.h"

namespace zv::projects {
class ProjectHandles;
}

namespace zv::knowledge {

// The first value of each parameter; absent ones empty.
struct MemoriesQuery {
  std::string limit, since, until, topic, query, author, history, journal, journalType;
};

// The decimal integer at the start of the text (an optional sign, then
// digits), 0 when it does not start with one; clamped to the int range.
int leadingInt(std::string_view text);

void apiMemoryGet(HttpResponse& w, projects::ProjectHandles& h, const std::string& project,
                  const std::string& recordID);
void apiMemoriesList(HttpResponse& w, projects::ProjectHandles& h, const std::string& project,
                     const MemoriesQuery& q);

}  // namespace zv::knowledge
