// The seven task tools as the MCP tool lists show them: each one's name,
// description, argument schema and hints, with the word of plannerAgentOp
// (tasks/agentops.h) that answers it, in list order (take, progress, subtask,
// propose, create, update, link). The tasks install registers them with the
// operation in the MCP tool table.
//
// Thread-safety: builds fresh values; safe from any thread.
#pragma once

#include <vector>

#include "base/tooldef.h"

namespace zv::tasks {

std::vector<ToolOpDef> agentToolDefs();

}  // namespace zv::tasks
