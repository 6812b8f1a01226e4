/*
 * Turns recorded agent minutes into the lanes of an hours view and adds them to a JSON answer. For
 * a task with links, the steps and error minutes of its sessions are cut into buckets of one or
 * sixty minutes, and neighbouring buckets of equal state are merged into segments. A separate look
 * at the latest minute gives an open lane its present state. The live view is built first and
 * passes its step memo on, so both views share one reading. The remaining functions work on the
 * links directly, moving them to another task or collecting the files their sessions have claimed.
 */
#include "planner/hours.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/civildate.h"
#include "planner/segments.h"
#include "tasks/agentlive.h"
#include "writes/claims.h"

namespace zv::planner {

namespace {

using namespace std::chrono_literals;

std::string localText(SysTime t) {
  return formatOffsetTime(localOffsetTime(t));
}

// The first minute not covered by an instant that is not on a minute start.
int64_t minuteCeil(SysTime t) {
  // An end at 10:05:20 gives 10:06, so the begun minute 10:05 stays inside a half-open range; an
  // end at exactly 10:05 gives 10:05.
  const int64_t m = minuteOf(t);
  return minuteStart(m) == t ? m : m + 1;
}

// The count of a minute of a table (none: 0), for minutes asked in rising
// order.
class MinuteCursor {
 public:
  // A null table is allowed and reads as zero for every minute. The cursor keeps a pointer and an
  // iterator into the map, so the map must outlive it.
  MinuteCursor(const std::map<int64_t, int64_t>* m, int64_t from) : m_(m) {
    if (m_) at_ = m_->lower_bound(from);
  }
  int64_t at(int64_t j) {
    if (!m_) return 0;
    while (at_ != m_->end() && at_->first < j)
      ++at_;
    return at_ != m_->end() && at_->first == j ? at_->second : 0;
  }

 private:
  const std::map<int64_t, int64_t>* m_;
  std::map<int64_t, int64_t>::const_iterator at_;
};

CivilDate addDays(const CivilDate& d, int64_t n) {
  return civilFromDays(daysFromCivil(d) + n);
}

Json namesJson(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const std::string& s : v)
    a.push_back(s);
  return a;
}

Json stalledJson(const std::vector<plHoursStalled>& rows) {
  Json a = Json::array();
  for (const plHoursStalled& s : rows) {
    Json o = {{"task", s.task}, {"key", s.key}};
    if (!s.agent.empty()) o["agent"] = s.agent;
    o["since"] = localText(s.since);
    a.push_back(std::move(o));
  }
  return a;
}

}  // namespace

Json plHourSegToJson(const plHourSeg& s) {
  // Member by member: an initializer list would copy every value once more.
  Json j = Json::object();
  j["from"] = localText(s.from);
  j["to"] = localText(s.to);
  j["state"] = s.state;
  // Zero counts are left out, so a reader has to take a missing member as 0.
  if (s.steps) j["steps"] = s.steps;
  if (s.errors) j["errors"] = s.errors;
  return j;
}

Json plHourLaneToJson(const plHourLane& l) {
  Json j = Json::object();
  j["start"] = localText(l.start);
  j["end"] = localText(l.end);
  j["open"] = l.open;
  if (!l.state.empty()) j["state"] = l.state;
  if (!l.agent.empty()) j["agent"] = l.agent;
  if (l.lastStep != SysTime{}) j["last_step"] = localText(l.lastStep);
  Json segs = Json::array();
  for (const plHourSeg& s : l.segs)
    segs.push_back(plHourSegToJson(s));
  j["segs"] = std::move(segs);
  return j;
}

views::plHoursQuery plHoursQueryOf(const web::Request& r) {
  views::plHoursQuery q;
  if (std::vector<std::string> v = r.queryValues("idle_min"); !v.empty()) q.idleMin = v.front();
  if (std::vector<std::string> v = r.queryValues("hours"); !v.empty()) q.hours = v.front();
  return q;
}

plErrMinutes plannerHoursErrMinutes(const SessionsDBPtr& sdb, const std::vector<std::string>& codes,
                                    SysTime from, SysTime to, SysTime now) {
  plErrMinutes out;
  if (!sdb || codes.empty() || !(to > from)) return out;
  const int64_t lo = minuteOf(from), hi = minuteOf(to);
  for (const std::shared_ptr<const plLiveDayRec>& rec : plannerLiveDayRecsOf(sdb, from, to, now)) {
    // Adds the sessions together minute by minute: two codes with 2 and 1 failures in the same
    // minute give 3. A code listed twice would be counted twice.
    auto add = [&](const MinuteCounts& src, std::map<int64_t, int64_t>& dst) {
      for (const std::string& c : codes) {
        auto it = src.find(c);
        if (it == src.end()) continue;
        for (auto m = minuteLowerBound(it->second, lo); m != it->second.end() && m->first <= hi;
             ++m)
          dst[m->first] += m->second;
      }
    };
    add(rec->errs, out.errs);
    add(rec->evs, out.evs);
  }
  return out;
}

std::vector<plHourSeg> plannerHoursLane(const std::vector<plLiveStep>& steps,
                                        const std::map<int64_t, int64_t>* errs,
                                        const std::map<int64_t, int64_t>* evs, SysTime start,
                                        int64_t size, SysTime from, SysTime to,
                                        const plHoursCfg& cfg) {
  std::vector<plHourSeg> out;
  if (!(to > from) || size <= 0) return out;
  const int64_t idle = cfg.IdleMin > 0 ? cfg.IdleMin : 10;
  // The calls of each minute, one entry a minute, in minute order.
  MinuteRuns calls;
  calls.reserve(steps.size());
  for (const plLiveStep& s : steps)
    calls.emplace_back(s.Min, s.N);
  settleMinutes(calls);
  const int64_t L = minuteOf(from), T = minuteCeil(to);
  // The quiet time at the window's start needs an earlier reference: the task's start if it lies
  // before the window, else the window's first minute. The loop below then moves it up to the
  // newest call before the window.
  int64_t last = (start != SysTime{} && start < from) ? minuteOf(start) : L;
  for (auto it = calls.begin(); it != calls.end() && it->first < L; ++it)
    if (it->second > 0 && it->first > last) last = it->first;
  const int64_t offMin = localOffsetTime(from).offset / 60;
  // Aligns the buckets with the local clock instead of the window's start. For size 60 and a
  // window from 09:20 local time, r is 20, so the first bucket begins at 09:00 and is clipped to
  // 09:20. Adding size before the second remainder keeps r from going negative.
  const int64_t r = (((L + offMin) % size) + size) % size;
  // The minutes are visited in rising order from L on: the three tables are
  // read with cursors that only move forward.
  auto c = minuteLowerBound(calls, L);
  MinuteCursor errAt(errs, L), evAt(evs, L);
  for (int64_t v = L - r; v < T; v += size) {
    const int64_t a = std::max(v, L), b = std::min(T, v + size);
    if (a >= b) continue;
    int64_t nCalls = 0, nErr = 0, nEv = 0, work = 0, stall = 0, off = 0;
    for (int64_t j = a; j < b; ++j) {
      while (c != calls.end() && c->first < j)
        ++c;
      // Failed calls are counted only in minutes that have calls, while timeline events also count
      // in quiet minutes.
      if (c != calls.end() && c->first == j && c->second > 0) {
        nCalls += c->second;
        nErr += errAt.at(j);
        nEv += evAt.at(j);
        last = j;
        continue;
      }
      nEv += evAt.at(j);
      // With an idle limit of 10 and the last call in minute 100, minutes 101 to 109 still count
      // as work; 110 is the first to count as stall, or as off outside the work hours.
      if (j - last < idle)
        ++work;
      else if (views::plInWorkHours(minuteStart(j), cfg))
        ++stall;
      else
        ++off;
    }
    std::string state;
    // One event is enough for an error, but failed calls must make up at least a quarter of the
    // calls: 2 of 8 qualify, 2 of 9 do not. A bucket without calls takes its most frequent quiet
    // state; on a tie stall goes before work, and work before off.
    if (nEv > 0 || (nErr > 0 && 4 * nErr >= nCalls))
      state = "error";
    else if (nCalls > 0)
      state = "work";
    else if (stall >= work && stall >= off)
      state = "stall";
    else if (work >= off)
      state = "work";
    else
      state = "off";
    // Buckets are whole minutes, so the segment is clipped back to the exact instants of the
    // window; the last one may end in the middle of a minute.
    const SysTime sFrom = std::max(minuteStart(a), from);
    const SysTime sTo = std::min(minuteStart(b), to);
    if (!(sTo > sFrom)) continue;
    // Only segments that touch are merged, and their counts are added.
    if (!out.empty() && out.back().state == state && out.back().to == sFrom) {
      out.back().to = sTo;
      out.back().steps += nCalls;
      out.back().errors += nErr;
    } else {
      out.push_back(plHourSeg{sFrom, sTo, state, nCalls, nErr});
    }
  }
  return out;
}

void plannerHoursAdd(Json& answer, const web::Request& r, const std::string& root,
                     const SessionsDBPtr& sdb, const std::vector<tasks::Task>& list, SysTime now,
                     PlStepsMemo* memo) {
  const views::plHoursQuery q = plHoursQueryOf(r);
  const plHoursCfg cfg = views::plannerHoursCfg(root, &q);
  const std::vector<std::string> res = r.queryValues("res");
  const bool minutes = !res.empty() && res.front() == "min";
  const int64_t size = minutes ? 1 : 60;
  const int64_t days = minutes ? 2 : 31;

  const CivilDate today = localCivil(now).date;
  auto dayOf = [&](const char* key) -> std::optional<CivilDate> {
    std::vector<std::string> v = r.queryValues(key);
    if (v.empty()) return std::nullopt;
    return parseCivilDate(v.front());
  };
  // Without dates the minute view shows today alone and the hour view the 31 days ending today.
  CivilDate first = dayOf("from").value_or(minutes ? today : addDays(today, -30));
  CivilDate last = dayOf("to").value_or(today);
  if (daysFromCivil(last) < daysFromCivil(first)) std::swap(first, last);
  // A range that is too long keeps its first day and loses its end: in the hour view, 1 March to
  // 30 April becomes 1 to 31 March.
  if (daysFromCivil(last) - daysFromCivil(first) > days - 1) last = addDays(first, days - 1);
  const SysTime rangeFrom = localMidnight(first);
  // Nothing is drawn past now. A range wholly in the future ends before it begins, which leaves
  // the lanes empty.
  const SysTime rangeTo = std::min(localMidnight(addDays(last, 1)), now);
  const auto idle = std::chrono::minutes(cfg.IdleMin);

  Json lanes = Json::object();
  std::vector<plHoursStalled> stalled, errors;
  const std::vector<plannerLiveLink> links = plannerLiveLinks(sdb);
  const std::vector<AgentSession> all = agents::agentSessionsFor(root, sdb);
  std::map<std::string, AgentSession> sessions;
  for (const AgentSession& s : all)
    sessions.emplace(s.ID, s);
  if (!links.empty() && rangeTo > rangeFrom) {
    std::map<std::string, plannerLiveLink> byCode;
    for (const plannerLiveLink& l : links)
      byCode[l.session] = l;
    for (const tasks::Task& t : list) {
      std::vector<plannerLiveLink> mine;
      for (const plannerLiveLink& l : links)
        if (l.taskID == t.ID) mine.push_back(l);
      if (mine.empty()) continue;
      PlTaskSteps own;
      const PlTaskSteps& st =
          plannerLiveTaskStepsMemo(memo, own, t.ID, root, sdb, mine, sessions, byCode, now, &all);
      SysTime start = t.StartedAt.time;
      // Work recorded before the task's own start time moves the lane's start back to the first
      // step. A task with neither a start time nor steps gets no lane.
      if (!st.steps.empty()) {
        const SysTime firstMin = minuteStart(st.steps.front().Min);
        if (start == SysTime{} || firstMin < start) start = firstMin;
      }
      if (start == SysTime{}) continue;
      plHourLane lane;
      lane.open = t.Status != "done";
      lane.start = start;
      lane.end = now;
      // A done task's lane ends at its last status change, unless that is not after the start;
      // then it keeps now as its end.
      if (!lane.open && !t.StatusAt.isZero() && t.StatusAt.time > start) lane.end = t.StatusAt.time;
      if (!st.steps.empty()) {
        lane.agent = st.steps.back().Who;
        lane.lastStep = minuteStart(st.steps.back().Min) + 60s;
      }
      const SysTime wFrom = std::max(start, rangeFrom);
      const SysTime wTo = std::min(lane.end, rangeTo);
      if (wTo > wFrom) {
        const plErrMinutes em =
            plannerHoursErrMinutes(sdb, st.codes, wFrom - std::chrono::minutes(size), wTo, now);
        std::vector<plLiveStep> shown;
        // Steps before the window stay in, because the lane needs the newest of them to know how
        // long the quiet has lasted when the window opens.
        for (const plLiveStep& s : st.steps)
          if (minuteStart(s.Min) < wTo) shown.push_back(s);
        lane.segs = plannerHoursLane(shown, &em.errs, &em.evs, start, size, wFrom, wTo, cfg);
      }
      if (lane.open) {
        // At 10:05:20 this window covers the minutes 10:04 and 10:05, and the later one decides.
        // No error tables are passed, so this look cannot yield an error; that state comes from
        // the last drawn segment, if it ended no longer ago than the idle limit.
        std::vector<plHourSeg> nowSeg =
            plannerHoursLane(st.steps, nullptr, nullptr, start, 1, now - 1min, now, cfg);
        lane.state = nowSeg.empty() ? "stall" : nowSeg.back().state;
        if (!lane.segs.empty() && lane.segs.back().state == "error" &&
            lane.segs.back().to >= now - idle)
          lane.state = "error";
        const SysTime since = lane.lastStep != SysTime{} ? lane.lastStep : lane.start;
        if (lane.state == "error") errors.push_back({t.ID, t.Key, lane.agent, since});
        if (lane.state == "stall") stalled.push_back({t.ID, t.Key, lane.agent, since});
      }
      lanes[t.ID] = plHourLaneToJson(lane);
    }
  }

  std::set<std::string> working;
  if (std::shared_ptr<const plLiveDayRec> rec = plannerLiveDayRecFor(sdb, plLocalDay(now), now)) {
    const int64_t since = minuteOf(now - idle);
    // Goes through the project's sessions in today's record, linked to a task or not. One positive
    // count since the idle limit began is enough to be listed.
    for (const auto& [code, mins] : rec->mins) {
      bool active = false;
      for (auto m = minuteLowerBound(mins, since); m != mins.end() && !active; ++m)
        active = m->second > 0;
      if (!active) continue;
      auto it = sessions.find(code);
      if (it == sessions.end()) {
        working.insert(code);
        continue;
      }
      const AgentSession* s = &it->second;
      // A sub-agent is listed under its parent's label when the parent is known, and the set folds
      // several of them into one name.
      if (!s->Parent.empty())
        if (auto p = sessions.find(s->Parent); p != sessions.end()) s = &p->second;
      working.insert(plannerSessionLabel(*s));
    }
  }

  answer["res"] = res.empty() ? std::string() : res.front();
  answer["bucket_min"] = size;
  answer["from"] = formatCivilDate(first);
  answer["to"] = formatCivilDate(last);
  answer["idle_min"] = cfg.IdleMin;
  answer["work_hours"] = Json::array({cfg.WorkFrom, cfg.WorkTo});
  answer["lanes"] = std::move(lanes);
  answer["now_state"] = {{"working", namesJson({working.begin(), working.end()})},
                         {"stalled", stalledJson(stalled)},
                         {"error", stalledJson(errors)}};
}

void plannerLiveView(Json& answer, const web::Request& r, const std::string& root,
                     const SessionsDBPtr& sdb, const std::vector<tasks::Task>& list, SysTime now) {
  // The live view and the hours view read the same steps: made once.
  PlStepsMemo memo;
  Json live = Json::object();
  for (const auto& [id, v] : plannerLiveFor(root, sdb, list, now, &memo))
    live[id] = plannerLiveTaskToJson(v);
  answer["live"] = std::move(live);
  const std::vector<std::string> res = r.queryValues("res");
  if (!res.empty() && (res.front() == "hour" || res.front() == "min"))
    plannerHoursAdd(answer, r, root, sdb, list, now, &memo);
}

void plannerLiveMoveLinks(const SessionsDBPtr& sdb, std::string_view fromID, const tasks::Task& to,
                          bool personal) {
  // Held across the read and the writes, so that no other holder of this mutex can change a link
  // in between and have it overwritten by the older copy.
  std::lock_guard lk(tasks::plannerLiveMu());
  for (plannerLiveLink l : plannerLiveLinks(sdb)) {
    if (l.taskID != fromID) continue;
    l.taskID = to.ID;
    l.taskKey = to.Key;
    l.personal = personal;
    plannerLivePut(sdb, l);
  }
}

std::vector<std::string> plannerBoundClaims(const std::string& root, const SessionsDBPtr& sdb,
                                            std::string_view taskID, SysTime now) {
  std::set<std::string> codes;
  for (const plannerLiveLink& l : plannerLiveLinks(sdb))
    if (l.taskID == taskID) codes.insert(l.session);
  std::vector<std::string> out;
  // Without bound sessions no claim can match, so the claims are not read at all.
  if (codes.empty()) return out;
  // Paths follow the order of the claims and are not made unique: a path claimed by two bound
  // sessions appears twice.
  for (const writes::FileClaim& c : writes::claimsLocal(root, now))
    if (codes.count(c.Session)) out.insert(out.end(), c.Paths.begin(), c.Paths.end());
  return out;
}

}  // namespace zv::planner
