// The memory and notes tools: memory_get and memory_set, through which an
// agent reads and writes the project memory, and notes_get and notes_set,
// through which it keeps the project's notes (the fifteen operations of
// noteOps, form answers by field, node edits, checklist ticks, submission and
// the wait for it, and the history).
//
// A thin layer: the raw arguments go to the memory and note stores, and their
// texts come back unchanged. Arguments are read leniently (tools.h): a member
// of the wrong type is absent, and a list is absent unless every item has the
// item type. Refusals of a call's input are JSON-RPC errors -32602; a call
// without a project database handle is -32603 ("note store unavailable",
// "note history store unavailable"). A write that fails inside the store (a
// full map, I/O) answers the text "error: <text> — nothing was changed".
//
// Decisions, facts and traps (level-1 entries) are corrected and retracted,
// never deleted: an update records the correction and confirms the entry, a
// delete retracts it through the memory's retraction.
//
// Savings records (briefServed): memory_get records "memory_get:events" or
// "memory_get:resume" with the answer's byte length (nothing with brief true);
// a successful memory_set records "memory_set" with the answer's first line;
// every notes call that passes the operation checks records "note:<op>".
//
// wait polls the note every interval (500 ms) until it is submitted, deleted
// or the deadline (50 s) has passed, sleeping through the call's wait hook
// (ToolCall::wait) and holding no lock or transaction between polls; when the
// hook reports the caller gone the call ends at once without an answer.
//
// Thread-safety: no process-wide lock. Each call builds its own store views;
// writers are ordered by the store's single write transaction. The wait
// timing setter is for tests and safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/tooldef.h"
#include "mcp/services.h"
#include "mcp/types.h"
#include "memory/notewait.h"

namespace zv::mcp {

// The notes operations in their fixed order (also the order refusals list).
const std::vector<std::string>& noteOps();

// The four tools as the MCP install registers them (mcp/tooltable.h): each
// one's definition, in list order (memory_set, memory_get, notes_set,
// notes_get), with its handler.
struct MemoryTool {
  ToolDef def;
  ToolHandler handler;
};
std::vector<MemoryTool> memoryTools();

McpResp memoryGetTool(const ToolCall& call);
McpResp memorySetTool(const ToolCall& call);
McpResp notesTool(const ToolCall& call);  // notes_get or notes_set, by call.tool

// The most bytes of a notes_set call's arguments as compact JSON (over MCP and
// the tool REST route alike); a larger call is refused before anything is
// written.
inline constexpr size_t kNoteCallCap = size_t{256} << 10;

// The wait's deadline and poll interval (memory/notewait.h).
using memory::NotesWaitTiming;
using memory::notesWaitTiming;

}  // namespace zv::mcp
