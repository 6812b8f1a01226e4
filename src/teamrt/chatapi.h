// Team chat as the dashboard reaches it: the team channel, direct channels
// of two members and the groups an owner or admin sets up, per team project.
// Messages and groups live in the project folder's store (team/chat.h) and
// travel as team events of kinds "chat" and "chat_group"; each person's
// read position per channel is kept in the state file
// "zorvane.teamchatread" ({"<identity>|<project id>|<channel>": RFC 3339
// UTC}), from which the channel list counts unread messages.
//
// Identities are the team author identity trimmed and lower-cased ("me");
// members are matched by their e-mail in the same form.
//
// Routes (served by the team router, teamapi.h):
//   GET  /api/teams/chat              apiTeamChatList
//   POST /api/teams/chat              apiTeamChatPost
//   GET  /api/teams/chat/channels     apiTeamChatChannels
//   POST /api/teams/chat/read         apiTeamChatRead
//   POST /api/teams/chat/group        apiTeamChatGroupCreate
//   POST /api/teams/chat/group/close  apiTeamChatGroupClose
// Refusals are {"error": text} with their status.
//
// Thread-safety: every function is safe from any thread. One lock (in the
// run's services object) guards the read-mark table, its one load and the
// writing of its file; stores are written in their own transactions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "projects/dbs.h"
#include "team/chat.h"
#include "teamrt/state.h"
#include "web/request.h"

namespace zv::teamrt {

// "zorvane.teamchatread".
std::string chatReadFileName();

// The members whose status is empty or "active" and whose e-mail is not
// empty, the first per e-mail (trimmed, lower-cased, and so written), in
// member order.
std::vector<TeamMember> activeMembersOf(const std::vector<TeamMember>& members);
// The known team's members (online marked) when it has some, else the team
// service's list; active ones only.
Result<std::vector<TeamMember>> teamActiveMembers(const std::string& teamID);
// The identity is the e-mail of an active member (the known list, else a
// fresh list from the team service); false for "" or a failed fetch.
bool teamMemberIsActiveNow(const std::string& teamID, const std::string& identity);

// An access refusal: an HTTP status and its text.
struct ChatAccessError {
  int status = 0;
  std::string message;
};
struct ChatAccess {
  std::string channel;  // canonical
  std::optional<team::TeamChatGroup> group;
  std::optional<ChatAccessError> error;
};
ChatAccess chatChannelAccess(const std::string& teamID, const std::string& projectID,
                             const projects::SessionsDBPtr& store, const std::string& channel,
                             bool forWriting);

// The read mark of the identity in the channel; the zero time when none.
SysTime chatLastRead(const std::string& identity, const std::string& projectID,
                     const std::string& channel);
// Moves the mark forward (never back) and writes the table to its file.
void setChatLastRead(const std::string& identity, const std::string& projectID,
                     const std::string& channel, SysTime at);

// One row of the channel list.
struct ChatChannelRow {
  std::string channel, kind, name;
  std::vector<std::string> members;
  int64_t unread = 0;
  SysTime lastAt{};
  std::string lastText;
  bool closed = false, online = false;
};
Json chatChannelRowToJson(const ChatChannelRow& row);
Result<std::vector<ChatChannelRow>> chatChannelsFor(const projects::SessionsDBPtr& store,
                                                    const std::string& teamID,
                                                    const std::string& projectID);

// The team project's store and folder; answers the refusal itself (store
// null) when there is none.
struct ChatProjectStore {
  projects::SessionsDBPtr store;
  std::string folder;
};
ChatProjectStore chatProjectStore(web::Response& w, const std::string& teamID,
                                  const std::string& projectID);

void apiTeamChatList(web::Response& w, web::Request& r);
void apiTeamChatPost(web::Response& w, web::Request& r);
void apiTeamChatChannels(web::Response& w, web::Request& r);
void apiTeamChatRead(web::Response& w, web::Request& r);
void apiTeamChatGroupCreate(web::Response& w, web::Request& r);
void apiTeamChatGroupClose(web::Response& w, web::Request& r);

}  // namespace zv::teamrt
