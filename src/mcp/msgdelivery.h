// The delivery of agents' pending messages in front of a tool answer: the
// reader's delivery block (writes/agentmsg.h) is put before the text of the
// answer's first content item.
//
// Thread-safety: any thread (the message store has its own lock).
#pragma once

#include <string>
#include <string_view>

#include "mcp/types.h"

namespace zv::mcp {

// The reply with the reader's pending messages in front of its first text
// item (unchanged when it has none, or when nothing is pending).
McpResp prependDeliveryToResp(McpResp reply, const std::string& root, std::string_view reader);

}  // namespace zv::mcp
