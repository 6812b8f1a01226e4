// The tool table as tests set it: the whole table of the installed services
// object at once (the registrations of the areas replaced), and the table as
// it is, to put back afterwards.
//
// Thread-safety: as registerTool (mcp/tooltable.h).
#pragma once

#include "mcp/tooltable.h"

namespace zv::mcp::testing {

void setToolTable(ToolTable t);
ToolTable toolTable();

}  // namespace zv::mcp::testing
