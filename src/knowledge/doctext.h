// Doc texts: docs rendered for agents (plain text meant for a language model)
// and for the dashboard (JSON rows). The page of one doc, the rows and the
// text of the docs index, the doc head that memory_get puts in front of a
// topic's answer, the sections an agent brief carries, and the readers that
// turn a section's JSON value into lines and a doc into a one-line summary.
//
// Times are printed in the zone they were stored with. Every text is built
// per call from a doc folded for that call; nothing is cached.
//
// Thread-safety: free functions; pure, or reading the journal in one read
// transaction per call. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "knowledge/docs.h"
#include "projects/dbs.h"

namespace zv::knowledge {

// A section's raw JSON value as lines: a non-blank string split at line
// feeds (CR LF read as LF); a list one "- " line per item; anything else as
// indented JSON (or the text itself when it is not JSON); null gives none.
std::vector<std::string> docValueLines(std::string_view raw);
std::string docValueText(std::string_view raw);

// The first line of the "summary" section, else the title, 160 bytes; "".
std::string docSummaryLine(const Doc& d);

// The doc page; "" for no doc.
std::string renderDocText(const Doc* d, bool history);

struct DocIndexRow {
  std::string Topic;                  // "topic"
  std::string Title;                  // "title", omitted when empty
  std::string Summary;                // "summary", omitted when empty
  std::vector<std::string> Sections;  // "sections"
  OffsetTime Updated{};               // "updated"
  std::string UpdatedBy;              // "updated_by", omitted when empty
  int Changes = 0;                    // "changes"
};
Json docIndexRowToJson(const DocIndexRow& r);
std::vector<DocIndexRow> docIndexRows(const std::vector<Doc>& docs);
// The index text of the docs listed under prefix ("" for every doc); "" for
// no docs.
std::string renderDocIndexText(const std::vector<Doc>& docs, std::string_view prefix);

// The memory_get arguments the doc head looks at.
struct DocHeadArgs {
  std::string topic;
  std::string kind;
  std::string id;
  bool events = false;
  bool brief = false;
  bool briefBlock = false;
};
// The doc text memory_get puts first for a topic, or "".
std::string docHeadFor(const projects::SessionsDBPtr& sdb, const DocHeadArgs& a);

struct DocBriefSection {
  std::string Name;  // "name"
  std::string Text;  // "text": cut at 900 bytes with a pointer to memory_get
  int Version = 0;   // "version"
  std::string By;    // "by", omitted when empty
  std::string At;    // "at": YYYY-MM-DD
};
Json docBriefSectionToJson(const DocBriefSection& s);
inline constexpr size_t kDocBriefSectionCap = 900;
// The sections of the topic's doc that a brief carries for the task words:
// summary and rules always; traps when there are no words; any section whose
// name or text holds one of the words. Empty when the topic has no doc.
std::vector<DocBriefSection> docSectionsForBrief(const projects::SessionsDBPtr& sdb,
                                                 std::string_view topic,
                                                 const std::vector<std::string>& texts);
// The same over a doc already loaded.
std::vector<DocBriefSection> docSectionsForBriefOf(const Doc& d,
                                                   const std::vector<std::string>& texts);

}  // namespace zv::knowledge
