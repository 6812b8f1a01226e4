// Agent activity in whole minutes. A day record (plLiveDayRec) holds, for one
// project and one local day, the traced tool calls per session code and
// minute, the failed ones, and the refused-lock and failed-file timeline
// events. Over the day records: the active minutes of a session and its
// sub-agents between two times (both minutes inclusive, never more than 30
// days back), the sub-agents that count for a session, and its last active
// minute of the past 36 hours.
//
// Minute numbers are Unix seconds divided by 60, rounded down. A code's counts
// (MinuteRuns) are (minute, count) pairs in rising minute order, one a minute.
//
// The cache: one per run (the services object), keyed by the handle's serial
// and the day (a handle opened later never sees a closed one's days), at most
// 257 records (full beyond 256: emptied before the next store). A past day's
// record is kept; today's is rebuilt once it is 20 s old. Stored records are
// never changed and are handed out shared.
//
// Thread-safety: safe from any thread. The cache mutex is held for the lookup
// and the store only, never while a record is built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "planner/links.h"
#include "projects/timeline.h"

namespace zv::planner {

using MinuteRuns = std::vector<std::pair<int64_t, int64_t>>;
using MinuteCounts = std::map<std::string, MinuteRuns>;

// Puts runs in rising minute order, one entry a minute (the counts of a
// minute added); a table already in that order is left as it is.
void settleMinutes(MinuteRuns& runs);

// The first entry of runs at or after minute m.
MinuteRuns::const_iterator minuteLowerBound(const MinuteRuns& runs, int64_t m);

struct plLiveDayRec {
  SysTime at{};
  MinuteCounts mins, errs, evs;
};

struct plLiveStep {
  int64_t Min = 0;
  std::string Who;
  int64_t N = 0;
  bool operator==(const plLiveStep&) const = default;
};

int64_t minuteOf(SysTime t);
SysTime minuteStart(int64_t m);

std::shared_ptr<const plLiveDayRec> plannerLiveDayRecFor(const SessionsDBPtr& sdb,
                                                         std::string_view day, SysTime now);
// The records of the local days from the one of `from` to the one of `to`, in
// day order (none when to < from).
std::vector<std::shared_ptr<const plLiveDayRec>> plannerLiveDayRecsOf(const SessionsDBPtr& sdb,
                                                                      SysTime from, SysTime to,
                                                                      SysTime now);
std::vector<projects::Event> plLiveErrorEvents(const SessionsDBPtr& sdb, SysTime from, SysTime to);
std::vector<plLiveStep> plannerLiveSessionMinutes(const SessionsDBPtr& sdb, std::string_view code,
                                                  const std::vector<std::string>& subs,
                                                  SysTime from, SysTime to);
// links may be null: every sub-agent counts. `all` may hold the root's
// sessions as agentSessionsFor lists them (read once by a caller that asks
// for many codes); null reads them.
std::vector<std::string> plannerLiveSubCodes(const std::string& root, const SessionsDBPtr& sdb,
                                             std::string_view code,
                                             const std::map<std::string, plannerLiveLink>* links,
                                             const std::vector<AgentSession>* all = nullptr);
SysTime plannerLiveLastStep(const SessionsDBPtr& sdb, SysTime now, const AgentSession& s);

// Empties the cache (fresh start, session deletion).
void plDayRecCacheClear();
size_t plDayRecCacheSize();

// The local day of an instant as YYYY-MM-DD.
std::string plLocalDay(SysTime t);

}  // namespace zv::planner
