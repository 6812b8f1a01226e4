// The work measure: a bound session's work on its task turned into work and
// pause minutes and recorded as a "measure" event ("Zorvane: work on T-3
// Title 45 min (pause 1 h 15 min)"), when a prompt arrives after half an hour
// or more of quiet (the stretch up to the last activity is closed once) and
// when the session ends (" — session ended"). The link's measured_to remembers
// how far the session was measured; a stretch with no work advances it
// without an event.
//
// Thread-safety: every measure runs under plannerLiveMu: the gap measure
// inside the prompt binding, the end measure (plannerLiveOnEnd, the
// background task "planner-live-end") takes it itself.
#pragma once

#include "planner/links.h"

namespace zv::planner {

void plannerLiveMeasure(const PlannerStore& store, SysTime end, const AgentSession& s,
                        plannerLiveLink& l, const Task& t, bool final);
void plannerLiveMeasureGap(const PlannerStore& store, SysTime now, const AgentSession& s,
                           plannerLiveLink& l, const Task& t);
void plannerLiveOnEnd(const std::string& root, const SessionsDBPtr& sdb, std::string_view code,
                      SysTime end);
// "45 min", "1 h 15 min", "2 h".
std::string plannerLiveDur(int64_t minutes);

}  // namespace zv::planner
