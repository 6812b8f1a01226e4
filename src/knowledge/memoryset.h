// memory_set: the agents' one write to the project memory. One call carries a
// summary and a payload object; a create stores a memory record and routes the
// payload's well-known keys to the stores where each kind of knowledge lives
// (the journal checkpoint, decision, todo and fact notes, code maps, task
// links, the end-of-work report), and answers one line per piece:
//   memory saved: m_… — <summary>
//     + checkpoint ev_… on <topic> (n files named)
//     + decision n_…: <title>
//     ! <a piece that was not written>
// It also updates and closes records, hands retractions on, writes documents
// through a "doc" payload (docs.h), and confirms notes and code maps named by
// an update.
//
// Refusals are errors (nothing of that step written); the MCP tool answers
// them as JSON-RPC errors. A problem of one piece never stops a create.
//
// Caps: the payload is at most 16384 bytes as stored: the compact encoding
// with keys sorted and "<", ">", "&", U+2028, U+2029 written as six-byte
// escapes, "report" included.
//
// Concurrency: an update or close of a found record reads, merges, checks the
// cap, stamps and writes the record inside one write transaction of the
// knowledge database, so two updates of one record never lose each other's
// keys; the timeline and team events follow the commit. A create writes each
// piece (notes, checkpoint, code maps) in its own transaction, then the
// record, its "created" timeline event and the event's id entry in one: a
// failed write leaves neither the record nor its event, and the call answers
// the error. The team copies follow that commit.
//
// Thread-safety: free functions over a shared SessionsDB; safe from any
// thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "index/store.h"
#include "projects/dbs.h"

namespace zv::knowledge {

inline constexpr size_t kMemoryPayloadCap = 16384;

// The payload object: key → raw JSON text.
using PayloadObject = std::map<std::string, std::string>;

// The arguments of memory_set (keys matched ignoring case).
struct MemorySetArgs {
  std::string Op, ID, Agent, Payload, Summary, Topic, Status, Next;
  std::vector<std::string> Open, Done, Files, Tasks;
  std::string Traps, Decisions, Facts, Todos, Codemaps, Report;
  std::string Task;
  std::string Session;  // "_session"
};
// The reader's first type error is the error. A top-level key that is none
// of these arguments (nor "root") joins the payload object when the payload
// lacks it, so a top-level "doc", "supersedes" or any free key is kept and
// routed as inside the payload.
Result<MemorySetArgs> decodeMemorySetArgs(std::string_view raw);
// The same over arguments whose decoded value the caller already holds
// (parseJSON's value of exactly raw; null: decode raw), so the text is only
// scanned for its raw members.
Result<MemorySetArgs> decodeMemorySetArgs(std::string_view raw, std::shared_ptr<const Json> parsed);

// The answer text of the call, or its refusal.
Result<std::string> memorySet(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, std::string_view rawArgs);
// The same over arguments decoded once by decodeMemorySetArgs.
Result<std::string> memorySet(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, const MemorySetArgs& args);

struct BuiltPayload {
  PayloadObject object;
  std::string summary;  // the cut summary ("" on an update without one)
  std::string encoded;  // encodePayloadObject(object) as built, the cap's measure
};
// The payload object of a create or an update: the payload argument (an
// object, or none), the top-level keys it lacks, the summary cut to 200
// bytes, and the cap.
Result<BuiltPayload> memoryPayloadFrom(bool create, const MemorySetArgs& a);
// The stored text of a payload object: compact, keys sorted, escapes of the
// JSON writer.
std::string encodePayloadObject(const PayloadObject& obj);

// Takes "report" out of the object: its raw JSON, or none when absent, empty
// or null.
std::optional<std::string> reportExtract(PayloadObject& obj);
// "task" (when not empty) followed by the texts of "tasks".
std::vector<std::string> payloadTaskKeys(const PayloadObject& obj);

// A task of the project, as the memory links it.
struct TaskRef {
  std::string Key;
  std::string Title;
};
// The existing keys, then those of the tasks found, then the keys not found,
// each only once ignoring case.
std::vector<std::string> mergeTaskKeys(const std::vector<std::string>& existing,
                                       const std::vector<TaskRef>& found,
                                       const std::vector<std::string>& notFound);

// The tasks the keys name and, apart, the keys naming none (each key once,
// ignoring case): the installed resolver (BriefSeams::resolveTaskKeys in
// briefseams.h); without one every key names none.
struct TaskKeySplit {
  std::vector<TaskRef> found;
  std::vector<std::string> notFound;
};
TaskKeySplit resolveTaskKeys(const projects::SessionsDBPtr& sdb,
                             const std::vector<std::string>& keys);

// What storing an end-of-work report gave: confirmation and problem lines.
struct ReportLines {
  std::vector<std::string> confirmations;
  std::vector<std::string> problems;
};
// Records an agent's end-of-work report through the installed recorder (the
// agent reports area installs it at start). Least form, with none installed:
// nothing is stored and one problem line says so.
ReportLines reportRecord(const projects::SessionsDBPtr& sdb, const std::string& root,
                         std::string_view agent, std::string_view session, std::string_view topic,
                         std::string_view recordID, std::string_view report);
using ReportRecorder = std::function<ReportLines(
    const projects::SessionsDBPtr& sdb, const std::string& root, std::string_view agent,
    std::string_view session, std::string_view topic, std::string_view recordID,
    std::string_view report)>;
// A seam of the run's services object; an empty function restores the least form.
void setReportRecorder(ReportRecorder fn);

}  // namespace zv::knowledge
