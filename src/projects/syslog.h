// The system log of each project and the machine-wide MCP call log.
//
// System log: short categorised lines (index runs, the daemon's start, MCP
// tool calls) in bucket "syslog" of the project's logs.db in its data folder,
// kept 90 days. Writers never wait: SysLog offers the entry to a bounded queue
// (4096 entries; a full queue drops it silently) and one background flusher
// per project writes batches (256 entries or every 500 ms) in one transaction
// each. Keys "<YYYYMMDD>:<Unix ns, 19 digits>:<sequence, 6+ digits>" sort by
// day, time and write order; the sequence is one process-wide counter from 1.
// A project's log opens on first use (and prunes entries older than 90 days
// then) and stays open until closeSysLog; a later use opens it again at the
// data folder current at that time.
//
// MCP call log: "zorvane-mcp.log" in the state folder, one line per call
// "<RFC 3339 time> <tool> <ok|error> <n>ms", mode 0600, emptied once it passes
// 1 MiB. The file stays open between calls while its path names it (a
// removed or replaced file is opened afresh); each line is one write.
//
// The table of open logs belongs to the run's services object
// (projects/services.h): a test that installs its own starts with none. A
// log is written out and closed by closeSysLog / closeAllSysLogs, or by the
// stop of the task group that runs its flusher.
//
// Thread-safety: every function is safe from any thread; SysLog never blocks
// (beyond the lock of the open logs while a first open of that project runs).
// That lock guards the map of open logs; the MCP call log has its own lock so
// lines never interleave.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zv::projects {

using Json = nlohmann::ordered_json;

// One log line.
struct SysLogEntry {
  std::string Time;  // "time": local RFC 3339 with exactly three fraction digits
  std::string Cat;   // "cat"
  std::string Msg;   // "msg"
};
Json sysLogEntryToJson(const SysLogEntry& e);
// encodeJSON(sysLogEntryToJson(e)), written straight into `out` (cleared).
void encodeSysLogEntry(const SysLogEntry& e, std::string& out);

inline constexpr std::string_view kSysLogBucket = "syslog";
inline constexpr size_t kSysLogQueueCap = 4096;
inline constexpr size_t kSysLogBatch = 256;
inline constexpr int kSysLogKeepDays = 90;

// The open system log of one project (the queue and its flusher).
class SysLogDB;
// The root's log, opening it on first use; none when it cannot be opened.
std::shared_ptr<SysLogDB> sysLogFor(const std::string& root);
// Stops and closes every open log of that root or the same physical folder,
// writing what is still queued first (waits up to 5 s per log).
void closeSysLog(const std::string& root);

// Closes every open log of this run the same way, and forgets the roots
// whose open failed, so their next use tries again.
void closeAllSysLogs();

// Queues one entry without blocking.
void SysLog(const std::string& root, std::string_view cat, std::string_view msg);
// Queues entries (Cat and Msg set; Time is set here, one for all) in order
// without blocking, as SysLog of each would.
void SysLogMany(const std::string& root, std::vector<SysLogEntry> entries);
// The category of an index log message: SCAN, SKIP, INDEX, PARSE, WATCH,
// REMOVE, BOOTSTRAP by its first word (after leading "=" and blanks); a
// message starting with "=" otherwise BOOTSTRAP; else SYSTEM.
std::string sysCatFromMsg(std::string_view msg);

// The entries of one day ("YYYY-MM-DD"), oldest first; cat "" = all (else
// compared ignoring case); limit <= 0 = no limit.
std::vector<SysLogEntry> SysLogQuery(const std::string& root, std::string_view day,
                                     std::string_view cat, int limit);
// The days with entries as "YYYY-MM-DD", newest first.
std::vector<std::string> SysLogDates(const std::string& root);
// Deletes one day's entries.
Status SysLogDeleteDay(const std::string& root, std::string_view day);

// "<state folder>/zorvane-mcp.log".
std::string mcpLogPath();
// "<tool> <ok|error> <ms>ms"; a blank tool is "(unnamed)"; ms truncated.
std::string mcpLogLine(std::string_view tool, std::chrono::nanoseconds took, bool failed);
// Writes the call to the project's system log (category "MCP", when root is
// not empty) and appends it to the MCP call log.
void logMCPCall(const std::string& root, std::string_view tool, std::chrono::nanoseconds took,
                bool failed);

// The pieces above with their inputs given, and observation points (tests,
// diagnostics).
namespace syslog_detail {
// The key of an entry with the given sequence number; fails when Time does
// not parse.
Result<std::string> sysLogKey(const SysLogEntry& e, uint64_t seq);
// The part of the key before the sequence number, from the entry's Time
// ("YYYYMMDD:<unix nanoseconds, 19 digits>:"); fails as sysLogKey does.
Result<std::string> sysLogKeyPrefix(std::string_view time);
// Appends the sequence number as the key ends in (at least six digits).
void appendSysLogSeq(std::string& key, uint64_t seq);
// "YYYY-MM-DDThh:mm:ss.mmm±hh:mm" (or "Z") for now.
std::string sysLogNow();
// The prune cutoff for a local day: that day minus 90 calendar days, YYYYMMDD.
std::string pruneCutoff(std::chrono::system_clock::time_point today);
void logMCPCallTo(const std::string& path, const std::string& root, std::string_view tool,
                  std::chrono::nanoseconds took, bool failed);

struct QueueStats {
  size_t queued = 0;        // waiting in the queue now
  uint64_t dropped = 0;     // refused because the queue was full
  uint64_t written = 0;     // entries handed to batch writes
  size_t largestBatch = 0;  // most entries in one batch write
  uint64_t batches = 0;
};
// Stats of the root's open log (zeros when none is open).
QueueStats queueStats(const std::string& root);
// While held, every flusher leaves the queue alone (as a flusher busy with a
// slow write would); a close still drains it.
void holdFlushers(bool hold);
}  // namespace syslog_detail

}  // namespace zv::projects
