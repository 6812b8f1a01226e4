// Memory records: what one memory_set call leaves behind (a summary under a
// topic, a status, the call's payload and the ids of the records made from
// it), and the small readers and renderers of payload values the other
// memory code shares.
//
// Storage: bucket "memories" of the project's knowledge database (sessions.db
// when knowledge.db is not open). Key (memoryKey): TS in Unix nanoseconds
// padded to 19 digits, ":", the id; value: the record's JSON in field order
// with SupersededBy and HistoryNote emptied (those are filled at read time).
// A key never changes once written, except when a received copy with another
// TS moves the record (the old key is deleted in the same transaction).
//
// Team copies are applied only when strictly newer (UpdatedAt, else TS);
// they are stored as received. An id long enough to make the key exceed the
// kv layer's 511 bytes is refused with the kv layer's error.
//
// Thread-safety: free functions over a shared SessionsDB; each call is one
// transaction (applyRemoteMemoryTx and putMemoryTx run in the caller's). Safe from any
// thread; no lock of their own.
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
#include "memory/note.h"
#include "projects/dbs.h"

namespace zv::kv {
class Tx;
}

namespace zv::memory {

inline constexpr std::string_view kMemoriesBucket = "memories";

struct Memory {
  std::string ID;        // "id": "m_" + Unix nanoseconds
  OffsetTime TS;         // "ts"
  OffsetTime UpdatedAt;  // "updated_at", always written
  std::string Author;    // "author", omitted when empty
  std::string Agent;     // "agent", omitted when empty
  std::string Topic;     // "topic", omitted when empty
  std::string Summary;   // "summary"
  std::string Status;    // "status"
  std::string Payload;   // "payload": raw JSON text; null when empty
  std::map<std::string, std::vector<std::string>> Children;  // "children", omitted when empty
  std::vector<std::string> Tasks;                            // "tasks", omitted when empty
  std::string SupersededBy;                                  // "superseded_by", read time only
  std::string HistoryNote;                                   // "history_note", read time only
};

Json memoryToJson(const Memory& m);
std::string encodeMemory(const Memory& m);
Status decodeMemory(std::string_view json, Memory& out);
std::string memoryKey(const Memory& m);

// Writes the record under its key. "no project store" without a handle.
Status putMemory(const projects::SessionsDBPtr& sdb, const Memory& m);
// The same inside the caller's write transaction of the knowledge database.
Status putMemoryTx(kv::Tx& tx, const Memory& m);
// The record of that id (trimmed): the newest key ending in ":" + id.
std::optional<Memory> getMemory(const projects::SessionsDBPtr& sdb, std::string_view id);
// A record received from the team, in its own write transaction.
Status applyRemoteMemory(const projects::SessionsDBPtr& sdb, Memory m);
// The same inside the caller's write transaction (id trimmed and non-empty,
// TS set, status filled by the caller).
Status applyRemoteMemoryTx(kv::Tx& tx, Memory m);

// Payload readers.
// A JSON string trimmed; "" for anything else.
std::string rawString(std::string_view raw);
// A list of texts: strings, objects' "text", else the compacted JSON text.
std::vector<std::string> rawStrings(std::string_view raw);

// One element of a payload's "decisions", "todos" or "facts" list.
struct NoteItem {
  std::string Title, Text, What, Why, Content, Desc;
  std::vector<std::string> Files;
  std::vector<CheckItem> Checklist;
  std::vector<FactAnchor> Anchors;
  std::vector<std::string> Symbols, Keywords, Tags;
};
std::vector<NoteItem> decodeNoteItems(std::string_view raw);
// (title, body) of an item as notes are made from it.
std::pair<std::string, std::string> noteTitleBody(const NoteItem& item);

// The payload indented by two blanks, keys sorted, "<", ">" and "&" as they
// are; text that is not JSON as it is. limit > 0 cuts it with a pointer to
// memory_get{id}.
std::string prettyPayload(std::string_view raw, size_t limit);
// Two or three lines: "memory <id> [<status>] <ts> topic=… by …", the history
// note of a hidden record, the summary.
std::string renderMemoryCard(const Memory& m);
std::string briefNoteText(std::string_view title, std::string_view body,
                          std::string_view separator);

}  // namespace zv::memory
