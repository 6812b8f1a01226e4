// Docs: the living document of one dotted topic, a small set of named
// sections each holding one JSON value. Nothing is kept in a table of its
// own: every change is one journal event of type "doc" whose payload names
// the sections it sets and those it retracts; the current doc, the version of
// each section and the history are folded from those events on every read.
// Topics are compared ignoring case; a doc is spelled as its first event.
//
// Section names are trimmed and lower-cased, 1 to 40 bytes, without blanks,
// tabs, line feeds, "/" or "\". Sections are ordered summary, flow, rules,
// decisions, traps, files, docs, superseded, then any other name, equal ranks
// by byte order. A changed "files" section names the event's files.
//
// Writes (docSet) store nothing when every section sent already has its value
// (compared as JSON values: spacing, key order and 1 against 1.0 do not
// count); null or an empty value retracts a section the doc has. A change is
// at most 16384 bytes of encoded payload.
//
// Thread-safety: free functions; a journal store is made per call. Two
// writers of one section at once both store their event and the fold keeps
// the later one by time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "index/store.h"
#include "memory/journal.h"
#include "projects/dbs.h"

namespace zv::knowledge {

inline constexpr size_t kDocChangeCap = 16384;
inline constexpr std::string_view kDocsIndexTopic = "Docs.Index";

// A stored doc change, or a requested one (topic and op are request-only).
struct DocPayload {
  bool Doc = false;
  std::string Topic;
  std::string Title;
  // Name → raw JSON value, in the order given (requests keep the source
  // order; stored payloads are written with their names sorted).
  std::vector<std::pair<std::string, std::string>> Sections;
  std::vector<std::string> Retract;
  std::string Reason;
  std::string Summary;
  std::string From;
  std::string Op;
};
// The JSON written into the journal: keys doc, topic, title, sections (names
// sorted), retract, reason, summary, from, op; empty ones left out.
std::string encodeDocPayload(const DocPayload& p);

struct DocSection {
  std::string Name;
  std::string Value;  // raw JSON; empty for a retraction
  int Version = 0;
  std::string By;
  OffsetTime At{};
  std::string EventID;
  bool Retracted = false;
  std::string Reason;
  std::string SupersededBy;  // history only
};
Json docSectionToJson(const DocSection& s);

struct Doc {
  std::string Topic;
  std::string Title;
  std::vector<DocSection> Sections;  // current, in section order
  OffsetTime Created{};
  OffsetTime Updated{};
  std::string UpdatedBy;
  int Changes = 0;
  std::vector<DocSection> History;  // only when asked for
};
Json docToJson(const Doc& d);

struct DocSetResult {
  std::string Topic;
  std::string EventID;
  std::vector<std::string> Changed;
  std::vector<std::string> Unchanged;
  std::vector<std::string> Retracted;
  bool Created = false;
  std::string Text;
};
Json docSetResultToJson(const DocSetResult& r);

// The normalised name, or "" when it is not valid.
std::string normSectionName(std::string_view name);
int docSectionRank(std::string_view name);
// The doc payload of an event of type exactly "doc" whose payload decodes.
std::optional<DocPayload> decodeDocPayload(const memory::JournalEvent& e);
// Lower-cased topic → doc.
std::map<std::string, Doc> foldDocs(const std::vector<memory::JournalEvent>& events, bool history);
std::vector<memory::JournalEvent> docEvents(const projects::SessionsDBPtr& sdb);
std::optional<Doc> loadDoc(const projects::SessionsDBPtr& sdb, std::string_view topic,
                           bool history);
// The docs at or under the prefix with at least one current section, by
// lower-cased topic.
std::vector<Doc> listDocs(const projects::SessionsDBPtr& sdb, std::string_view prefix);
bool rawEqualJSON(std::string_view a, std::string_view b);
// A requested change; the defaults fill a blank topic, an empty op and reason.
Result<DocPayload> docPayloadFromRaw(std::string_view raw, std::string_view defTopic,
                                     std::string_view defOp, std::string_view defReason);
Result<DocSetResult> docSet(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                            const std::string& root, std::string_view actor, bool dryRun,
                            const DocPayload& change);

// Whether a memory_set payload carries a "doc" object.
bool payloadHasDoc(std::string_view payload);
// The memory_set route for a doc: the change taken from the payload's "doc"
// (topic defaulting to the call's topic, else the payload's), written by
// docSet; keys next to "doc" are named as not stored.
Result<std::string> memorySetDoc(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                                 const std::string& root, std::string_view actor,
                                 std::string_view op, std::string_view topicArg,
                                 std::string_view payload);

}  // namespace zv::knowledge
