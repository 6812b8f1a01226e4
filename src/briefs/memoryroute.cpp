/*
 * Answers a request for a project's memory as JSON: a single record when an id is given, otherwise
 * the entries of a time window filtered by query, kind, author and topic. An unknown project ends
 * in a 404 before any handle is used. Paging and the extra notes apply only to requests with a
 * topic; they rework the built result just before it is written.
 */
#include "briefs/memoryroute.h"

#include <algorithm>
#include <chrono>

#include "base/duration.h"
#include "base/settings.h"
#include "base/since.h"
#include "base/text.h"
#include "briefs/activity.h"
#include "knowledge/recordlookup.h"
#include "knowledge/topics.h"
#include "memory/journal.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::briefs {

void apiMemory(HttpResponse& w, web::Request& r, const std::string& project) {
  if (!projectByID(project)) {
    writeErr(w, 404, "project not found");
    return;
  }
  projects::ProjectHandles& h = projects::services().handles();
  projects::SessionsDBPtr sdb = h.sdb(project);
  // An id takes precedence over all the other parameters. If the store fails to open, a null store
  // is passed on and the lookup still gets the database.
  if (const std::string id(trimSpace(r.queryValue("id"))); !id.empty()) {
    Result<projects::StorePtr> st = h.store(project);
    knowledge::writeRecordByID(w, st ? *st : nullptr, sdb, id);
    return;
  }
  const std::string topic(trimSpace(r.queryValue("topic")));
  const std::string since = r.queryValue("since");
  const SysTime now = std::chrono::system_clock::now();
  std::chrono::nanoseconds window = parseSince(since, now);
  const bool widened = !topic.empty() && trimSpace(since).empty();
  // Applies to a topic sent with no since, or with one of blanks only; the note further down tells
  // the reader about it.
  if (widened) window = std::chrono::hours(24);
  MemoryResult res = buildMemoryTopic(sdb, window, r.queryValue("query"), r.queryValue("kind"),
                                      r.queryValue("author"),
                                      equalFold(r.queryValue("detail"), "full"), topic, now);
  int limit = knowledge::atoiOr(r.queryValue("limit"), 0);
  const int offset = knowledge::atoiOr(r.queryValue("offset"), 0);
  if (!topic.empty() && (limit > 0 || offset > 0)) {
    if (limit == 0) limit = kMemoryPageDefault;
    limit = std::min(limit, kMemoryPageMax);
    const int64_t total = static_cast<int64_t>(res.journalAll.size());
    // The offset counts back from the end of the list: with 50 entries, limit 20 and offset 10,
    // end is 40, start is 20 and the next offset is 30. A next offset of 0 means that the page
    // reached the start.
    const int64_t end = std::max<int64_t>(0, total - offset);
    const int64_t start = std::max<int64_t>(0, end - limit);
    res.Journal.assign(res.journalAll.begin() + start, res.journalAll.begin() + end);
    res.JournalTotal = total;
    res.JournalNextOffset = start > 0 ? offset + (end - start) : 0;
  }
  if (!topic.empty()) {
    std::vector<std::string> parts;
    if (!res.Note.empty()) parts.push_back(res.Note);
    if (widened)
      parts.push_back("topic given without since: window widened to " + fmtWindow(window));
    // List is asked by topic alone, without the window, so the note is about the whole journal and
    // not about a quiet period.
    if (sdb && memory::JournalStore(sdb).List(topic).empty())
      parts.push_back("topic '" + topic +
                      "' has no journal events (check the spelling: it is a dotted PREFIX, e.g. "
                      "Hull7X matches Hull7X.PartSketch) \xE2\x80\x94 edits/tools/notes can only "
                      "be matched by the topic words; reads that only carry topic=" +
                      topic + " are not listed as tool calls of the topic");
    std::string note;
    for (const std::string& p : parts)
      note += (note.empty() ? "" : "; ") + p;
    res.Note = note;
  }
  writeJSON(w, memoryResultToJson(res));
}

}  // namespace zv::briefs
