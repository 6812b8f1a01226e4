// The memory breadcrumb: the one line that code_query with `with_memory`
// appends, counting the open to-dos of the project and the notes, edits and
// tool calls of the last hour, with the calls that show the details:
//
//   "\n⏺ memory: ⚠ 2 open todo · 1 note(s) · 3 edit(s) · 5 search(es) in the
//    last hour — memory_get(events:true, since:\"1h\") · notes_get(op:\"list\",
//    kind:\"todo\") for the todos for the details\n"
//
// (one line; the to-do and note parts only when there are any). Empty when
// the hour holds nothing and no to-do is open. The counts are those of the
// activity memory's capped lists (at most 40 edits and 60 tool calls).
//
// Reading: the whole note list (read once for the to-dos and the hour's
// notes), the whole change history and the savings days of the hour, on
// every call; nothing is kept between calls.
//
// Thread-safety: no state; safe from any thread.
#pragma once

#include <string>

#include "base/timefmt.h"
#include "projects/dbs.h"

namespace zv::briefs {

std::string memoryBreadcrumb(const projects::SessionsDBPtr& sdb, SysTime now);
// The same at the current time (the McpServices member).
std::string memoryBreadcrumb(const projects::SessionsDBPtr& sdb);

}  // namespace zv::briefs
