/*
 * Decides whether a guessed link still holds and unbinds it when asked. The check goes from cheap
 * to costly: kind of link, calendar day, total time elapsed, and only then the recorded minutes of
 * the session and its sub-agents.
 */
#include "planner/expire.h"

#include "base/settings.h"
#include "planner/dayrec.h"

namespace zv::planner {

std::chrono::hours plannerLinkIdle(const std::string& root) {
  if (root.empty()) return std::chrono::hours(8);
  std::optional<Settings> s = readSettingsFile(root, true);
  return std::chrono::hours(s ? s->plannerLinkIdleH() : 8);
}

bool plannerLiveLinkStale(const SessionsDBPtr& sdb, std::chrono::hours idle, SysTime now,
                          const AgentSession& s, const plannerLiveLink& l) {
  if (l.taskID.empty() || (l.how != "match" && l.how != "create")) return false;
  SysTime ref = l.seen > l.at ? l.seen : l.at;
  if (ref == SysTime{} || now <= ref) return false;
  if (plLocalDay(ref) != plLocalDay(now)) return true;
  if (now - ref < idle) return false;
  const std::vector<std::string> subs = plannerLiveSubCodes(s.Root, sdb, s.ID, nullptr);
  // Each active minute moves ref forward, so pauses are measured between neighbours. With an idle
  // limit of 8 h, ref at 08:00 and steps at 12:00 and 17:00, the pauses are 4 h and 5 h, and at
  // 18:00 the link still holds.
  for (const plLiveStep& st :
       plannerLiveSessionMinutes(sdb, s.ID, subs, ref, now - std::chrono::minutes(1))) {
    const SysTime m = minuteStart(st.Min);
    if (m - ref >= idle) return true;
    if (m > ref) ref = m;
  }
  return now - ref >= idle;
}

plannerLiveLink plannerLiveExpire(const SessionsDBPtr& sdb, SysTime now, plannerLiveLink l) {
  l.taskID.clear();
  l.taskKey.clear();
  l.how.clear();
  l.score = 0;
  l.tries = 0;
  l.judged = false;
  l.seen = SysTime{};
  l.measuredTo = now;
  plannerLivePut(sdb, l);
  return l;
}

bool plannerLiveParentHolds(const std::string& root, const SessionsDBPtr& sdb, SysTime now,
                            const plannerLiveLink& l) {
  if (l.taskID.empty()) return false;
  if (l.how != "match" && l.how != "create") return true;
  std::optional<AgentSession> p = agents::agentSessionGet(l.session, root, sdb);
  if (!p) return false;
  return !plannerLiveLinkStale(sdb, plannerLinkIdle(root), now, *p, l);
}

}  // namespace zv::planner
