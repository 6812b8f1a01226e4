// The tool table as tests set it: the whole table of the installed services
// object at once (the registrations of the areas replaced), and the table as
// it is, to put back afterwards; and a test's own handlers, which answer
// before the registered ones and leave the areas' registrations alone (an
// install after them still succeeds).
//
// Thread-safety: as registerTool (mcp/tooltable.h).
#pragma once

#include "mcp/tooltable.h"

namespace zv::mcp::testing {

void setToolTable(ToolTable t);
ToolTable toolTable();

void setToolOverrides(ToolTable t);
ToolTable toolOverrides();

}  // namespace zv::mcp::testing
