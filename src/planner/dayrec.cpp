/*
 * Condenses a local day's trace and error events into per-session counts by minute, and answers
 * activity questions from those records. Building a day reads the trace and the event log once,
 * puts every table in minute order and publishes the result as an immutable shared record in a
 * cache common to all callers. Range queries fetch whole days through that cache and cut them to
 * the wanted minutes by binary search, which is why the tables must be settled before they are
 * published.
 */
#include "planner/dayrec.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "agents/trace.h"
#include "base/civildate.h"
#include "kv/kv.h"
#include "projects/dbserial.h"
#include "projects/services.h"

namespace zv::planner {

namespace {

using namespace std::chrono_literals;

// The size is compared before an insert, so the map can hold 257 records; the next store then
// empties it and starts again with one.
constexpr size_t kDayCacheBound = 256;

struct DayCache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const plLiveDayRec>> recs;  // guarded by mu
};

DayCache& dayCache() {
  return projects::services().state<DayCache>();
}

// Pads nanoseconds to 19 digits, the width of the largest int64, so that comparing keys as text
// orders them by time. Unpadded, "9" would sort after "10". Times before the epoch become zero.
std::string nsKey(SysTime t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::string s = std::to_string(ns < 0 ? 0 : ns);
  if (s.size() < 19) s.insert(0, 19 - s.size(), '0');
  return s;
}

// Goes through the day number, so month and year ends need no special care.
CivilDate addDays(const CivilDate& d, int64_t n) {
  return civilFromDays(daysFromCivil(d) + n);
}

// Counts one call in minute m: appended, or added to the last entry when it
// is that minute. A minute out of order is appended too; settleMinutes puts
// such a table in order afterwards.
void bumpMinute(MinuteRuns& runs, int64_t m) {
  if (!runs.empty() && runs.back().first == m)
    ++runs.back().second;
  else
    runs.emplace_back(m, 1);
}

}  // namespace

// Leaves minutes strictly ascending, each present once, as minuteLowerBound requires. For example
// (5,1) (3,2) (5,1) sorts to (3,2) (5,1) (5,1) and merges to (3,2) (5,2).
void settleMinutes(MinuteRuns& runs) {
  auto before = [](const std::pair<int64_t, int64_t>& a, const std::pair<int64_t, int64_t>& b) {
    return a.first < b.first;
  };
  // Using >= makes a repeated minute count as disorder too; a table already in order returns here
  // without sorting.
  if (std::adjacent_find(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
        return a.first >= b.first;
      }) == runs.end())
    return;
  std::stable_sort(runs.begin(), runs.end(), before);
  size_t kept = 0;
  // Merging in place works because kept never passes i, so no entry is overwritten before it is
  // read.
  for (size_t i = 0; i < runs.size(); ++i) {
    if (kept > 0 && runs[kept - 1].first == runs[i].first)
      runs[kept - 1].second += runs[i].second;
    else
      runs[kept++] = runs[i];
  }
  runs.resize(kept);
}

MinuteRuns::const_iterator minuteLowerBound(const MinuteRuns& runs, int64_t m) {
  return std::lower_bound(
      runs.begin(), runs.end(), m,
      [](const std::pair<int64_t, int64_t>& e, int64_t v) { return e.first < v; });
}

// Rounds down on both sides of the epoch, where plain division would round towards zero: second 59
// is minute 0, second -1 is minute -1, -60 is still -1 and -61 is -2.
int64_t minuteOf(SysTime t) {
  const int64_t s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return s >= 0 ? s / 60 : -((-s + 59) / 60);
}

SysTime minuteStart(int64_t m) {
  return fromUnixSeconds(m * 60);
}

std::string plLocalDay(SysTime t) {
  return formatCivilDate(localCivil(t).date);
}

// Collects refused locks and failed file actions from the half-open span [from, to), so adjoining
// days never count an event twice. Rows that do not decode or name no session are skipped; without
// a database or bucket the list is empty.
std::vector<projects::Event> plLiveErrorEvents(const SessionsDBPtr& sdb, SysTime from, SysTime to) {
  std::vector<projects::Event> out;
  if (!sdb) return out;
  projects::DbRef db = sdb->knowledge();
  if (!db) return out;
  const std::string lo = nsKey(from), hi = nsKey(to);
  (void)db->view([&](kv::Tx& tx) {
    kv::Bucket* b = tx.bucket(projects::kEventsBucket);
    if (!b) return Status::ok();
    std::unique_ptr<kv::Cursor> c = b->cursor();
    // Relies on the bucket's keys starting with the same padded time, so that seeking to lo and
    // stopping at hi covers exactly the span.
    for (bool ok = c->seek(lo); ok && c->key() < hi; ok = c->next()) {
      Result<projects::Event> ev = projects::decodeEvent(c->value());
      if (!ev || ev->Session.empty()) continue;
      if ((ev->Kind == "lock" && ev->Action == "refused") ||
          (ev->Kind == "file" && ev->Action == "failed"))
        out.push_back(std::move(*ev));
    }
    return Status::ok();
  });
  return out;
}

namespace {

// The record of a day; `key` is the cache key, `today` whether the day is
// now's local day.
std::shared_ptr<const plLiveDayRec> dayRecFor(const SessionsDBPtr& sdb, std::string_view day,
                                              SysTime now, const std::string& key, bool today) {
  DayCache& cache = dayCache();
  {
    std::lock_guard lk(cache.mu);
    auto it = cache.recs.find(key);
    // Today is still growing, so its record serves for under 20 seconds: one aged 19 seconds is
    // reused, one aged 20 is rebuilt.
    if (it != cache.recs.end() && (!today || now - it->second->at < 20s)) return it->second;
  }
  // Built without the lock, so a slow read does not hold up other days. Two threads may build the
  // same day at once; the later store replaces the earlier, and both callers keep a complete
  // record of their own.
  auto rec = std::make_shared<plLiveDayRec>();
  {
    // Rows come in start order, so most follow one of the same code and
    // minute: the counters of the last codes are kept at hand.
    struct Run {
      std::string code;
      // Points into rec->mins while other codes are being added, so MinuteCounts must be a map
      // whose elements stay put on insertion.
      MinuteRuns* mins = nullptr;
    };
    std::vector<Run> recent;
    agents::traceMarks(sdb, day, day, now, [&](const agents::TraceMark& r) {
      // Work by a sub-agent is counted under its own code, not the session's;
      // plannerLiveSessionMinutes joins them again.
      const std::string_view code = r.Sub.empty() ? r.Session : r.Sub;
      if (code.empty()) return;
      const int64_t m = minuteOf(r.TS);
      Run* run = nullptr;
      for (Run& k : recent)
        if (k.code == code) run = &k;
      if (run == nullptr) {
        std::string c(code);
        MinuteRuns& mins = rec->mins[c];
        recent.push_back(Run{std::move(c), &mins});
        // Dropping the oldest entry loses no counts: if its code returns, the lookup in rec->mins
        // finds the same table. The run pointer is taken afterwards, because both push_back and
        // erase move the entries.
        if (recent.size() > 16) recent.erase(recent.begin());
        run = &recent.back();
      }
      bumpMinute(*run->mins, m);
      // An error is counted here in addition to its place in mins, so errs is a subset and not a
      // separate share.
      if (r.Outcome == "error") bumpMinute(rec->errs[std::string(code)], m);
    });
  }
  // The span ends at the next local midnight, not 24 hours later, so days with a clock change are
  // covered exactly.
  if (std::optional<CivilDate> d = parseCivilDate(day); d && sdb)
    for (const projects::Event& ev :
         plLiveErrorEvents(sdb, localMidnight(*d), localMidnight(addDays(*d, 1))))
      bumpMinute(rec->evs[ev.Session], minuteOf(ev.TS));
  for (MinuteCounts* t : {&rec->mins, &rec->errs, &rec->evs})
    for (auto& [code, runs] : *t)
      settleMinutes(runs);
  rec->at = now;
  std::shared_ptr<const plLiveDayRec> out = rec;
  std::lock_guard lk(cache.mu);
  // Clearing the map leaves records already handed out intact, as callers hold them by shared
  // pointer.
  if (cache.recs.size() > kDayCacheBound) cache.recs.clear();
  cache.recs[key] = out;
  return out;
}

// The serial keeps equal days of different databases apart.
std::string cacheKeyOf(const SessionsDBPtr& sdb, std::string_view day) {
  return std::to_string(projects::sessionsDBSerial(sdb.get())) + "|" + std::string(day);
}

}  // namespace

std::shared_ptr<const plLiveDayRec> plannerLiveDayRecFor(const SessionsDBPtr& sdb,
                                                         std::string_view day, SysTime now) {
  return dayRecFor(sdb, day, now, cacheKeyOf(sdb, day), day == plLocalDay(now));
}

// Gives one record for each local day touched, both ends included, in date order: 23:50 to 00:10
// yields two. Records cover whole days, so callers must trim them.
std::vector<std::shared_ptr<const plLiveDayRec>> plannerLiveDayRecsOf(const SessionsDBPtr& sdb,
                                                                      SysTime from, SysTime to,
                                                                      SysTime now) {
  std::vector<std::shared_ptr<const plLiveDayRec>> out;
  if (to < from) return out;
  const std::string today = plLocalDay(now);
  const int64_t last = daysFromCivil(localCivil(to).date);
  // The serial part is made once and only the day is replaced per round; the key must stay
  // identical to cacheKeyOf's, or the two entry points would stop sharing records.
  std::string prefix = cacheKeyOf(sdb, "");
  const size_t head = prefix.size();
  for (int64_t n = daysFromCivil(localCivil(from).date); n <= last; ++n) {
    const std::string day = formatCivilDate(civilFromDays(n));
    prefix.resize(head);
    prefix += day;
    out.push_back(dayRecFor(sdb, day, now, prefix, day == today));
  }
  return out;
}

void plDayRecCacheClear() {
  DayCache& cache = dayCache();
  std::lock_guard lk(cache.mu);
  cache.recs.clear();
}

size_t plDayRecCacheSize() {
  DayCache& cache = dayCache();
  std::lock_guard lk(cache.mu);
  return cache.recs.size();
}

// Returns one step per active minute in ascending order, adding up the session and its sub-agents.
// If the session has 2 calls in a minute and a sub-agent 3, the step has N 5 and the session's
// code in Who.
std::vector<plLiveStep> plannerLiveSessionMinutes(const SessionsDBPtr& sdb, std::string_view code,
                                                  const std::vector<std::string>& subs,
                                                  SysTime from, SysTime to) {
  if (!sdb || to <= from) return {};
  const SysTime clock = plannerNow();
  {
    CivilDateTime back = localCivil(clock);
    // The look-back is capped at 30 calendar days, which bounds how many day records one call can
    // load.
    back.date = addDays(back.date, -30);
    const SysTime limit = localInstant(back);
    if (from < limit) from = limit;
  }
  if (to <= from) return {};
  // The session's own code goes first, which gives it precedence when a minute is named.
  std::vector<std::string> codes{std::string(code)};
  codes.insert(codes.end(), subs.begin(), subs.end());
  // Both edge minutes count whole: 10:00:30 to 10:05:10 takes in everything from 10:00 through
  // 10:05.
  const int64_t lo = minuteOf(from), hi = minuteOf(to);
  // The counted minutes in the order they are visited (day, then code);
  // one step a minute, named by the first code that had it.
  struct Seen {
    int64_t min, n;
    // Points into codes, which therefore must not change once collecting has begun.
    const std::string* code;
  };
  std::vector<Seen> seen;
  for (const std::shared_ptr<const plLiveDayRec>& rec :
       plannerLiveDayRecsOf(sdb, from, to, clock)) {
    for (const std::string& c : codes) {
      auto it = rec->mins.find(c);
      if (it == rec->mins.end()) continue;
      for (auto m = minuteLowerBound(it->second, lo); m != it->second.end() && m->first <= hi; ++m)
        seen.push_back({m->first, m->second, &c});
    }
  }
  auto byMin = [](const Seen& a, const Seen& b) { return a.min < b.min; };
  if (!std::is_sorted(seen.begin(), seen.end(), byMin))
    std::stable_sort(seen.begin(), seen.end(), byMin);
  std::vector<plLiveStep> out;
  for (size_t i = 0; i < seen.size();) {
    plLiveStep s;
    size_t j = i;
    for (; j < seen.size() && seen[j].min == seen[i].min; ++j) {
      if (s.Who.empty() && !seen[j].code->empty()) {
        s.Min = seen[j].min;
        s.Who = *seen[j].code;
      }
      s.N += seen[j].n;
    }
    out.push_back(std::move(s));
    i = j;
  }
  return out;
}

// Lists direct children only. With links given, a child bound to a different task is left out,
// while one without a task stays in; if the session itself has no task, every bound child is left
// out.
std::vector<std::string> plannerLiveSubCodes(const std::string& root, const SessionsDBPtr& sdb,
                                             std::string_view code,
                                             const std::map<std::string, plannerLiveLink>* links,
                                             const std::vector<AgentSession>* all) {
  std::string own;
  if (links)
    if (auto it = links->find(std::string(code)); it != links->end()) own = it->second.taskID;
  std::vector<std::string> out;
  // Declared outside the branch because all may point to it for the rest of the function.
  std::vector<AgentSession> read;
  if (!all) {
    read = agents::agentSessionsFor(root, sdb);
    all = &read;
  }
  for (const AgentSession& s : *all) {
    if (s.Parent != code) continue;
    if (links) {
      auto it = links->find(s.ID);
      if (it != links->end() && !it->second.taskID.empty() && it->second.taskID != own) continue;
    }
    out.push_back(s.ID);
  }
  return out;
}

// Sub-agents count whatever task they are bound to, as no links are passed. The result is the
// start of the last active minute, so it can lie up to a minute before the actual call; a zero
// time means nothing in the past 36 hours.
SysTime plannerLiveLastStep(const SessionsDBPtr& sdb, SysTime now, const AgentSession& s) {
  const std::vector<std::string> subs = plannerLiveSubCodes(s.Root, sdb, s.ID, nullptr);
  const std::vector<plLiveStep> steps =
      plannerLiveSessionMinutes(sdb, s.ID, subs, now - std::chrono::hours(36), now);
  return steps.empty() ? SysTime{} : minuteStart(steps.back().Min);
}

}  // namespace zv::planner
