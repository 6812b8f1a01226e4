// Trace hints: the one short text a tool call's `pre` or a user turn's
// `prompt` may answer, pointing the agent to a cheaper way: a range it already
// read of a file that has not changed, code its brief already delivered, a big
// indexed file read whole, or a grep for a name the symbol index knows. At
// most two hints a turn per session, each distinct text at most once per
// session, none when the project's hints are off (traceHintsOff).
//
// The hints rest on a small per-session memory kept in process (keyed by the
// caller's session code, a sub-agent's own code for its calls): the last 16
// reads of each file, the last edit of each file, the last 32 delivered code
// ranges of each file, the turn's hint count and whole reads, the texts given.
// A restart forgets it; when a new state is added to more than 512, states
// untouched for 6 hours are dropped.
//
// The sessions' states belong to the run's services object
// (projects/services.h): a test that installs its own starts with none.
//
// Thread-safety: one mutex guards the table and every state; it is released
// before any file-system access, index look-up or switch read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "briefs/deliveries.h"
#include "index/record.h"
#include "projects/dbs.h"

namespace zv::agents {

using SessionsDBPtr = std::shared_ptr<projects::SessionsDB>;

// One certified item a brief delivered (the brief deliveries' record).
using BriefDeliveredSym = briefs::BriefDeliveredSym;

// The hint of a call's start, "" for none.
std::string agentTraceHint(const SessionsDBPtr& sdb, const std::string& root,
                           const std::string& code, const std::string& tool, const Json& toolInput,
                           SysTime now);
// The start of a user turn: resets the turn's counters; the hint, "" for none.
std::string agentTraceTurn(const SessionsDBPtr& sdb, const std::string& code, SysTime now);

// What the post of a call records.
void traceNoteRead(const std::string& code, const std::string& file, int64_t from, int64_t to,
                   int64_t lines, SysTime at);
void traceNoteEdit(const std::string& code, const std::string& file, SysTime at);
void traceNoteWhole(const std::string& code, int64_t tokens, SysTime at);
// A brief's confirmed delivery, filed under a session code or a name.
void traceNoteDelivered(const std::string& key, const std::vector<BriefDeliveredSym>& items,
                        SysTime at);

// "lines 10-60", "lines 40-end", "whole", "whole, 120 lines".
std::string traceRangeText(int64_t from, int64_t to, int64_t lines);
// True when the file cannot be reached inside the root, its status cannot be
// read, or it was modified after t.
bool traceFileChangedSince(const std::string& root, const std::string& file, SysTime t);
// The index record of a root-relative file; none for an absolute name or on
// any failure.
std::optional<index::FileRecord> traceIndexedFile(const std::string& root, const std::string& file);
// Lines of a regular file of 1 byte to 4 MiB inside the root (size as known
// beforehand; the file's own status decides); 0 otherwise.
int64_t traceFileLines(const std::string& root, const std::string& file, int64_t size);
// Symbols counted with their nested methods.
int64_t traceSymCount(const std::vector<Symbol>& syms);
std::string traceWholeReadHint(const std::string& root, const std::string& file);
std::string traceGrepSymbolHint(const std::string& root, std::string_view pattern);

}  // namespace zv::agents
