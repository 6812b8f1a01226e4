// The activity memory: what happened in a project lately. Within a time
// window (and optionally narrowed by a query text, an author and a topic) it
// lists the notes created, the file edits of the change history, the tool
// calls of the savings log and, for a topic, the topic's journal rows. The
// memory REST of the project views serves it as JSON, the task brief takes
// its recent edits, and the breadcrumb (briefs/breadcrumb.h) counts its last
// hour.
//
// Reading: every call reads the whole note list and the whole change history
// and one day of the savings log per local calendar day of the window; the
// caps (40 edits, 60 tool calls) bound the answer, not the reading. Store
// read failures show as missing rows; nothing is reported. Without a
// sessions database every list is empty and the result is still complete.
//
// Paths: the topic's file paths are kept in the one path normal form
// (platform::pathKey: "/" separators, cleaned, letter case kept), and
// fileBelongs compares by that form, so "src/Auth.go" is not a file of a
// topic that names "src/auth.go". The word tests of notes and tool calls
// (noteBelongs' title, description and tags, toolBelongs) match lower-cased
// free text.
//
// Time: every function takes `now`; row times are local hours:minutes.
//
// Thread-safety: no state between calls; safe from any thread.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "memory/journal.h"
#include "memory/note.h"
#include "projects/dbs.h"

namespace zv::briefs {

// Row caps of the lists and of the serialised journal.
inline constexpr size_t kMemMaxEdits = 40;
inline constexpr size_t kMemMaxTools = 60;
inline constexpr size_t kMemJournalPage = 40;

struct MemNote {
  SysTime at{};
  std::string t, id, kind, title, desc, src, format;
  bool done = false;
  std::string content, author;
};

struct MemEdit {
  SysTime at{};
  std::string t, file;
  std::vector<std::string> added, removed;
  std::string lines, patch, author;
};

struct MemTool {
  SysTime at{};
  std::string t, src, tool, q;
};

struct MemJournal {
  SysTime at{};
  std::string t, topic, type, title, actor, author;
};

struct MemoryResult {
  std::string Window;  // fmtWindow of the length
  std::string From;    // local "YYYY-MM-DD HH:MM" of the window start
  std::string To;      // local "HH:MM" of now
  std::vector<MemNote> Notes;
  std::vector<MemEdit> Edits;
  std::vector<MemTool> Tools;
  std::string Note;   // truncation notes joined by "; "
  std::string Topic;  // the topic asked for
  std::vector<MemJournal> Journal;  // the newest 40 matching rows, oldest first
  int64_t JournalTotal = 0;
  int64_t JournalNextOffset = 0;  // 40 when more than 40 matched
  // Every matching journal row, oldest first (never serialised), for callers
  // that page.
  std::vector<MemJournal> journalAll;
};

// The JSON object ("window", "from", "to", "notes", "edits", "tools", then
// "note", "topic", "journal", "journal_total", "journal_next_offset" when set).
Json memoryResultToJson(const MemoryResult& r);
Json memNoteToJson(const MemNote& n);
Json memEditToJson(const MemEdit& e);
Json memToolToJson(const MemTool& t);
Json memJournalToJson(const MemJournal& j);

// True when the query is empty or the lower-cased text holds the lower-cased
// query.
bool memMatches(std::string_view query, std::string_view text);

// The topic filter of one call.
class MemTopicFilter {
 public:
  std::string topic;  // trimmed
  std::string lower;  // lower-cased
  std::vector<memory::JournalEvent> events;
  std::set<std::string> files;     // the events' paths, pathKey form
  std::vector<std::string> names;  // the same, sorted

  std::vector<MemJournal> journalRows(SysTime since, std::string_view query,
                                      std::string_view author) const;
  bool fileBelongs(std::string_view path) const;
  bool noteBelongs(const memory::Note& n) const;
  bool toolBelongs(std::string_view tool, std::string_view request) const;

 private:
  friend MemTopicFilter newMemTopicFilter(const projects::SessionsDBPtr& sdb,
                                          std::string_view topic);
  std::vector<std::string> lowerNames_;  // names lower-cased, for the word test
};

// The topic's journal events (its sub-topics too) and their file paths; no
// events without a database.
MemTopicFilter newMemTopicFilter(const projects::SessionsDBPtr& sdb, std::string_view topic);

// The activity memory of the window ending at now. section: "" or "all"
// every list, "notes", "edits" or "tools" that one, anything else none (a
// topic's journal rows still come). full adds note contents and patches.
MemoryResult buildMemoryTopic(const projects::SessionsDBPtr& sdb, std::chrono::nanoseconds window,
                              std::string_view query, std::string_view section,
                              std::string_view author, bool full, std::string_view topic,
                              SysTime now);

// The same over a note list the caller already read (every note of the
// store, newest first as NoteStore::List gives them).
MemoryResult buildMemoryTopicWith(const projects::SessionsDBPtr& sdb,
                                  const std::vector<memory::Note>& notes,
                                  std::chrono::nanoseconds window, std::string_view query,
                                  std::string_view section, std::string_view author, bool full,
                                  std::string_view topic, SysTime now);

}  // namespace zv::briefs
