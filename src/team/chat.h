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
// parseChatChannel accepts only "team", a "dm:" of two different non-empty
// parties and a "group:" whose id holds none of "|", ":", "/", "\\", " ".
//
// A received message passes chatReceiveCheck before it is stored: it may
// rebind the author to the verified sender and drops a message into a
// direct channel or group its author is not in.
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

// The messages of one canonical channel in stored order: with since > 0 only
// those numbered since or later, with limit > 0 only the newest limit.
std::vector<TeamChatMessage> listChatChannel(const projects::SessionsDBPtr& sdb,
                                             const std::string& projectID,
                                             const std::string& channel, int64_t since, int limit);
// The last number given in the team project here (0 when none or no store).
int64_t chatLastSeq(const projects::SessionsDBPtr& sdb, const std::string& projectID);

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
// The identity (trimmed, lower-cased) is one of the group's members.
bool HasMember(const TeamChatGroup& g, std::string_view identity);
// nullopt without a store, for an empty id, a missing entry or one that does
// not decode.
std::optional<TeamChatGroup> getChatGroup(const projects::SessionsDBPtr& sdb,
                                          const std::string& projectID, const std::string& groupID);
std::optional<TeamChatGroup> getChatGroupTx(kv::Tx& tx, const std::string& projectID,
                                            const std::string& groupID);
// The project's groups that decode, by created_at (stable over key order).
std::vector<TeamChatGroup> listChatGroups(const projects::SessionsDBPtr& sdb,
                                          const std::string& projectID);

// A channel name classified: kind "team", "dm" (first and second the two
// parties, first the smaller) or "group" (first the id).
struct ChatChannel {
  std::string canonical;
  std::string kind;
  std::string first, second;
};
std::optional<ChatChannel> parseChatChannel(std::string_view name);

// The check of a received message before it is stored (teamID the event's
// team, eventAuthor the verified author id of the event, group the lookup of
// a stored group of the project). When the team's member list is known and
// the named author is a person not tied to the verified sender, the author
// becomes the sender's e-mail from the list ("account <id>" without one).
// Then false (the message is dropped, with a log line) when the author is
// not a party of its direct channel, or is not in its stored group and may
// not be an owner or admin.
bool chatReceiveCheck(const std::string& teamID, const std::string& eventAuthor, TeamChatMessage& m,
                      const std::function<std::optional<TeamChatGroup>(const std::string&)>& group);

}  // namespace zv::team
