/*
 * Checks a reply's shape step by step, then rewrites its first content item's text in place.
 */
#include "mcp/msgdelivery.h"

#include <nlohmann/json.hpp>

#include "writes/agentmsg.h"

namespace zv::mcp {

McpResp prependDeliveryToResp(McpResp reply, const std::string& root, std::string_view reader) {
  if (!reply.result || !reply.result->is_object()) return reply;
  auto c = reply.result->find("content");
  if (c == reply.result->end() || !c->is_array() || c->empty()) return reply;
  Json& item = (*c)[0];
  if (!item.is_object() || !item.contains("text") || !item["text"].is_string()) return reply;
  // Fetching uses up pending messages, so it follows the shape checks; done earlier, a reply
  // without text would lose them.
  std::string block = writes::agentMsgDeliveryBlock(root, reader);
  if (block.empty()) return reply;
  item["text"] = block + "\n" + item["text"].get<std::string>();
  return reply;
}

}  // namespace zv::mcp
