/*
 * Answers the REST reads of project memory as JSON: one record by id, or a filtered list with
 * journal matches. Both check the project first and answer 404 before any store is opened.
 */
#include "knowledge/memoryrest.h"

#include <nlohmann/json.hpp>

#include <climits>

#include "base/settings.h"
#include "base/text.h"
#include "knowledge/journalsearch.h"
#include "knowledge/recordlookup.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "projects/registry.h"
#include "projects/timeline.h"

namespace zv::knowledge {

namespace {}  // namespace

// Reads an optional sign and the digits after it, and ignores the rest: "12abc" gives 12, "-5"
// gives -5, while "abc", "" and " 7" give 0.
int leadingInt(std::string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return 0;
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // Holding v at INT_MAX + 1 keeps the next multiplication from overflowing however many digits
    // follow; negated, it is exactly INT_MIN.
    if (v > INT_MAX) v = static_cast<long long>(INT_MAX) + 1;  // saturates below
  }
  if (neg) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

void apiMemoryGet(HttpResponse& w, projects::ProjectHandles& h, const std::string& project,
                  const std::string& recordID) {
  if (!projectByID(project)) {
    writeErr(w, 404, "project not found");
    return;
  }
  projects::SessionsDBPtr sdb = h.sdb(project);
  // Memories are tried first, and their supersede fields are filled from the index before output.
  // Other ids go to the general record lookup, with a null store if the project's store did not
  // open.
  if (auto m = memory::getMemory(sdb, recordID)) {
    memory::SupersedeIndex idx = memory::loadSupersedeIndex(sdb);
    m->SupersededBy = idx.hiderOf(m->ID);
    m->HistoryNote = idx.historyNote(m->ID);
    writeJSON(w, memory::memoryToJson(*m));
    return;
  }
  auto st = h.store(project);
  projects::StorePtr store = st ? st.value() : nullptr;
  writeRecordByID(w, store, sdb, recordID);
}

void apiMemoriesList(HttpResponse& w, projects::ProjectHandles& h, const std::string& project,
                     const MemoriesQuery& q) {
  if (!projectByID(project)) {
    writeErr(w, 404, "project not found");
    return;
  }
  projects::SessionsDBPtr sdb = h.sdb(project);
  const int limit = leadingInt(q.limit);
  memory::MemoryQuery mq;
  mq.since = projects::parseEventTime(q.since, true);
  mq.until = projects::parseEventTime(q.until, false);
  mq.topic = q.topic;
  mq.query = q.query;
  mq.author = q.author;
  mq.limit = limit;
  mq.currentOnly = !memory::supersedeHistoryFlag(q.history);
  Json memories = Json::array();
  for (const memory::Memory& m : memory::listMemories(sdb, mq))
    memories.push_back(memory::memoryToJson(m));
  Json out = Json::object();
  const size_t count = memories.size();
  out["memories"] = std::move(memories);
  out["count"] = count;
  // Without a query or topic, or with journal "0", the journal keys are left out entirely, not
  // sent empty.
  const bool search =
      q.journal != "0" && (!trimSpace(q.query).empty() || !trimSpace(q.topic).empty());
  if (search) {
    Json rows = Json::array();
    // A limit below 1, as from "abc", becomes 20 here, while the memory query above gets the
    // number as parsed.
    for (const JournalSearchRow& r :
         journalSearch(sdb, q.topic, q.query, mq.since, journalSearchTypes(q.journalType), mq.until,
                       limit >= 1 ? limit : 20))
      rows.push_back(journalSearchRowToJson(r));
    const size_t n = rows.size();
    out["journal"] = std::move(rows);
    out["journal_count"] = n;
  }
  writeJSON(w, out);
}

}  // namespace zv::knowledge
