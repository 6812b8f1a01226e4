/*
 * Turns the session links of tasks into a timeline of work and pauses. For each task with links,
 * the active minutes of its sessions and their counted sub-agents are collected, merged to one
 * step a minute and relabelled from session codes to names; the steps are then cut into segments,
 * from which totals, agents and the current state are derived. The order matters: the cutting
 * relies on steps in ascending minutes, and the totals are taken after the last segment may have
 * been stretched to now. A memo supplied by the caller can keep a task's steps between calls.
 */
#include "planner/segments.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>

namespace zv::planner {

namespace {

using namespace std::chrono_literals;

std::string localText(SysTime t) {
  return formatOffsetTime(localOffsetTime(t));
}

Json namesJson(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const std::string& s : v)
    a.push_back(s);
  return a;
}

}  // namespace

// Keys whose value is unset (no agents, zero steps, a default time) are left out rather than
// written as empty, so readers must expect them to be missing. The flags, the minute totals,
// "segments" and "sessions" are written in every case.
Json plannerLiveTaskToJson(const plannerLiveTask& t) {
  Json j = Json::object();
  Json segs = Json::array();
  for (const plannerLiveSeg& s : t.segments) {
    Json o = Json::object();  // member by member: no copies of an initializer list
    o["from"] = localText(s.from);
    o["to"] = localText(s.to);
    o["kind"] = s.kind;
    if (!s.agents.empty()) o["agents"] = namesJson(s.agents);
    if (s.steps) o["steps"] = s.steps;
    segs.push_back(std::move(o));
  }
  j["segments"] = std::move(segs);
  j["active"] = t.active;
  if (!t.agent.empty()) j["agent"] = t.agent;
  if (t.since != SysTime{}) j["since"] = localText(t.since);
  if (t.lastStep != SysTime{}) j["last_step"] = localText(t.lastStep);
  j["work_min"] = t.workMin;
  j["idle_min"] = t.idleMin;
  if (!t.agents.empty()) j["agents"] = namesJson(t.agents);
  Json ss = Json::array();
  for (const plannerLiveSession& s : t.sessions)
    ss.push_back({{"id", s.id},
                  {"name", s.name},
                  {"how", s.how},
                  {"at", localText(s.at)},
                  {"active", s.active}});
  j["sessions"] = std::move(ss);
  j["has_plan"] = t.hasPlan;
  return j;
}

PlTaskSteps plannerLiveTaskSteps(const std::string& root, const SessionsDBPtr& sdb,
                                 const std::vector<plannerLiveLink>& links,
                                 const std::map<std::string, AgentSession>& sessions,
                                 const std::map<std::string, plannerLiveLink>& allLinks,
                                 SysTime now, const std::vector<AgentSession>* allSessions) {
  PlTaskSteps out;
  std::map<std::string, std::string> names;
  std::vector<plLiveStep> all;
  std::vector<size_t> runEnds{0};  // where each link's steps start in all, and the end
  for (const plannerLiveLink& l : links) {
    auto it = sessions.find(l.session);
    // A link may name a session that isn't in the map. It then keeps the agent name stored in the
    // link, its window runs from the link's time to now, and it can't be active.
    const AgentSession* s = it == sessions.end() ? nullptr : &it->second;
    const std::string name = s ? plannerSessionLabel(*s) : l.agent;
    names[l.session] = name;
    out.codes.push_back(l.session);
    SysTime from = l.at;
    // Work done before the session was bound counts too: started at 09:00 and linked at 09:20, its
    // minutes are read from 09:00.
    if (s && s->Started != SysTime{} && s->Started < l.at) from = s->Started;
    SysTime to = now;
    if (s && s->Status == "ended") to = s->Ended != SysTime{} ? s->Ended : now;
    std::vector<std::string> subs;
    // Sub-agents are looked up only for a link without a parent. Their codes get the parent
    // session's name, so their minutes show up as that session's work.
    if (l.parent.empty()) subs = plannerLiveSubCodes(root, sdb, l.session, &allLinks, allSessions);
    for (const std::string& c : subs) {
      names[c] = name;
      out.codes.push_back(c);
    }
    std::vector<plLiveStep> steps = plannerLiveSessionMinutes(sdb, l.session, subs, from, to);
    // A known session with no recorded minutes still gets a trace: one step where its window
    // starts and one at its last activity, if later. If both fall in the same minute, the merge
    // below adds them up.
    if (steps.empty() && s && s->LastSeen != SysTime{}) {
      steps.push_back(plLiveStep{minuteOf(from), l.session, 1});
      if (s->LastActivity != SysTime{} && s->LastActivity > from)
        steps.push_back(plLiveStep{minuteOf(s->LastActivity), l.session, 1});
    }
    // This must be worked out before the steps are moved into the common list. The 15 minutes run
    // from the start of the last active minute, which equals the 14 minutes from its end used in
    // plannerLiveBuild.
    const bool active =
        s && s->Status != "ended" && !steps.empty() && now - minuteStart(steps.back().Min) < 15min;
    all.insert(all.end(), std::make_move_iterator(steps.begin()),
               std::make_move_iterator(steps.end()));
    runEnds.push_back(all.size());
    out.sessions.push_back(plannerLiveSession{l.session, name, l.how, l.at, active});
  }
  // One step a minute, in minute order: the first seen of a minute, the
  // counts of the others added. Each link's steps are one run in minute
  // order, so the runs are merged (stably: an earlier link first).
  std::vector<size_t> order(all.size());
  // Indexes are sorted instead of the steps themselves, so the strings aren't shuffled about while
  // merging.
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  auto byMin = [&](size_t a, size_t b) { return all[a].Min < all[b].Min; };
  bool runsSorted = true;
  for (size_t r = 0; r + 1 < runEnds.size() && runsSorted; ++r)
    runsSorted = std::is_sorted(order.begin() + static_cast<std::ptrdiff_t>(runEnds[r]),
                                order.begin() + static_cast<std::ptrdiff_t>(runEnds[r + 1]), byMin);
  // Merging needs sorted runs, so a single unsorted one sends everything through a full stable
  // sort. Otherwise the runs are folded in one by one: with ends {0, 2, 5}, r = 2 merges [0, 2)
  // with [2, 5). Both ways keep the earlier link first within a minute, which decides whose name
  // the minute gets.
  if (!runsSorted)
    std::stable_sort(order.begin(), order.end(), byMin);
  else
    for (size_t r = 2; r < runEnds.size(); ++r)
      std::inplace_merge(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(runEnds[r - 1]),
                         order.begin() + static_cast<std::ptrdiff_t>(runEnds[r]), byMin);
  out.steps.reserve(order.size());
  // Most steps follow one of the same code: its name is kept at hand.
  const std::string* lastCode = nullptr;
  const std::string* lastName = nullptr;
  for (size_t i = 0; i < order.size();) {
    plLiveStep s = std::move(all[order[i]]);
    size_t j = i + 1;
    // Only the counts of the other steps are kept. If two sessions were active in the same minute,
    // that minute carries the name of the earlier link alone.
    for (; j < order.size() && all[order[j]].Min == s.Min; ++j)
      s.N += all[order[j]].N;
    if (lastCode && *lastCode == s.Who) {
      s.Who = *lastName;
    } else if (auto n = names.find(s.Who); n != names.end()) {
      // Pointers into the map stay valid because names isn't changed in this loop. A code without
      // an entry keeps its raw form.
      lastCode = &n->first;
      lastName = &n->second;
      s.Who = n->second;
    }
    out.steps.push_back(std::move(s));
    i = j;
  }
  return out;
}

const PlTaskSteps& plannerLiveTaskStepsMemo(PlStepsMemo* memo, PlTaskSteps& own,
                                            const std::string& taskID, const std::string& root,
                                            const SessionsDBPtr& sdb,
                                            const std::vector<plannerLiveLink>& links,
                                            const std::map<std::string, AgentSession>& sessions,
                                            const std::map<std::string, plannerLiveLink>& allLinks,
                                            SysTime now, const std::vector<AgentSession>* all) {
  if (!memo) {
    own = plannerLiveTaskSteps(root, sdb, links, sessions, allLinks, now, all);
    return own;
  }
  // The task ID is the whole key: on a hit the links, sessions and now passed in are ignored, so a
  // memo must not be reused for another root or a later moment. The returned reference survives
  // later insertions, as map nodes don't move.
  auto it = memo->find(taskID);
  if (it == memo->end())
    it = memo->emplace(taskID, plannerLiveTaskSteps(root, sdb, links, sessions, allLinks, now, all))
             .first;
  return it->second;
}

std::pair<std::vector<plannerLiveSeg>, bool> plannerLiveBuild(const std::vector<plLiveStep>& steps,
                                                              SysTime now, bool live) {
  std::vector<plannerLiveSeg> segs;
  std::optional<plannerLiveSeg> open;
  std::set<std::string> who;
  std::set<std::string>::const_iterator lastWho;  // the last name inserted (most repeat it)
  int64_t prev = 0;
  // Needs an open segment. The end is the end of the last active minute, so a single step makes a
  // segment of one minute.
  auto close = [&] {
    open->to = minuteStart(prev) + 60s;
    open->agents.assign(who.begin(), who.end());
    segs.push_back(std::move(*open));
    open.reset();
    who.clear();
  };
  for (const plLiveStep& s : steps) {
    // Steps at minutes 100, 110 and 140 give work 100 to 111, idle 111 to 140 and work 140 to 141:
    // the gap of 30 is measured between active minutes, so the shortest pause lasts 29 minutes.
    if (open && s.Min - prev >= 30) {
      close();
      segs.push_back(plannerLiveSeg{segs.back().to, minuteStart(s.Min), "idle", {}, 0});
    }
    if (!open) {
      open = plannerLiveSeg{};
      open->kind = "work";
      open->from = minuteStart(s.Min);
    }
    open->steps += s.N;
    // Clearing the set leaves lastWho dangling, so the test for an empty set must come before the
    // dereference.
    if (!s.Who.empty() && (who.empty() || s.Who != *lastWho)) lastWho = who.insert(s.Who).first;
    prev = s.Min;
  }
  if (open) close();
  bool active = false;
  if (!segs.empty()) {
    plannerLiveSeg& last = segs.back();
    // A recent last segment is stretched to now, so a session counts as working through a short
    // silence. If now still lies inside the last active minute, the other branch reports it as
    // active without changing the end.
    if (live && last.kind == "work" && now - last.to < 14min && now > last.to) {
      last.to = now;
      active = true;
    } else {
      active = last.kind == "work" && now >= last.from && now <= last.to;
    }
  }
  return {std::move(segs), active};
}

std::pair<int64_t, int64_t> plannerLiveTotals(const std::vector<plannerLiveSeg>& segs) {
  int64_t work = 0, idle = 0;
  for (const plannerLiveSeg& s : segs) {
    const double secs = std::chrono::duration<double>(s.to - s.from).count();
    // Each segment is rounded on its own, halves upwards: one of 7 minutes 30 seconds counts as 8.
    // The sums can therefore differ slightly from the rounded total span.
    const auto mins = static_cast<int64_t>(std::round(secs / 60));
    (s.kind == "work" ? work : idle) += mins;
  }
  return {work, idle};
}

std::map<std::string, plannerLiveTask> plannerLiveFor(const std::string& root,
                                                      const SessionsDBPtr& sdb,
                                                      const std::vector<tasks::Task>& list,
                                                      SysTime now, PlStepsMemo* memo) {
  std::map<std::string, plannerLiveTask> out;
  const std::vector<plannerLiveLink> links = plannerLiveLinks(sdb);
  if (links.empty()) return out;
  std::map<std::string, plannerLiveLink> byCode;
  for (const plannerLiveLink& l : links)
    byCode[l.session] = l;
  const std::vector<AgentSession> all = agents::agentSessionsFor(root, sdb);
  std::map<std::string, AgentSession> sessions;
  for (const AgentSession& s : all)
    sessions.emplace(s.ID, s);
  for (const tasks::Task& t : list) {
    std::vector<plannerLiveLink> mine;
    for (const plannerLiveLink& l : links)
      if (l.taskID == t.ID) mine.push_back(l);
    if (mine.empty()) continue;
    plannerLiveTask v;
    v.hasPlan =
        !t.StartDate.empty() || !t.DueDate.empty() || !t.UserStart.empty() || !t.UserDue.empty();
    // Declared outside the call because, without a memo, st refers to this object for the rest of
    // the iteration.
    PlTaskSteps own;
    const PlTaskSteps& st =
        plannerLiveTaskStepsMemo(memo, own, t.ID, root, sdb, mine, sessions, byCode, now, &all);
    v.sessions = st.sessions;
    auto [segs, active] = plannerLiveBuild(st.steps, now, true);
    v.segments = std::move(segs);
    v.active = active;
    std::tie(v.workMin, v.idleMin) = plannerLiveTotals(v.segments);
    std::set<std::string> seen;
    for (const plannerLiveSeg& s : v.segments)
      seen.insert(s.agents.begin(), s.agents.end());
    v.agents.assign(seen.begin(), seen.end());
    if (!st.steps.empty()) {
      // This is the end of the last recorded minute, and unlike the last segment it is never
      // stretched to now.
      v.lastStep = minuteStart(st.steps.back().Min) + 60s;
      v.agent = st.steps.back().Who;
    }
    if (v.active) {
      // An active task has at least one segment, so back() is valid here. A pause long enough to
      // make an idle segment restarts this time.
      v.since = v.segments.back().from;
      if (!v.segments.back().agents.empty()) v.agent = v.segments.back().agents.back();
    }
    out.emplace(t.ID, std::move(v));
  }
  return out;
}

}  // namespace zv::planner
