// The agent tracker "agent-track": a background task that every 30 seconds
// ingests the transcripts of live sessions' running tasks and closes sessions
// silent for two hours whose transcript has not changed for as long ("ended",
// reason "stale"; the task "done" with "closed by Zorvane: no SessionEnd
// received").
//
// Thread-safety: startAgentTracker may be called from any thread, any number
// of times; one task runs per services object (a loop of the run). A sweep holds the registry lock
// only while it selects the tasks; ingests and closes run outside it. Sweeps take the time as an
// argument, so tests drive agentTrackSweep directly.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace zv::agents {

inline constexpr std::chrono::seconds kAgentTrackEvery{30};
inline constexpr std::chrono::seconds kAgentStaleAfter{7200};

// Starts "agent-track" once (later calls do nothing); its first sweep comes
// 30 seconds after the start, and it ends when its task group stops or the
// run's services object ends.
void startAgentTracker();

// One pass of the tracker at now.
void agentTrackSweep(SysTime now);

// Ends the session as stale (an ended one keeps its reason) and finishes its
// task "done" with the stale-close note.
void agentCloseStale(std::string_view taskID, std::string_view code, const std::string& root,
                     SysTime now);

}  // namespace zv::agents
