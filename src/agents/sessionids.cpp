// agentHostSessionIDValid of agents/sessions.h, apart from the session
// registry so that the command line's flags can check an id alone.
#include "agents/sessions.h"

namespace zv::agents {

bool agentHostSessionIDValid(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id)
    if (c < '!' || c > '~') return false;
  return true;
}

}  // namespace zv::agents
