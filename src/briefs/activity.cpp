/*
 * Gathers notes, file edits and tool calls of a time window into one result and turns it into
 * JSON. When a topic is given, its filter is built first, because the file paths in the topic's
 * journal events help decide which of the other rows belong to it. Each source is then sifted in
 * its own loop, the rows are sorted oldest first, and only after that are edits and tool calls cut
 * to their caps. Nothing is kept between calls except one compiled pattern.
 */
#include "briefs/activity.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/duration.h"
#include "base/text.h"
#include "memory/notestore.h"
#include "memory/teamauthor.h"
#include "platform/paths.h"
#include "writes/history.h"

namespace zv::briefs {

namespace {

// The word "topic=" in any letter case and its value up to the next blank.
const RE2& topicArgPattern() {
  // Compiled once, on first use. The word boundary keeps "subtopic=x" intact, and a value ends at
  // its first blank: "topic=auth flow" leaves "flow" behind.
  static const RE2 re("(?i)\\btopic=\\S*");
  return re;
}

// Carries no date, so rows of a window longer than a day must be ordered by their time point, not
// by this text.
std::string hhmm(SysTime t) {
  return formatLocal(t, "%H:%M");
}

// The blank keeps a one-word query from matching across the border of two names.
std::string joinBlank(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

std::string slashLower(std::string_view s) {
  return toLower(platform::toSlash(s));
}

template <typename Row>
void sortOldestFirst(std::vector<Row>& rows) {
  // Stable, so rows with the same time keep the order in which they were collected; the files of
  // one history entry all share its time.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.at < b.at; });
}

// Keeps the newest cap rows of a list sorted oldest first.
template <typename Row>
size_t keepNewest(std::vector<Row>& rows, size_t cap) {
  // Needs rows sorted oldest first, as it cuts from the front. The count returned is the one
  // before the cut: 45 rows with a cap of 40 lose the first 5 and give 45, which tells the caller
  // that rows were dropped.
  const size_t n = rows.size();
  if (n > cap) rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n - cap));
  return n;
}

// The local dates (YYYY-MM-DD) the window touches, from the day of its start
// to the day of now. Walked from midnight to midnight: steps of 24 hours
// would jump over the 23-hour day on which summer time begins.
std::vector<std::string> windowDays(SysTime start, SysTime now) {
  // Dates in this form sort as text in calendar order, so the set drops repeats and yields the
  // oldest day first.
  std::set<std::string> days;
  // From midnight, 26 hours reach 03:00 of the next day after a 23-hour day and 01:00 after a
  // 25-hour one, so stepping back to midnight neither skips nor repeats a day.
  for (SysTime d = startOfLocalDay(start); d <= now;
       d = startOfLocalDay(d + std::chrono::hours(26)))
    days.insert(formatLocal(std::max(d, start), "%Y-%m-%d"));
  // Keeps the list from being empty when the start lies on a later day than now and the loop does
  // not run.
  days.insert(formatLocal(now, "%Y-%m-%d"));
  return {days.begin(), days.end()};
}

}  // namespace

// ---- JSON -------------------------------------------------------------------

Json memNoteToJson(const MemNote& n) {
  // Time, id, kind and title are written even when empty. The other members are left out when
  // empty or false, so a reader must take a missing one as that.
  Json j = Json::object();
  j["t"] = n.t;
  j["id"] = n.id;
  j["kind"] = n.kind;
  j["title"] = n.title;
  if (!n.desc.empty()) j["desc"] = n.desc;
  if (!n.src.empty()) j["src"] = n.src;
  if (!n.format.empty()) j["format"] = n.format;
  if (n.done) j["done"] = true;
  if (!n.content.empty()) j["content"] = n.content;
  if (!n.author.empty()) j["author"] = n.author;
  return j;
}

Json memEditToJson(const MemEdit& e) {
  Json j = Json::object();
  j["t"] = e.t;
  j["file"] = e.file;
  if (!e.added.empty()) j["added"] = e.added;
  if (!e.removed.empty()) j["removed"] = e.removed;
  if (!e.lines.empty()) j["lines"] = e.lines;
  if (!e.patch.empty()) j["patch"] = e.patch;
  if (!e.author.empty()) j["author"] = e.author;
  return j;
}

Json memToolToJson(const MemTool& t) {
  Json j = Json::object();
  j["t"] = t.t;
  if (!t.src.empty()) j["src"] = t.src;
  j["tool"] = t.tool;
  if (!t.q.empty()) j["q"] = t.q;
  return j;
}

Json memJournalToJson(const MemJournal& r) {
  Json j = Json::object();
  j["t"] = r.t;
  j["topic"] = r.topic;
  j["type"] = r.type;
  j["title"] = r.title;
  if (!r.actor.empty()) j["actor"] = r.actor;
  if (!r.author.empty()) j["author"] = r.author;
  return j;
}

Json memoryResultToJson(const MemoryResult& r) {
  // Starts from an array, so notes, edits and tools without rows still come out as empty lists.
  auto list = [](const auto& rows, auto fn) {
    Json a = Json::array();
    for (const auto& row : rows)
      a.push_back(fn(row));
    return a;
  };
  Json j = Json::object();
  j["window"] = r.Window;
  j["from"] = r.From;
  j["to"] = r.To;
  j["notes"] = list(r.Notes, memNoteToJson);
  j["edits"] = list(r.Edits, memEditToJson);
  j["tools"] = list(r.Tools, memToolToJson);
  if (!r.Note.empty()) j["note"] = r.Note;
  if (!r.Topic.empty()) j["topic"] = r.Topic;
  if (!r.Journal.empty()) j["journal"] = list(r.Journal, memJournalToJson);
  // With a topic set, a missing total means that no journal row matched. The full journal list is
  // for callers in the program and is not written.
  if (r.JournalTotal != 0) j["journal_total"] = r.JournalTotal;
  if (r.JournalNextOffset != 0) j["journal_next_offset"] = r.JournalNextOffset;
  return j;
}

// ---- Matching ---------------------------------------------------------------

bool memMatches(std::string_view query, std::string_view text) {
  // The query is one piece of text, blanks included: "auth flow" does not match "flow of auth".
  if (query.empty()) return true;
  return toLower(text).find(toLower(query)) != std::string::npos;
}

// The topic must not be blank: an empty lower-cased topic is found in every text, so each note and
// tool call would belong. buildMemoryTopicWith checks this before it calls.
MemTopicFilter newMemTopicFilter(const projects::SessionsDBPtr& sdb, std::string_view topic) {
  MemTopicFilter f;
  f.topic = std::string(trimSpace(topic));
  f.lower = toLower(f.topic);
  // No time window applies here, so paths from events older than the window still tie notes, edits
  // and tool calls to the topic. journalRows applies the window to the events themselves.
  if (sdb) f.events = memory::JournalStore(sdb).List(f.topic);
  for (const memory::JournalEvent& e : f.events)
    for (const memory::JournalFile& jf : e.Files) {
      std::string p = platform::pathKey(trimSpace(jf.Path));
      // An empty name would be found in every text by toolBelongs, so it must not enter the set.
      if (!p.empty()) f.files.insert(std::move(p));
    }
  f.names.assign(f.files.begin(), f.files.end());
  for (const std::string& n : f.names)
    f.lowerNames_.push_back(toLower(n));
  return f;
}

std::vector<MemJournal> MemTopicFilter::journalRows(SysTime since, std::string_view query,
                                                    std::string_view author) const {
  std::vector<MemJournal> rows;
  for (const memory::JournalEvent& e : events) {
    // An event exactly at the window start counts. There is no upper bound, so one stamped later
    // than now is kept as well.
    if (e.TS.time < since || !memory::authorFilterMatches(author, e.Author)) continue;
    MemJournal r;
    r.at = e.TS.time;
    r.t = hhmm(e.TS.time);
    r.topic = e.Topic;
    r.type = e.Type;
    r.title = memory::eventTitle(e);
    r.actor = e.Actor;
    r.author = e.Author;
    // Tested against the title as the row shows it; the actor is not searched.
    if (!memMatches(query, r.topic + " " + r.type + " " + r.title)) continue;
    rows.push_back(std::move(r));
  }
  sortOldestFirst(rows);
  return rows;
}

bool MemTopicFilter::fileBelongs(std::string_view path) const {
  const std::string p = platform::pathKey(trimSpace(path));
  // The files were stored under the same key form; changing the form on one side only would make
  // lookups miss.
  return !p.empty() && files.count(p) > 0;
}

bool MemTopicFilter::noteBelongs(const memory::Note& n) const {
  const std::string text = toLower(n.Title + " " + n.Desc + " " + joinBlank(n.Tags));
  // A plain substring test, so topic "auth" also takes a note titled "Author list". Files and
  // anchors are tried only when the words do not match.
  if (text.find(lower) != std::string::npos) return true;
  for (const std::string& f : n.Files)
    if (fileBelongs(f)) return true;
  for (const memory::FactAnchor& a : n.Anchors)
    if (fileBelongs(a.File)) return true;
  return false;
}

bool MemTopicFilter::toolBelongs(std::string_view tool, std::string_view request) const {
  std::string req(request);
  // A call that merely names the topic as its argument is no evidence of work on it, so the
  // argument is removed before the word test.
  RE2::GlobalReplace(&req, topicArgPattern(), " ");
  if (tool == "get" || hasPrefix(tool, "memory_get")) {
    // Trimming puts the last word at the very end, where the comparison with the topic looks for
    // it.
    req = std::string(trimSpace(req));
    if (equalFold(req, topic)) {
      req.clear();
    } else if (req.size() > topic.size() &&
               equalFold(std::string_view(req).substr(req.size() - topic.size()), topic)) {
      // For topic "auth" the request "journal auth" shrinks to "journal ", so the call belongs
      // only if the tool name or the rest still points to the topic.
      req.resize(req.size() - topic.size());
    }
  }
  // The tool name is searched too, so topic "memory" takes each call of a tool with that word in
  // its name.
  const std::string text = slashLower(std::string(tool) + " " + req);
  if (text.find(lower) != std::string::npos) return true;
  // The file names are searched inside the text, so "src/auth.go" is found in "src/Auth.go:10" as
  // well; unlike fileBelongs, letter case does not count here.
  for (const std::string& n : lowerNames_)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

// ---- The activity memory ----------------------------------------------------

MemoryResult buildMemoryTopicWith(const projects::SessionsDBPtr& sdb,
                                  const std::vector<memory::Note>& notes,
                                  std::chrono::nanoseconds window, std::string_view query,
                                  std::string_view section, std::string_view author, bool full,
                                  std::string_view topicArg, SysTime now) {
  MemoryResult r;
  const SysTime start = now - window;
  r.Window = fmtWindow(window);
  r.From = formatLocal(start, "%Y-%m-%d %H:%M");
  r.To = hhmm(now);

  const std::string topic(trimSpace(topicArg));
  // Stays empty without a topic, and the filter tests below then let each row pass.
  std::optional<MemTopicFilter> filter;
  if (!topic.empty()) {
    filter = newMemTopicFilter(sdb, topic);
    r.Topic = topic;
    r.journalAll = filter->journalRows(start, query, author);
    r.JournalTotal = static_cast<int64_t>(r.journalAll.size());
    const size_t n = r.journalAll.size();
    // With 95 matching rows this is 55, so rows 55 to 94 are given, the total is 95 and the next
    // offset is 40, the number of rows already given from the newest end. With exactly 40 rows
    // both this and the offset are 0.
    const size_t from = n > kMemJournalPage ? n - kMemJournalPage : 0;
    r.Journal.assign(r.journalAll.begin() + static_cast<std::ptrdiff_t>(from), r.journalAll.end());
    r.JournalNextOffset = n > kMemJournalPage ? static_cast<int64_t>(kMemJournalPage) : 0;
  }

  const std::string sec = toLower(trimSpace(section));
  const bool all = sec.empty() || sec == "all";
  const bool wantNotes = all || sec == "notes";
  const bool wantEdits = all || sec == "edits";
  const bool wantTools = all || sec == "tools";

  if (wantNotes && sdb) {
    for (const memory::Note& n : notes) {
      // Skips instead of stopping, so the result does not depend on the order of the list passed
      // in.
      if (n.CreatedAt.time < start) continue;
      if (!memMatches(query, n.Title + " " + n.Desc + " " + n.Kind)) continue;
      if (!memory::authorFilterMatches(author, n.Author)) continue;
      if (filter && !filter->noteBelongs(n)) continue;
      MemNote row;
      row.at = n.CreatedAt.time;
      row.t = hhmm(n.CreatedAt.time);
      row.id = n.ID;
      row.kind = n.Kind;
      row.title = n.Title;
      row.desc = n.Desc;
      row.src = n.Src;
      row.format = n.Format;
      row.done = n.Done;
      // Note contents are not searched by the query, whether or not they are returned.
      if (full) row.content = n.Content;
      row.author = n.Author;
      r.Notes.push_back(std::move(row));
    }
  }

  if (wantEdits && sdb) {
    for (const writes::HistoryEntry& e : writes::HistoryStore(sdb).ListSince(start)) {
      // The author is tested once per entry, but query and topic per file, so an entry with three
      // files may give only one row.
      if (!memory::authorFilterMatches(author, e.Author)) continue;
      for (const writes::FileDiff& d : e.Diffs) {
        if (!memMatches(query,
                        d.File + " " + joinBlank(d.AddedSyms) + " " + joinBlank(d.RemovedSyms)))
          continue;
        if (filter && !filter->fileBelongs(d.File)) continue;
        MemEdit row;
        row.at = e.Timestamp.time;
        row.t = hhmm(e.Timestamp.time);
        row.file = d.File;
        row.added = d.AddedSyms;
        row.removed = d.RemovedSyms;
        // Stays empty when no line counts are known, and the JSON then has no "lines"; 3 added
        // lines alone give "+3 -0".
        if (d.LinesAdded > 0 || d.LinesRemoved > 0)
          row.lines = "+" + std::to_string(d.LinesAdded) + " -" + std::to_string(d.LinesRemoved);
        if (full) row.patch = d.Patch;
        row.author = e.Author;
        r.Edits.push_back(std::move(row));
      }
    }
  }

  if (wantTools && sdb) {
    projects::SavingsStore savings(sdb);
    for (const std::string& day : windowDays(start, now)) {
      for (const projects::SavedRecord& s : savings.ListByDate(day)) {
        // The log is read by whole days: for a window starting at 14:30, the calls of that morning
        // come along and are dropped here. The author does not narrow tool calls.
        if (s.Timestamp < start) continue;
        if (!memMatches(query, s.Tool + " " + s.Query)) continue;
        if (filter && !filter->toolBelongs(s.Tool, s.Query)) continue;
        MemTool row;
        row.at = s.Timestamp;
        row.t = hhmm(s.Timestamp);
        row.src = s.Sender;
        row.tool = s.Tool;
        row.q = s.Query;
        r.Tools.push_back(std::move(row));
      }
    }
  }

  // Sorting must come before the cuts below, which take the front rows for the oldest. Notes have
  // no cap.
  sortOldestFirst(r.Notes);
  sortOldestFirst(r.Edits);
  sortOldestFirst(r.Tools);

  std::vector<std::string> notesText;
  if (size_t n = keepNewest(r.Edits, kMemMaxEdits); n > kMemMaxEdits)
    notesText.push_back(std::to_string(n) + " edits truncated to " + std::to_string(kMemMaxEdits));
  if (size_t n = keepNewest(r.Tools, kMemMaxTools); n > kMemMaxTools)
    notesText.push_back(std::to_string(n) + " tool calls truncated to " +
                        std::to_string(kMemMaxTools));
  // Both cuts together read "45 edits truncated to 40; 70 tool calls truncated to 60".
  for (const std::string& t : notesText)
    r.Note += (r.Note.empty() ? "" : "; ") + t;
  return r;
}

MemoryResult buildMemoryTopic(const projects::SessionsDBPtr& sdb, std::chrono::nanoseconds window,
                              std::string_view query, std::string_view section,
                              std::string_view author, bool full, std::string_view topic,
                              SysTime now) {
  std::vector<memory::Note> notes;
  const std::string sec = toLower(trimSpace(section));
  // Reads the notes only for a section that shows them. This test must agree with wantNotes in
  // buildMemoryTopicWith, or a section that wants notes would get an empty list.
  if (sdb && (sec.empty() || sec == "all" || sec == "notes"))
    notes = memory::NoteStore::of(sdb).List(0);
  return buildMemoryTopicWith(sdb, notes, window, query, section, author, full, topic, now);
}

}  // namespace zv::briefs
