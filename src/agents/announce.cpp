/*
 * Ties an MCP call to the session whose hook announced it, by tool name and argument hash.
 * Appending prunes by the new entry's time, not the clock; matching tests the age again, because
 * entries can expire between two appends.
 */
#include "agents/announce.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"

namespace zv::agents {

std::string agentArgsHash(std::string_view args) {
  std::string canon = "{}";
  if (!trimSpace(args).empty()) {
    auto v = parseJSON(args);
    if (v.isOk() && !v.value().is_null()) canon = canonicalJSON(v.value());
  }
  return sha256Hex(canon).substr(0, 32);
}

std::string agentToolShortName(std::string_view hostTool) {
  size_t at = hostTool.rfind("__");
  if (at != std::string_view::npos) hostTool = hostTool.substr(at + 2);
  return std::string(trimSpace(hostTool));
}

void announceAppend(std::deque<AgentAnnounce>& list, AgentAnnounce a) {
  const SysTime at = a.At;
  std::erase_if(list, [&](const AgentAnnounce& x) { return at - x.At >= kAnnounceTTL; });
  list.push_back(std::move(a));
  while (list.size() > kAgentAnnounceMax)
    list.pop_front();
}

std::string announceMatch(std::deque<AgentAnnounce>& list, std::string_view tool,
                          std::string_view hash, SysTime now) {
  auto first = list.end();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (now - it->At >= kAnnounceTTL || it->Tool != tool || it->Hash != hash) continue;
    if (first == list.end()) {
      // The scan goes on after the first hit, because a later hit from another session makes the
      // call ambiguous. Erasing waits until the whole list has been checked.
      first = it;
    } else if (it->Session != first->Session) {
      return {};  // two sessions announced the same call
    }
  }
  if (first == list.end()) return {};
  std::string code = first->Session;
  list.erase(first);
  return code;
}

}  // namespace zv::agents
