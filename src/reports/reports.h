// What the agents did, step by step, and what it cost: the agent reports'
// measures over the hook's trace rows (agents/trace.h) and the savings
// records of the daemon's own served calls (projects/dbs.h).
//
//  - The procedure view (buildProcedure): both sources merged into one
//    time-ordered list of steps (at most 5000, the newest), each with its
//    agent, tool, one-line description, token estimate (bytes / 4, rounded
//    up) and outcome; on top, the rounds that could have been cheaper (a
//    re-read of lines not edited since, a whole read of a big file, a grep for
//    a symbol followed by a read of its file) and totals per agent. Contents
//    of files and tool outputs never enter it: names, paths, ranges, sizes,
//    counts and outcomes only. procCollect gathers a day range's inputs,
//    procDays checks a requested range (at most 31 days).
//  - Reads (shellReadsOf, traceReadStats): the file reads and in-place edits
//    a shell command line makes, and the read statistics of trace rows
//    (reads, shell reads, distinct files, re-reads of unchanged lines).
//  - The work summary (SessionWork, buildSessionWork): one session, sub-agent
//    or agent label measured over a span, with its one line for the agent
//    (workLine) and the markdown helpers of the report texts.
//  - The activity view (buildActivity): per session and day counters.
//  - The procedure endpoint (apiProcedure) and its markdown report.
//
// Paths compare as the rest of the daemon compares them (case kept, "/"
// only); Windows-shaped command text (Get-Content, drive paths) is read as
// plain text, never through the file system.
//
// Thread-safety: every function is safe from any thread. Builds share nothing
// between calls; the compiled command patterns are read-only. The session
// registry lock is taken once per procSessionProvider call and once for a
// whole procApplyIdentity pass, never while another lock is held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/tracesum.h"
#include "agents/turns.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "briefs/deliveries.h"
#include "index/record.h"
#include "projects/dbs.h"
#include "projects/timeline.h"
#include "web/request.h"

namespace zv::reports {

using agents::TraceRec;
using briefs::ProcAgent;
using briefs::ProcRepeat;
using briefs::ProcRound;
using briefs::ProcStep;
using briefs::ProcSummary;
using briefs::ProcView;
using projects::Event;
using projects::SavedRecord;
using projects::SessionsDBPtr;

// ---- Procedure view ---------------------------------------------------------

// The default whole-read threshold in lines, and the most steps a view holds.
inline constexpr int64_t kProcBigDefault = 300;
inline constexpr size_t kProcMaxSteps = 5000;

// A project-relative path to the symbol store's record of the file, or none.
using ProcFileLookup = std::function<std::optional<index::FileRecord>(const std::string& path)>;

// The view of the rows and records given (see the header comment). `who`
// keeps one agent's steps (label or code, ignoring case; empty: all); `big`
// below 1 means 300; without a lookup no whole-read or grep-then-read
// analysis is made.
ProcView buildProcedure(const std::vector<TraceRec>& rows, const std::vector<SavedRecord>& saved,
                        std::string_view who, int64_t big, const ProcFileLookup& lookup);

// The trace rows and savings records of the local days from..to (valid
// YYYY-MM-DD, from not after to); two empty lists without a database.
struct ProcInputs {
  std::vector<TraceRec> trace;
  std::vector<SavedRecord> saved;
};
ProcInputs procCollect(const SessionsDBPtr& sdb, std::string_view from, std::string_view to,
                       SysTime now);

// The day range of a request: from defaults to today, to to from; reversed
// dates are swapped. Errors (code invalid_argument): "from/to must be dates
// YYYY-MM-DD", "at most 31 days per request".
struct ProcDayRange {
  std::string from, to;
};
Result<ProcDayRange> procDays(std::string_view from, std::string_view to, SysTime now);

// The label of a code: its declared name, the code itself while none is
// declared, any other text as the display name gives it; "?" for blank.
std::string procIdent(std::string_view code);
// The agent type of a session code (merges followed, at most 4 hops); "" when
// unknown.
std::string procSessionProvider(std::string_view code);
// Gives every step whose label is still its code its learned identity, else
// "main" (or "main (<code>)" when several) for a top-level host session.
void procApplyIdentity(std::vector<ProcStep>& steps,
                       const std::map<std::string, std::string>& learned);
// "mcp__zorvane__code_search" → "code_search"; "read:x" → "read".
std::string procShortTool(std::string_view tool);
// Whether a shell command calls the daemon itself (its REST or MCP address,
// or the program by name or by a path ending in "/zorvane").
bool procViaZorvaneShell(std::string_view cmd);
// The one-line description of a trace row (its texts as stored, masked).
std::string procWhat(const TraceRec& r);
// Symbols: the innermost symbol spanning a line; the line count of a named
// symbol (0 when absent or one line); whether a symbol of that name exists.
std::string procSymbolAt(const std::vector<Symbol>& syms, int64_t line);
int64_t procSymbolSpan(const std::vector<Symbol>& syms, std::string_view name);
bool procHasSymbol(const std::vector<Symbol>& syms, std::string_view name);

// ---- Reads from traces and shell commands -----------------------------------

struct ShellRead {
  std::string File;          // "/" separators, joined to the current folder when known
  int64_t From = 0, To = 0;  // both 0 for a whole file
  bool operator==(const ShellRead&) const = default;
};
struct ShellReads {
  std::vector<ShellRead> reads;
  std::vector<std::string> edited;  // files edited in place
};
// A command word naming a file with an extension (trimmed, quotes removed),
// else "".
std::string shellFileArg(std::string_view word);
ShellReads shellReadsOf(std::string_view cmd);
// The key reads of a path compare under: its root-relative path without a
// leading "./" (case kept).
std::string readKey(std::string_view root, std::string_view path);

struct WorkFile {
  std::string File;  // root-relative, as first seen
  int64_t Reads = 0, Rereads = 0, Lines = 0;
};
Json workFileToJson(const WorkFile& f);
struct ReadStats {
  int64_t Reads = 0, ShellReads = 0, Files = 0, Rereads = 0, RereadLines = 0;
  std::vector<WorkFile> Top;  // most re-read first, at most 10
};
ReadStats traceReadStats(std::string_view root, const std::vector<TraceRec>& rows);

// ---- Session work summary ---------------------------------------------------

struct WorkTokens {
  std::string Provider;             // provider
  std::vector<std::string> Models;  // models, omitted
  int64_t Turns = 0, Input = 0, CacheWrite = 0, CacheRead = 0, Output = 0, Total = 0;
  double CostUSD = 0;  // cost_usd
  bool CostKnown = false;
};
// {"provider", "models" (when any), "turns", "input", "cache_write",
// "cache_read", "output", "total", "cost_usd", "cost_known"}.
Json workTokensToJson(const WorkTokens& t);

struct SessionWork {
  std::string Kind;  // "session", "subagent" or "agent"
  std::string Session, Who, Parent, SubType, AgentType, Task;
  SysTime Start{}, End{};
  bool Ended = false;
  double DurationMin = 0;
  int64_t Steps = 0, Zorvane = 0, Direct = 0;
  std::map<std::string, int64_t> Tools;  // short tool name → the daemon's own calls
  int64_t Reads = 0, Shell = 0, Files = 0, Rereads = 0, RereadLn = 0;
  std::vector<WorkFile> Reread;
  int64_t Commands = 0, Searches = 0, Edits = 0, Edited = 0, Errors = 0, HookRows = 0;
  std::vector<WorkTokens> Tokens;  // at most one
  std::vector<std::string> Tasks;  // task key order, at most 20
  int64_t Claims = 0, Conflicts = 0;
  std::vector<std::string> Children;
};
Json sessionWorkToJson(const SessionWork& w);

struct SessionWorkInput {
  std::string Kind, Session, Who, Parent, SubType, AgentType, Task;
  std::string Root;
  SysTime Start{}, End{};
  bool Ended = false;
  std::vector<TraceRec> Trace;
  std::vector<SavedRecord> Saved;
  std::vector<Event> Events;
  std::vector<agents::AgentTurn> Turns;
  std::string Provider;
  std::vector<std::string> Children;
  SessionWork Work;  // the result
};
SessionWorkInput buildSessionWork(SessionWorkInput in);

struct WorkSelection {
  std::vector<TraceRec> trace;
  std::vector<SavedRecord> saved;
  std::vector<Event> events;
};
// The rows of one session (a sub-agent's own when `sub`) or label inside
// start − 2 s .. end + 2 s (a zero bound is open).
WorkSelection workSelect(const std::vector<TraceRec>& rows, const std::vector<SavedRecord>& saved,
                         const std::vector<Event>& events, std::string_view code,
                         std::string_view label, bool sub, SysTime start, SysTime end);
// The local days to collect for a span: a zero end is now; a zero or later
// start is the end minus 24 hours; at most 31 days back.
ProcDayRange workDays(SysTime start, SysTime end, SysTime now);
// The summary of a session or sub-agent; false when the code is unknown.
std::pair<SessionWork, bool> workForSession(const std::string& root, const SessionsDBPtr& sdb,
                                            std::string_view code, SysTime now);
// The work of an agent label over a span (kind "agent").
SessionWork workForAgent(const SessionsDBPtr& sdb, std::string_view label, SysTime start,
                         SysTime end, SysTime now);
std::string workLine(const SessionWork& w);
// "edit 5, grep 3": the n most used, equal counts by name.
std::string reportTopCalls(const std::map<std::string, int64_t>& calls, size_t n);
// A text made safe for one markdown table cell.
std::string mdCell(std::string_view s);

// ---- Activity view ----------------------------------------------------------

struct ActivityGroup {
  std::string Day, Who, Code;
  bool Sub = false;
  std::string SubType, Provider;
  SysTime First{}, Last{};
  int64_t Steps = 0, Zorvane = 0, Direct = 0, Reads = 0, ShellReads = 0, Files = 0, Rereads = 0,
          RereadLines = 0, Commands = 0, Searches = 0, Edits = 0, Other = 0, Errors = 0;
  std::vector<std::string> RereadFiles;  // at most 5
};
Json activityGroupToJson(const ActivityGroup& g);
// Per session and local day, latest last step first.
std::vector<ActivityGroup> buildActivity(const std::vector<TraceRec>& rows, std::string_view root,
                                         const ProcView& v);

// ---- Endpoint and markdown report -------------------------------------------

// Decimal, grouped by commas from 10000 up.
std::string procNum(int64_t n);
// The report of a whole view for people (and tickets).
std::string procMarkdown(std::string_view projectName, const ProcView& v);

// GET and POST /api/project/{id}/procedure: the view (paged JSON, or the
// markdown with format=md), op=activity, op=settings, POST {"hints":…}.
void apiProcedure(web::Response& w, web::Request& r, const std::string& project);
void apiActivity(web::Response& w, web::Request& r, const std::string& project);

}  // namespace zv::reports
