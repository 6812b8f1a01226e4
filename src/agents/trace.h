// The tool-call trace: one row (TraceRec, tracesum.h) per tool call of an
// agent, in bucket "trace" of the project's sessions database. `pre` notes the
// start of a call in the pending table (agentTracePre, which also answers the
// call's hint, tracehints.h); `post` and `post-fail` take it out, summarise the
// tool input, measure the response, feed the hints' memory of reads and edits
// and buffer the row (agentTracePost). A row holds ids, times, root-relative
// paths, line numbers, counts and short masked descriptions, never content.
//
// Keys: the start day (local, YYYYMMDD), ':', the start in Unix nanoseconds as
// 19 digits, ':', 3 digits: the row's position in its write batch modulo 1000,
// or the next free 3-digit suffix when that key is already taken (rows never
// overwrite one another). Rows are kept 30 days: the first flush of each local
// day per database prunes older ones.
//
// Buffering: per database, rows in arrival order; the 64th buffered row of a
// database writes the buffer at once on the caller's thread, otherwise one
// one-shot timer writes every buffer 1.5 s after the first row since the last
// timed flush. Readers flush before they read (traceList, traceFlush).
//
// Every step takes the current time from its caller; the timer comes from a
// replaceable factory, so tests never sleep.
//
// The pending table, the buffers and the timer belong to the run's services
// object (projects/services.h): a test that installs its own starts with
// none, and the end of a run stops its timer.
//
// Thread-safety: safe from any thread. The pending table has one mutex; the
// buffers, the timer mark and the per-database flush days share another;
// neither is held during a database transaction or while the hints' state is
// touched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sessions.h"
#include "agents/tracesum.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "projects/dbs.h"

namespace zv::agents {

inline constexpr std::string_view kTraceBucket = "trace";
inline constexpr std::string_view kTraceCfgBucket = "trace_cfg";

// The call's start (pre). hookInput is the whole decoded hook input (its
// tool_use_id is read), toolInput its tool_input; zvTs the host's time text
// ("" when none). Returns the hint for the call, "" for none.
std::string agentTracePre(const SessionsDBPtr& sdb, const std::string& root,
                          const std::string& hostSession, const std::string& callerCode,
                          const std::string& tool, const Json& toolInput, const Json& hookInput,
                          std::string_view zvTs, SysTime now);

// The call's end (post, or post-fail when failed): builds, buffers and
// returns the row. `sub` is read only when fromSub. respBytes is the
// zv_resp_bytes value (0 when absent).
TraceRec agentTracePost(const SessionsDBPtr& sdb, const std::string& root,
                        const std::string& provider, const std::string& hostSession, bool fromSub,
                        int64_t respBytes, const AgentSession& main, const AgentSession& sub,
                        const std::string& tool, const Json& toolInput, const Json& hookInput,
                        std::string_view zvTs, bool failed, SysTime now);

// The fields of the hook input the trace reads besides the handler's own.
// The two values point into the hook input (never copied: a response may be
// megabytes) and live as long as it does.
struct TraceHookExtra {
  std::string toolUseID;
  const Json* response = nullptr;  // tool_response, else tool_result; none when both are empty
  const Json* error = nullptr;     // error; none when absent
  bool isInterrupt = false;
};
TraceHookExtra traceHookExtra(const Json& hookInput);

// A host time text (Unix seconds, '.' or ',' before the fraction) → the time;
// the zero time when unusable (below 1,000,000,000 or not a number).
SysTime traceHostTime(std::string_view text);

// The pending-call table.
std::string tracePendKey(std::string_view hostSession, std::string_view useID,
                         std::string_view tool, std::string_view rawToolInput);
void tracePendPut(const std::string& key, SysTime start, SysTime now);
// The start of the call and whether it was pending; removes it.
std::pair<SysTime, bool> tracePendTake(const std::string& key);

// Buffering and writing. Every flush takes the current time (the day of the
// prune); a missing or closed database drops the rows.
void traceAppend(const SessionsDBPtr& sdb, const TraceRec& row, SysTime now);
void traceFlush(const SessionsDBPtr& sdb, SysTime now);
void traceFlush(const SessionsDBPtr& sdb);  // at nowTime()
void traceFlushAll(SysTime now);

// Rows of the local days from..to ("YYYY-MM-DD", dashes optional), both
// inclusive, earliest first; the buffer is flushed first.
std::vector<TraceRec> traceList(const SessionsDBPtr& sdb, std::string_view fromDay,
                                std::string_view toDay, SysTime now);

// The fields of a row that activity counts read; the texts point into the
// row being read and live for the call of fn only.
struct TraceMark {
  SysTime TS{};
  std::string_view Session, Sub, Outcome;
  std::string_view Provider;  // the host name as the row holds it
};
// The same rows as traceList (the buffer flushed first, rows that do not
// decode left out) in key order, not sorted by time, with only these fields
// decoded.
void traceMarks(const SessionsDBPtr& sdb, std::string_view fromDay, std::string_view toDay,
                SysTime now, const std::function<void(const TraceMark&)>& fn);

// The hints switch of the project (bucket "trace_cfg", key "hints").
bool traceHintsOff(const SessionsDBPtr& sdb);
Status traceSetHints(const SessionsDBPtr& sdb, bool on);

// The buffer flush runs on the real timer (a background task "trace-flush")
// unless a test or a benchmark gave its own (agents/testing/trace.h).
// Makes a project's fresh start write its buffered rows first.
void installTraceFreshStart();

}  // namespace zv::agents
