// The expiry of guessed links. A link made by a match or a proposal ("match",
// "create") goes stale at the first change of local calendar day after it was
// made or last confirmed, or once a pause of at least the project's idle
// limit ("planner_link_idle_h", 1..336 hours, default 8, read afresh from the
// project's settings file at each use) lies between that moment and now,
// between two active minutes of the session and its sub-agents or after the
// last of them (the current minute does not count). Links named by key,
// taken, or inherited from the parent never go stale by time.
//
// Thread-safety: called under plannerLiveMu by the prompt binding; the reads
// take no lock.
#pragma once

#include <chrono>

#include "planner/links.h"

namespace zv::planner {

std::chrono::hours plannerLinkIdle(const std::string& root);
bool plannerLiveLinkStale(const SessionsDBPtr& sdb, std::chrono::hours idle, SysTime now,
                          const AgentSession& s, const plannerLiveLink& l);
// Unbinds the link (tries 0, not judged, measured up to now), stores and
// returns it.
plannerLiveLink plannerLiveExpire(const SessionsDBPtr& sdb, SysTime now, plannerLiveLink l);
// Whether a parent session's link still holds for its sub-agent.
bool plannerLiveParentHolds(const std::string& root, const SessionsDBPtr& sdb, SysTime now,
                            const plannerLiveLink& l);

}  // namespace zv::planner
