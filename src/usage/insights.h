// Session insights: a small fact per agent session (start and end, its first
// turns, when it first called the daemon's own memory_get, its calls of the
// daemon's own tools, and its tokens of the first 10 minutes by model), fed by
// every record a collection pass reads and kept in the usage store's
// usage_sess_facts for 90 days after the session's last record; the one-time
// back-fill that replays the Claude Code transcripts already counted (shared
// with the usage pattern); and GET /api/usage/insights, which lists the
// period's sessions with today/7/30-day totals and compares the early spend of
// resumed Claude Code sessions that started from memory with those that did
// not.
//
// Thread-safety: a fact and an accumulator belong to one pass (the pass runs
// under the collection lock); the free functions are safe from any thread
// (they use the store's own transactions).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "kv/kv.h"
#include "projects/dbfile.h"
#include "usage/prices.h"
#include "usage/readers.h"
#include "web/request.h"

namespace zv::usage {

inline constexpr int kInsightsWindowMinutes = 10;
inline constexpr int kInsightsStartTurns = 5;
inline constexpr int kInsightsResumeDays = 7;
inline constexpr int kInsightsMinSessions = 5;
inline constexpr size_t kInsightsMemCalls = 40;
inline constexpr size_t kInsightsMaxSessions = 500;

// (minute, model) of a minute key "<unix minute>|<model>"; 0 and "" without
// "|", minute 0 when the part before it is not a decimal number.
std::pair<int64_t, std::string> usageSplitMinuteKey(std::string_view key);

// The price rows of models looked up once each (over a table that outlives
// the memo).
class UsagePriceMemo {
 public:
  explicit UsagePriceMemo(const std::vector<UsagePrice>& table) : table_(table) {}
  const std::optional<UsagePrice>& operator()(const std::string& model);

 private:
  const std::vector<UsagePrice>& table_;
  std::map<std::string, std::optional<UsagePrice>, std::less<>> cache_;
};

// The facts of one session of one tool.
struct UsageSessFact {
  std::string Tool;                          // tool
  std::string Session;                       // session
  std::string Cwd;                           // cwd (omitted when empty)
  bool CwdSide = false;                      // cwd_side (omitted when false)
  SysTime First{};                           // first
  SysTime Last{};                            // last
  int64_t Turns = 0;                         // turns
  std::vector<SysTime> FirstTurns;           // first_turns (omitted when empty)
  SysTime MemFirst{};                        // mem_first
  std::vector<SysTime> MemCalls;             // mem_calls (omitted when empty)
  std::map<std::string, int64_t> Calls;      // calls (omitted when empty)
  std::map<std::string, UsageTokens> Early;  // early (omitted when empty)

  // Applies one record.
  void note(const UsageRecord& r);
  // memory_get in the main chain no later than the fifth turn.
  bool startedFromMemory() const;
  struct EarlyTotals {
    UsageTokens tokens;
    bool known = true;
    double usd = 0;
  };
  EarlyTotals earlyTotals(const std::vector<UsagePrice>& prices) const;
  EarlyTotals earlyTotals(UsagePriceMemo& price) const;
};
Json usageSessFactToJson(const UsageSessFact& f);
// Decodes onto f every field that decodes; false when any did not (or the
// value is not an object).
bool usageSessFactDecode(const Json& j, UsageSessFact& f);
// The same from the stored text (the usual form read on a fast road).
bool usageSessFactDecodeText(std::string_view text, UsageSessFact& f);

// The per-session facts gathered over one pass.
class UsageSessFacts {
 public:
  // Over the usage store (opened on first use).
  UsageSessFacts() = default;
  // Over db; a null db loads nothing.
  explicit UsageSessFacts(projects::DbRef db) : db_(std::move(db)), own_(true) {}
  // The fact of the key, loaded from the store on its first use.
  UsageSessFact& get(const std::string& tool, const std::string& session);
  // Every record the pass reads, daemon-tool-only records included.
  void note(const UsageRecord& r);
  // Stores the changed facts inside the pass's write transaction.
  Status saveTx(kv::Tx& tx);
  const std::map<std::string, UsageSessFact>& facts() const { return facts_; }

 private:
  projects::DbRef db_;
  bool own_ = false;  // db_ given (else the usage store)
  std::map<std::string, UsageSessFact> facts_;
  std::set<std::string> changed_;
};

// Replays the already counted part of every Claude Code transcript into sink
// with a fresh seen set (the stored read position is not changed); keys the
// replay saw that the stored seen set lacks are merged into the pass's table.
void usageReplayClaude(const projects::DbRef& db, std::map<std::string, UsageSeen>& seen,
                       const UsageEmit& sink);

// The one-time back-fill over the files already read; true when it ran (the
// pass then writes "sess_facts_v1").
bool usageSessBackfill(UsageSessFacts& acc, std::map<std::string, UsageSeen>& seen, SysTime now);
// Deletes facts whose last record is more than 90 days before now.
void usageInsightsPrune(SysTime now);

// Every stored fact that decodes, in key order.
std::vector<UsageSessFact> usageLoadFacts(const projects::DbRef& db);
// Cache read share of the input side, one decimal place.
double usageCacheReusePct(const UsageTokens& t);

// The facts that resume work: another session of the same place began within
// 7 days before (keys "tool|session" of the facts).
using UsagePlaceFn = std::function<std::string(const UsageSessFact&)>;
std::set<std::string> usageResumeSet(const std::vector<UsageSessFact>& facts,
                                     const UsagePlaceFn& place);

struct UsageCompareGroup {
  int64_t Sessions = 0;
  int64_t AvgTokens = 0;
  double AvgUSD = 0;
  double AvgCache = 0;
  bool Unpriced = false;
  UsageTokens sum;
  double sumUSD = 0;
};
struct UsageCompareView {
  std::string Tool = "claude_code";
  std::string From, To;
  int64_t WindowMinutes = kInsightsWindowMinutes;
  int64_t StartTurns = kInsightsStartTurns;
  int64_t ResumeDays = kInsightsResumeDays;
  int64_t MinSessions = kInsightsMinSessions;
  bool Enough = false;
  UsageCompareGroup Memory, NoMemory;
};
Json usageCompareViewToJson(const UsageCompareView& v);
UsageCompareView usageBuildCompare(const std::vector<UsageSessFact>& facts,
                                   const std::set<std::string>& resume,
                                   const std::function<bool(const UsageSessFact&)>& filter,
                                   const std::vector<UsagePrice>& prices, const std::string& from,
                                   const std::string& to);

// GET /api/usage/insights.
void apiUsageInsights(web::Response& w, web::Request& r);

}  // namespace zv::usage
