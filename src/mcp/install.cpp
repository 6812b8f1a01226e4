#include "mcp/install.h"

#include "mcp/roots.h"
#include "projects/movedroots.h"

namespace zv::mcp {

Status installMCP() {
  projects::setHookRootResolver([](const std::string& root) {
    RootResolution rr = resolveRoot(root);
    return projects::ResolvedRoot{rr.root, rr.reason};
  });
  return Status::ok();
}

}  // namespace zv::mcp
