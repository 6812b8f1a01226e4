// The agent brief as memory_get answers it (kind "brief"): the query split
// into the files it names and the rest of the task text, the caller's session
// code taken from the agent argument when it has that form, the named topics
// of the task, the limit as the character budget (at least 1500; none below
// 1). After the build the brief is marked served to its reader, its certified
// code recorded as delivered (unless the code text was dropped for want of
// room) and the notes and code maps it showed counted as read. Fast mode (the
// quick brief under a hook's time budget) reads the stored file index and
// leaves the code out.
//
// Thread-safety: keeps no state of its own; safe from any thread.
#pragma once

#include <string>

#include "base/timefmt.h"
#include "index/store.h"
#include "knowledge/memorygetargs.h"
#include "projects/dbs.h"

namespace zv::briefs {

std::string memoryGetAgentBriefOpt(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                                   const std::string& root, bool fast,
                                   const knowledge::MemoryGetArgs& a);
// The same with the clock given.
std::string memoryGetAgentBriefAt(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                                  const std::string& root, bool fast,
                                  const knowledge::MemoryGetArgs& a, SysTime now);

}  // namespace zv::briefs
