#include "mcp/install.h"

#include "mcp/memtools.h"
#include "mcp/tooltable.h"

namespace zv::mcp {

Status installMCP() {
  // The memory tool layer.
  for (MemoryTool& t : memoryTools())
    ZV_RETURN_IF_ERROR(registerTool("mcp", std::move(t.def), std::move(t.handler)));
  return Status::ok();
}

}  // namespace zv::mcp
