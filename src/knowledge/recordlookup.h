// Records by id: the one lookup over the five kinds of record a project keeps
// (memory records "m_", journal events "ev_", notes "n_", code maps "cm_" and
// timeline events "e_"), without the caller saying where the record lies; its
// REST answer, its plain text for agents, the one-line text of a journal
// payload, and the folding of stray top-level keys of a journal write body
// into its payload.
//
// Ids are matched exactly, byte for byte, after blanks are trimmed from both
// ends. The prefix (case-sensitive) only chooses the order in which the
// stores are tried:
//   "m_"   memory, journal, note, event
//   "ev_"  journal, event, memory, note
//   "n_"   note, event, journal, memory
//   "cm_"  codemap, memory, note, journal, event (code maps only for "cm_")
//   else   event, journal, memory, note
//
// Answer: {"ok": true, "id", "kind", "record", ...}: "text" and, for a
// checkpoint, "checkpoint" with a journal event; "object" (null when it
// resolves to nothing), "deleted" and "missing" (only when true) with a
// timeline event; "history_note" with a retracted code map; "superseded_by"
// and "history_note" with any other record that is hidden.
//
// Errors: none of its own. A value that does not decode is passed over as if
// absent; a missing bucket finds nothing. Lookups never write.
//
// Thread-safety: free functions; stores are built per call over the shared
// SessionsDB and nothing is cached between lookups. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_iface.h"
#include "base/json.h"
#include "base/result.h"
#include "memory/journal.h"
#include "projects/dbs.h"
#include "projects/indexservices.h"

namespace zv::knowledge {

// The top-level keys a journal write body keeps (compared lower-cased):
// id, ts, topic, type, payload, files, actor, author, agent, root.
const std::vector<std::string>& journalRecordKeys();
bool isJournalRecordKey(std::string_view key);
// The payload keys whose texts lead a journal event's text, in order.
const std::vector<std::string>& journalTextKeys();

// The lookup answer of the record with that id; none for no handle, an empty
// id, or an id no store holds. The symbol store (may be null) only resolves a
// timeline event's object.
std::optional<Json> recordByID(const projects::StorePtr& store, const projects::SessionsDBPtr& sdb,
                               std::string_view id);

// The not-found answer's text, with the id as the caller passed it.
std::string recordNotFoundText(std::string_view id);
// The lookup answer with status 200, or 404 {"code":"not_found","error",
// "id"} naming the id as passed.
void writeRecordByID(HttpResponse& w, const projects::StorePtr& store,
                     const projects::SessionsDBPtr& sdb, std::string_view id);

// The plain text of a lookup answer for agents: a journal event as a head
// line, its payload indented and its files; a note as "<kind> <id> <title>"
// and its content; anything else as the answer indented, keys sorted.
std::string renderRecordText(const Json& answer);

// The one-line text of a journal event's payload: the texts of
// journalTextKeys (trimmed, repeats dropped), then every other key as
// "key: value" in byte order, joined by " — ".
std::string journalEventText(const memory::JournalEvent& e);

// A journal write body with its stray top-level keys moved into the payload
// (the payload's own value wins), keys of both objects sorted.
struct FoldedJournalBody {
  std::string body;
  std::vector<std::string> folded;  // byte order, as written
};
// Fails with the decode error for a body that is not a JSON object.
Result<FoldedJournalBody> foldJournalBody(std::string_view body);
// The folded keys worth a notice: all but "summary" (any case).
std::vector<std::string> journalFoldNotice(const std::vector<std::string>& folded);

}  // namespace zv::knowledge
