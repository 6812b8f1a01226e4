// The usage collection pass: reads the unread part of every AI tool log
// (Claude Code, Codex, Gemini CLI), turns its records into raw per-session
// rows, and stores the rows, the files' read positions, the keys already
// counted and the days still to rebuild in one write transaction of the usage
// store; then rebuilds the daily rows of the changed days (usage/rebuild.h),
// publishes the member's figures to the teams, checks the monthly budgets and
// prunes old data. A background task "usage-collect" runs a pass 45 s after
// the HTTP server started, then every 600 s; the refresh route runs one on
// demand.
//
// A file's state, seen keys and rows move to the store together, so a read
// position never runs ahead of the rows read from it; a failed transaction
// stores nothing and the next pass reads the same bytes again.
//
// Thread-safety: one collection lock (in the run's services object) makes
// passes strictly sequential; the usage wipe takes it too (usageCollectLock).
// The last result has its own lock, so usageLastResult never waits for a pass.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "usage/readers.h"
#include "usage/records.h"

namespace zv::usage {

// The status of one tool for the dashboard.
struct UsageToolStatus {
  std::string Tool;               // tool
  std::string Label;              // label
  std::string Kind;               // kind: "tokens" or "plan_only"
  bool Found = false;             // found
  std::vector<std::string> Dirs;  // dirs (omitted when empty)
  int64_t Files = 0;              // files
  std::string Limits;             // limits: "detected", "not_detected", "n/a"
};
Json usageToolStatusToJson(const UsageToolStatus& s);
Json usageToolsStatusToJson(const std::vector<UsageToolStatus>& list);

// The outcome of one pass.
struct UsageRunResult {
  SysTime At{};                        // at (the time the pass was asked for)
  int64_t Millis = 0;                  // ms
  int64_t Files = 0;                   // files_read
  int64_t Records = 0;                 // records
  int64_t Days = 0;                    // days_rebuilt
  int64_t Shared = 0;                  // shared (omitted when 0)
  std::string Error;                   // error (omitted when empty)
  bool Disabled = false;               // disabled (omitted when false)
  std::vector<UsageToolStatus> Tools;  // tools
};
// An empty result (no pass ended yet) encodes as null.
Json usageRunResultToJson(const UsageRunResult& r);

// Starts the background collector once per run; later calls do nothing.
void startUsageCollector();
// Runs one pass now (waits while another pass runs).
UsageRunResult usageCollectNow(SysTime now);
// A copy of the last pass's result (empty At until a pass ended).
UsageRunResult usageLastResult();
// The collection lock (held for a whole pass; the wipe holds it too).
std::mutex& usageCollectLock();

// The three readers in collector order, then "cursor" and "copilot"; the
// files listed per tool from the table (0 without one).
std::vector<UsageToolStatus> usageToolsStatus(const std::map<std::string, int64_t>* files);

// White space trimmed, then the path cleaned lexically; empty stays empty.
std::string usageCleanCwd(std::string_view text);
// SHA-256 (64 lower-case hex digits) of the file's first n bytes and how many
// were read; an empty hash and 0 for n <= 0.
std::pair<std::string, int64_t> usageHeadHash(int fd, int64_t n);

// The raw row of a record for the member.
UsageSessionRow usageRecordRow(const UsageRecord& rec, std::string_view member);

// What one pass holds in memory until its write transaction.
struct UsagePassTables {
  std::map<std::string, UsageSessionRow> rows;       // by raw row key
  std::map<std::string, UsageFileState> files;       // by path
  std::map<std::string, UsageSeen> seen;             // by path
  std::map<std::string, int64_t> perTool;            // files listed
  std::function<void(const UsageRecord&)> observer;  // every record (may be empty)
};

// Reads the unread part of one log file (size and modification time as taken
// before the open); the records that became rows and the error.
struct UsageFileInfo {
  int64_t size = 0;
  int64_t modUnix = 0;
};
std::pair<int64_t, Status> usageReadFile(const UsageCollector& c, const std::string& path,
                                         const UsageFileInfo& info, UsageFileState& state,
                                         UsagePassTables& pass, const std::string* storedSeen,
                                         std::string_view member);

// For tests: the readers a pass uses (empty: usageCollectors()).
void setUsageCollectorsForTest(std::vector<const UsageCollector*> list);

}  // namespace zv::usage
