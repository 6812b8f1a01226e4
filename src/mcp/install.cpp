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
  // The memory tool layer: memory_get, memory_set, notes_get, notes_set.
  for (const char* t : {"memory_get", "memory_set", "notes_get", "notes_set"})
    ZV_RETURN_IF_ERROR(
        registerTool("mcp", t, [](const ToolCall& call) { return *memoryToolCall(call); }));
  return Status::ok();
}

}  // namespace zv::mcp
