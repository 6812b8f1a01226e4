/*
 * Picks the shown end through early returns, whose order matters.
 */
#include "agents/shownend.h"

namespace zv::agents {

SysTime sessShownEnd(const AgentSession& s) {
  if (s.Status != "ended" || s.Ended == SysTime{}) return SysTime{};
  if (s.EndReason != "stale") return s.Ended;
  const SysTime last = s.LastActivity >= s.LastSeen ? s.LastActivity : s.LastSeen;
  // Started 10:00, ended 12:00: last sign 11:30 gives 11:30, 09:00 gives 10:00.
  if (last == SysTime{} || last >= s.Ended) return s.Ended;
  if (last < s.Started) return s.Started;
  return last;
}

}  // namespace zv::agents
