// The team chat store of a folder, the canonical channel names and the chat
// groups. (The share-status fields of a record's REST answer are
// memory::writeTeamShareJSON.)
//
// Bucket "chat" of the folder's knowledge database:
//   message  key "%s:%s:%019d:%s" (chatKey) of team project id, the creation
//            day in UTC (YYYYMMDD), the creation time in Unix nanoseconds
//            and the message id; value the message's JSON
//   counter  key a zero byte, "seq:" and the team project id; value 8 bytes
//            big-endian, the last number given here for that team project
// A message whose key is present is never written again: it keeps its first
// number (a message applied twice or echoed back).
//
// Bucket "chat_groups": key team project id ":" group id, value the group's
// JSON.
//
// Channels: "team" (also for an empty name or "team" in any case), "dm:" with
// the two persons (trimmed, lower-cased, the smaller first) joined by "|",
// "group:" and the trimmed group id (case kept); anything else unchanged.
//
// Thread-safety: safe from any thread; the counter is read and written in
// the message's own transaction, so two messages never share a number.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "projects/dbs.h"
#include "projects/teamstub.h"

namespace zv::kv {
class Tx;
}

namespace zv::team {

inline constexpr std::string_view kChatBucket = "chat";
inline constexpr std::string_view kChatGroupsBucket = "chat_groups";

// One message; JSON members in field order ("thread_id" left out when empty,
// "seq" when 0).
struct TeamChatMessage {
  std::string id;
  std::string teamID;
  std::string projectID;
  std::string author;
  std::string text;
  std::string threadID;
  std::string channel;
  int64_t seq = 0;
  SysTime createdAt{};
};
Json chatMessageToJson(const TeamChatMessage& m);
Result<TeamChatMessage> chatMessageFromJson(std::string_view json);

std::string canonicalChatChannel(std::string_view channel);
// "dm:" + the smaller + "|" + the larger of the two, trimmed and lower-cased.
std::string dmChannel(std::string_view a, std::string_view b);

std::string chatKey(const TeamChatMessage& m);
// Fills an empty id and a zero creation time, makes the channel canonical
// and stores the message in its own write transaction; its seq is set on
// return. "no knowledge store", "no message".
Status putChatMessage(const projects::SessionsDBPtr& sdb, TeamChatMessage* m);
// The store step inside the caller's transaction (the caller filled the
// defaults).
Status putChatMessageTx(kv::Tx& tx, TeamChatMessage& m);
// The team project's messages oldest first, channels canonical, those the
// filter keeps (all without one); with limit > 0 only the newest limit.
std::vector<TeamChatMessage> listChatMessagesWhere(
    const projects::SessionsDBPtr& sdb, const std::string& projectID, int limit,
    const std::function<bool(const TeamChatMessage&)>& filter = {});

// One chat group; JSON members id, team_id, name, members, created_by,
// created_at, closed_at (left out while open).
struct TeamChatGroup {
  std::string id;
  std::string teamID;
  std::string name;
  std::vector<std::string> members;
  std::string createdBy;
  SysTime createdAt{};
  std::optional<SysTime> closedAt;
};
Json chatGroupToJson(const TeamChatGroup& g);
Result<TeamChatGroup> chatGroupFromJson(std::string_view json);
// Stores or replaces the group (members trimmed and lower-cased). "no
// knowledge store", "chat group has no id".
Status putChatGroup(const projects::SessionsDBPtr& sdb, const std::string& projectID,
                    TeamChatGroup g);

}  // namespace zv::team
