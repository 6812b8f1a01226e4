/*
 * Turns a bound task into JSON without its empty fields, and works out the end time shown for a
 * session.
 */
#include "sessiontree/sessiontree.h"

namespace zv::sessiontree {

Json stTaskToJson(const STTask& t) {
  Json j = Json::object();
  j["id"] = t.ID;
  if (!t.Key.empty()) j["key"] = t.Key;
  if (!t.Title.empty()) j["title"] = t.Title;
  if (!t.Lane.empty()) j["lane"] = t.Lane;
  j["pct"] = t.Pct;
  if (!t.Status.empty()) j["status"] = t.Status;
  if (!t.How.empty()) j["how"] = t.How;
  if (t.Personal) j["personal"] = true;
  if (t.Proposal) j["proposal"] = true;
  return j;
}

SysTime sessShownEnd(const agents::AgentSession& s) {
  if (s.Status != "ended" || s.Ended == SysTime{}) return SysTime{};
  // For a stale end, the later of the two last times, kept between start and end: started 10:00,
  // seen 10:20, closed 11:00 gives 10:20.
  if (s.EndReason != "stale") return s.Ended;
  const SysTime last = s.LastActivity >= s.LastSeen ? s.LastActivity : s.LastSeen;
  if (last == SysTime{} || last >= s.Ended) return s.Ended;
  if (last < s.Started) return s.Started;
  return last;
}

}  // namespace zv::sessiontree
