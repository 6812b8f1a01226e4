// Messages between agents: the in-memory message store (per project, under
// the root with trailing slashes and backslashes removed; at most 50 messages
// a project, one hour of life unless told otherwise) and the delivery of a
// reader's pending messages in front of a tool answer.
//
// A message is pending for a reader when it was not delivered to that reader,
// was not sent by that reader, and is addressed to all or to exactly that
// reader. Fetching marks the messages delivered to that reader only.
//
// Thread-safety: one process-wide mutex guards the store; delivery callbacks
// run after it is let go. All functions are safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "mcp/types.h"

namespace zv::mcp {

struct DeliveredMsg {
  std::string from;
  std::string to;  // empty: all
  std::string text;
  SysTime created{};
};

struct AgentMsgFetch {
  std::vector<DeliveredMsg> messages;
  size_t stillPending = 0;
};

// Fetches up to n pending messages (n <= 0: all), oldest first, and marks
// them delivered to the reader.
AgentMsgFetch agentMsgFetchN(const std::string& root, std::string_view reader, int n);

// Deposits a message (text over 500 characters: its first 499 and "…");
// nothing when from or text is empty after trimming. ttl 0 means one hour.
// With withEvent, the timeline hook (setAgentMsgEventHook) is told.
void agentMsgPostOpt(const std::string& root, std::string_view from, std::string_view to,
                     std::string_view text, std::chrono::seconds ttl,
                     std::string_view preDeliveredReader, std::function<void()> onDelivered,
                     bool withEvent);

// The delivery text for up to three pending messages; empty when none.
std::string agentMsgDeliveryBlock(const std::string& root, std::string_view reader);

// The reply with the reader's pending messages in front of its first text
// item (unchanged when it has none, or when nothing is pending).
McpResp prependDeliveryToResp(McpResp reply, const std::string& root, std::string_view reader);

// Called for each deposit made with withEvent (the timeline's "agent"/"message"
// event); none by default.
void setAgentMsgEventHook(
    std::function<void(const std::string& root, const DeliveredMsg& msg)> hook);

// Empties the store (tests).
void resetAgentMsgsForTest();

}  // namespace zv::mcp
