// The daemon's stop of its tasks: every background task of a daemon run is a
// task of the daemon's group (platform/tasks.h), installed for the whole run
// by cmdStart. At stop the group is signalled, then joined within
// kDaemonStopDeadline; tasks that did not end by then are abandoned and
// named in the log:
//   stop: background tasks still running after <n> ms, abandoned: <a>, <b>
// A clean stop (everything joined) leaves no task running once it returns.
// The deadline is kept on a clock (base/clock.h; the system clock unless a
// test hands its ManualClock).
//
// Thread-safety: stopDaemonTasks runs on the daemon's main thread, once.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "platform/tasks.h"

namespace zv::entry {

inline constexpr std::chrono::milliseconds kDaemonStopDeadline{5000};

// Signals every task of g, joins them within deadline on `clock` (null: the
// system clock). True when every task was joined.
bool stopDaemonTasks(platform::TaskGroup& g, std::chrono::milliseconds deadline,
                     const Clock* clock = nullptr);

}  // namespace zv::entry
