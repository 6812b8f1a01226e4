#include "mcp/install.h"

#include "mcp/memtools.h"
#include "mcp/roots.h"
#include "mcp/tooltable.h"
#include "projects/movedroots.h"

namespace zv::mcp {

Status installMCP() {
  projects::setHookRootResolver([](const std::string& root) {
    RootResolution rr = resolveRoot(root);
    return projects::ResolvedRoot{rr.root, rr.reason};
  });
  // The memory tool layer.
  ZV_RETURN_IF_ERROR(registerTool("mcp", "memory_get", memoryGetTool));
  ZV_RETURN_IF_ERROR(registerTool("mcp", "memory_set", memorySetTool));
  ZV_RETURN_IF_ERROR(registerTool("mcp", "notes_get", notesTool));
  ZV_RETURN_IF_ERROR(registerTool("mcp", "notes_set", notesTool));
  return Status::ok();
}

}  // namespace zv::mcp
