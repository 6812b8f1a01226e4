/*
 * Recognises a refused tool call purely by how its answer text begins, first against the fixed
 * heads and then against heads built from the tool's name.
 */
#include "mcp/refusals.h"

#include <string>

#include "base/agentname.h"

namespace zv::mcp {

const std::vector<std::string_view>& mcpRefusalHeads() {
  static const std::vector<std::string_view> heads = {
      "agent required: ",  // kAgentRequiredText
      "root \"",           // a root that names no indexed project
      "error: ",           // a store that could not write
  };
  return heads;
}

bool mcpRefusalText(std::string_view tool, std::string_view text) {
  for (std::string_view h : mcpRefusalHeads())
    if (text.substr(0, h.size()) == h) return true;
  // Without a name, the tails alone would become heads, and a text starting with ": agent
  // required: " would match.
  if (!tool.empty()) {
    for (std::string_view tail : {std::string_view(": you passed '"),
                                  std::string_view(": agent required: ")}) {
      const std::string own = std::string(tool) + std::string(tail);
      if (text.substr(0, own.size()) == own) return true;
    }
  }
  return false;
}

}  // namespace zv::mcp
