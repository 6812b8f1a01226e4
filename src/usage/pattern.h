// The usage pattern: tokens per local hour, tool, model and place
// (usage_hourly, keyed by the hour first), the plan-limit and rate-limit
// events the tools reported (usage_limit_log, keyed by the time in Unix
// nanoseconds), both fed by every record of a collection pass through
// UsagePatternAcc and kept 90 days; the last Codex rate-limit windows, held
// in memory from the daemon's start and written to usage_meta
// "codex_windows" by the next pass that commits after a change; the one-time
// back-fill from the Claude Code transcripts already counted ("hourly_v1");
// and GET /api/usage/pattern (days, hours, the weekday-by-hour heat grid per
// tool, the limit events and the Codex windows) and GET /api/usage/limits
// (limit hits per session, day and model from the raw rows).
//
// Hours, weekdays (Monday = 0) and day bounds are local time.
//
// Thread-safety: an accumulator belongs to one pass (the pass runs under the
// collection lock). The Codex snapshot has one lock of its own (in the run's
// services object), held only to compare and copy or to flush. The views use
// read transactions of their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "kv/kv.h"
#include "usage/readers.h"
#include "usage/records.h"
#include "web/request.h"

namespace zv::usage {

// The tokens of one tool, model and place in one local hour.
struct UsageHourRow {
  std::string Hour;         // hour, YYYY-MM-DDTHH (local)
  std::string Tool;         // tool
  std::string Model;        // model
  std::string Cwd;          // cwd (omitted when empty)
  std::string ProjectHash;  // project_hash (omitted when empty)
  UsageTokens Tokens;       // tokens
  int64_t Messages = 0;     // messages
};
// hour|tool|model|cwd|project hash (long-key form).
std::string usageHourKey(const UsageHourRow& r);
Json usageHourRowToJson(const UsageHourRow& r);
std::optional<UsageHourRow> usageHourRowFromJson(std::string_view text);

// One report of a plan or rate limit.
struct UsageLimitEvent {
  OffsetTime At;            // at
  std::string Tool;         // tool
  std::string Session;      // session (omitted when empty)
  std::string Kind;         // kind
  std::string Cwd;          // cwd (omitted when empty)
  std::string ProjectHash;  // project_hash (omitted when empty)
  int64_t ResetsAt = 0;     // resets_at, Unix seconds (omitted when 0)
  int64_t WindowMin = 0;    // window_min (omitted when 0)

  // "%020d|tool|session|kind" over the time in Unix nanoseconds.
  std::string key() const;
};
Json usageLimitEventToJson(const UsageLimitEvent& e);
std::optional<UsageLimitEvent> usageLimitEventFromJson(std::string_view text);

// The hour rows and limit events of one pass.
class UsagePatternAcc {
 public:
  void note(const UsageRecord& r);
  // Adds the hour rows onto the stored ones and puts the events.
  Status saveTx(kv::Tx& tx);
  const std::map<std::string, UsageHourRow>& hours() const { return hours_; }
  const std::map<std::string, UsageLimitEvent>& events() const { return events_; }

 private:
  std::map<std::string, UsageHourRow> hours_;
  std::map<std::string, UsageLimitEvent> events_;
};

// True when the back-fill ran (the pass then writes "hourly_v1").
bool usagePatternBackfill(UsagePatternAcc& acc, std::map<std::string, UsageSeen>& seen,
                          SysTime now);
void usagePatternPrune(SysTime now);

// One Codex rate-limit window.
struct UsageWindow {
  double UsedPercent = 0;     // used_percent
  int64_t WindowMinutes = 0;  // window_minutes
  int64_t ResetsAt = 0;       // resets_at (Unix seconds)
};
struct UsageCodexSnapshot {
  OffsetTime At;                         // at
  std::optional<UsageWindow> Primary;    // primary (omitted when absent)
  std::optional<UsageWindow> Secondary;  // secondary (omitted when absent)
};
Json usageCodexSnapshotToJson(const UsageCodexSnapshot& s);
std::optional<UsageCodexSnapshot> usageCodexSnapshotFromJson(const Json& j);
// The recorder the Codex reader hands its windows to (installed by
// usagePatternInstall): keeps the newest set.
void usageRecordCodexWindows(const CxWindow& primary, const CxWindow& secondary, SysTime ts);
// The held snapshot (for tests and the views).
UsageCodexSnapshot usageCodexSnapshot();
// Puts the snapshot under "codex_windows" when it changed; the change mark
// is cleared by usageCodexWinCommitted once the transaction committed.
Status usageCodexWinFlushTx(kv::Tx& tx);
void usageCodexWinCommitted();
// The usage wipe: deletes the stored "codex_windows" in tx and empties the
// held snapshot, so a flush cannot write it back.
Status usageCodexWinForgetTx(kv::Tx& tx);
// null, or {used_percent, window_minutes, resets_at (local RFC 3339, only
// when above 0)}.
Json usageWindowOut(const std::optional<UsageWindow>& w);

// Installs the Codex window recorder.
void usagePatternInstall();

// GET /api/usage/pattern and GET /api/usage/limits.
void apiUsagePattern(web::Response& w, web::Request& r);
void apiUsageLimits(web::Response& w, web::Request& r);

}  // namespace zv::usage
