// The line of an automatic session report that says the session began
// before its task was unblocked: the task's dependencies that were not yet
// confirmed at the session's start.
//
// Thread-safety: reads the links and the task stores; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "planner/links.h"

namespace zv::planner {

// "Started before the unblock: <key> waited for <keys> (not confirmed when
// this session began).\n", or "" when nothing was waited for.
std::string taskDepsEarlyLine(const std::string& root, const SessionsDBPtr& sdb,
                              std::string_view code, SysTime started);

}  // namespace zv::planner
