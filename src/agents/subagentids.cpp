// agentSubagentIDValid of agents/subagents.h, apart from the sub-agent
// records so that the command line's flags can check an id alone.
#include "agents/subagents.h"
#include "base/text.h"

namespace zv::agents {

bool agentSubagentIDValid(std::string_view raw) {
  std::string_view id = trimSpace(raw);
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace zv::agents
