/*
 * Answers the team chat requests: listing and posting messages, listing channels, marking them
 * read, and creating or closing groups. Every handler first gets the project's local store from
 * chatProjectStore, which also checks team membership; those that work on one channel then pass
 * chatChannelAccess. Posts and group changes are written to the local store first and published to
 * the team afterwards, so a failed write publishes nothing. Read marks live in one mutex-guarded
 * map that is loaded on first use and saved to a state file whenever a mark advances. People are
 * compared by trimmed, lower-case identity throughout.
 */
#include "teamrt/chatapi.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/statedir.h"
#include "base/text.h"
#include "memory/teamauthor.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "team/apply.h"
#include "team/pfactive.h"
#include "team/runtime.h"
#include "teamrt/apiparts.h"
#include "teamrt/teamapi.h"

namespace zv::teamrt {

namespace {

// Body limits handed to readBodyObject: 65536 is 64 KiB for the read and group requests, 1048576
// is 1 MiB for posts, which carry the message text.
constexpr size_t kChatBodyMax = 65536;
constexpr size_t kChatPostBodyMax = 1048576;

std::string lowerTrim(std::string_view s) {
  return asciiLower(trimSpace(s));
}

// Brings the own identity into the same form as the emails from activeMembersOf, so the two can be
// compared with plain ==.
std::string me() {
  return lowerTrim(projects::teamAuthorIdentity());
}

// ---- Read marks ----------------------------------------------------------------

struct ChatReadState {
  std::mutex mu;
  bool loaded = false;                       // guarded by mu
  // Keys come from chatReadKey; values are RFC 3339 times kept as text and parsed on each lookup.
  std::map<std::string, std::string> marks;  // guarded by mu
};

ChatReadState& readState() {
  return projects::services().state<ChatReadState>();
}

std::string chatReadKey(const std::string& identity, const std::string& projectID,
                        const std::string& channel) {
  return lowerTrim(identity) + "|" + projectID + "|" + team::canonicalChatChannel(channel);
}

// The caller must hold s.mu.
void loadMarksLocked(ChatReadState& s) {
  if (s.loaded) return;
  // Set before the read, so a missing or malformed file is tried only once and then counts as
  // having no marks.
  s.loaded = true;
  Result<std::string> text = readFile(stateFile(chatReadFileName()));
  if (!text) return;
  // With exceptions turned off, bad JSON gives a discarded value, which the object check below
  // rejects.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return;
  std::map<std::string, std::string> marks;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // One value that is not a string drops the whole file. Entries are collected in a local map,
    // so no partial set reaches s.marks.
    if (!it.value().is_string()) return;
    marks[it.key()] = it.value().get<std::string>();
  }
  s.marks = std::move(marks);
}

// ---- Bodies and queries ------------------------------------------------------------

std::optional<int64_t> parseInt(std::string_view s) {
  // std::from_chars does not accept a leading plus sign, so it is removed first and "+5" reads as
  // 5.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole text and fit in 64 bits: "12a", an empty string and an
  // overflowing value all give nullopt, which the callers turn into their default.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

void writeAccessError(web::Response& w, const ChatAccessError& e) {
  writeErr(w, e.status, e.message);
}

std::string notActive(const std::string& identity) {
  return identity + " is not an active member of this team";
}

// The known team's first project, "" when none.
std::string firstProjectOf(const std::string& teamID) {
  std::optional<TeamInfo> t = teamByID(teamID);
  if (!t || t->projects.empty()) return {};
  return t->projects.front().projectID;
}

}  // namespace

std::string chatReadFileName() {
  return "zorvane.teamchatread";
}

// ---- Members ----------------------------------------------------------------------

std::vector<TeamMember> activeMembersOf(const std::vector<TeamMember>& members) {
  std::vector<TeamMember> out;
  std::set<std::string> seen;
  for (const TeamMember& m : members) {
    if (!m.Status.empty() && m.Status != "active") continue;
    std::string email = lowerTrim(m.Email);
    if (email.empty() || !seen.insert(email).second) continue;
    TeamMember c = m;
    c.Email = std::move(email);
    out.push_back(std::move(c));
  }
  return sortTeamMembers(std::move(out));
}

// Prefers the member list already held for the team, with online state added, and asks the team
// service only when that list is missing or empty. An error therefore always comes from the fetch.
Result<std::vector<TeamMember>> teamActiveMembers(const std::string& teamID) {
  if (std::optional<TeamInfo> t = teamByID(teamID); t && !t->members.empty())
    return activeMembersOf(withOnline(teamID, t->members));
  Result<std::vector<TeamMember>> fetched = fetchTeamMembers(teamID);
  if (!fetched) return fetched.status();
  return activeMembersOf(*fetched);
}

// Looks in the list at hand first and fetches a fresh one only when the person is not in it, so
// someone who has just joined is still found. A failed fetch counts as not active.
bool teamMemberIsActiveNow(const std::string& teamID, const std::string& identity) {
  const std::string who = lowerTrim(identity);
  if (who.empty()) return false;
  auto holds = [&](const std::vector<TeamMember>& ms) {
    for (const TeamMember& m : ms)
      if (m.Email == who) return true;
    return false;
  };
  if (Result<std::vector<TeamMember>> ms = teamActiveMembers(teamID); ms && holds(*ms)) return true;
  Result<std::vector<TeamMember>> fresh = fetchTeamMembers(teamID);
  return fresh && holds(activeMembersOf(*fresh));
}

// ---- Access -----------------------------------------------------------------------

ChatAccess chatChannelAccess(const std::string& teamID, const std::string& projectID,
                             const projects::SessionsDBPtr& store, const std::string& channel,
                             bool forWriting) {
  // Access is granted when error stays unset. The result carries the channel in canonical form,
  // which callers should use from then on, and the group only when the channel is one.
  ChatAccess a;
  std::optional<team::ChatChannel> c = team::parseChatChannel(channel);
  if (!c) {
    a.error =
        ChatAccessError{400, "channel must be \"team\", \"dm:<email>|<email>\" or \"group:<id>\""};
    return a;
  }
  a.channel = c->canonical;
  const std::string self = me();
  if (c->kind == "group") {
    std::optional<team::TeamChatGroup> g = team::getChatGroup(store, projectID, c->first);
    if (!g) {
      a.error = ChatAccessError{404, "no such group"};
      return a;
    }
    // Team admins reach groups they are not a member of; chatChannelsFor lists groups by the same
    // rule.
    if (!team::HasMember(*g, self) && !teamIsAdmin(teamID)) {
      a.error = ChatAccessError{403, "you are not in this group"};
      return a;
    }
    // Only writing is refused for a closed group; its history stays readable.
    if (forWriting && g->closedAt) {
      a.error = ChatAccessError{409, "this group is closed"};
      return a;
    }
    a.group = std::move(g);
  } else if (c->kind == "dm") {
    // Admins get no exception here: a direct channel opens only for its two people.
    if (self != c->first && self != c->second) {
      a.error = ChatAccessError{403, "this direct channel is not yours"};
      return a;
    }
    const std::string& other = self == c->first ? c->second : c->first;
    // Posting needs the other side to be an active member still, while reading the old
    // conversation does not.
    if (forWriting && !teamMemberIsActiveNow(teamID, other)) {
      a.error = ChatAccessError{404, notActive(other)};
      return a;
    }
  }
  // The team channel gets here with no check beyond parsing. It relies on chatProjectStore having
  // confirmed the membership before.
  return a;
}

// ---- Read marks ---------------------------------------------------------------------

SysTime chatLastRead(const std::string& identity, const std::string& projectID,
                     const std::string& channel) {
  ChatReadState& s = readState();
  std::lock_guard lk(s.mu);
  loadMarksLocked(s);
  auto it = s.marks.find(chatReadKey(identity, projectID, channel));
  // No mark, like one that cannot be parsed, gives the zero time, so messages of others count as
  // unread.
  if (it == s.marks.end()) return SysTime{};
  Result<SysTime> t = parseRFC3339(it->second);
  return t ? *t : SysTime{};
}

void setChatLastRead(const std::string& identity, const std::string& projectID,
                     const std::string& channel, SysTime at) {
  ChatReadState& s = readState();
  std::lock_guard lk(s.mu);
  loadMarksLocked(s);
  const std::string key = chatReadKey(identity, projectID, channel);
  // A mark only moves forward: with 12:00 stored, a call for 11:00 or 12:00 returns without
  // saving. A stored time that cannot be parsed is replaced.
  if (auto it = s.marks.find(key); it != s.marks.end())
    if (Result<SysTime> old = parseRFC3339(it->second); old && !(at > *old)) return;
  s.marks[key] = formatRFC3339NanoUTC(at);
  Json j = Json::object();
  for (const auto& [k, v] : s.marks)
    j[k] = v;
  // The whole map is written while the lock is still held, so two updates cannot save in the wrong
  // order. If the write fails, the mark still applies in memory.
  if (Status st = writeFileAtomic(stateFile(chatReadFileName()), encodeJSONIndent(j, 2), 0600);
      !st.isOk())
    logLine(fmt::format("cannot persist chat read marks: {}", st.message()));
}

// ---- Channel list ---------------------------------------------------------------------

Json chatChannelRowToJson(const ChatChannelRow& row) {
  Json j;
  j["channel"] = row.channel;
  j["kind"] = row.kind;
  j["name"] = row.name;
  j["members"] = row.members;
  j["unread"] = row.unread;
  // Optional fields appear only when they carry something, so a channel without messages has no
  // last_at or last_text, while unread is present even at zero.
  if (row.lastAt != SysTime{}) j["last_at"] = formatRFC3339NanoUTC(row.lastAt);
  if (!row.lastText.empty()) j["last_text"] = row.lastText;
  if (row.closed) j["closed"] = true;
  if (row.online) j["online"] = true;
  return j;
}

// Works in three steps: tally the stored messages by channel, build the rows this person may see,
// then join the two by channel name. The only error it returns is a member list that could not be
// had.
Result<std::vector<ChatChannelRow>> chatChannelsFor(const projects::SessionsDBPtr& store,
                                                    const std::string& teamID,
                                                    const std::string& projectID) {
  Result<std::vector<TeamMember>> members = teamActiveMembers(teamID);
  // Teams known through the platform link carry no member list, and the team
  // service is not reached through it: the channels that need no member list
  // (the team's and the groups) are still listed, without direct ones.
  if (!members && team::pfActiveTeam()) members = std::vector<TeamMember>{};
  if (!members) return members.status();
  const std::string self = me();
  std::optional<TeamInfo> known = teamByID(teamID);
  const std::string shown = known ? known->name : teamID;

  // Running figures of one channel. The any flag tells its first message apart, since a new map
  // entry starts out with zero times.
  struct Tally {
    SysTime readMark{};
    SysTime lastAt{};
    std::string lastText;
    int64_t unread = 0;
    bool any = false;
  };
  std::map<std::string, Tally> tally;
  for (const team::TeamChatMessage& m : team::listChatMessagesWhere(store, projectID, 0)) {
    Tally& t = tally[m.channel];
    if (!t.any) {
      t.any = true;
      // The read mark is looked up once per channel, at its first message, rather than for each
      // message.
      t.readMark = chatLastRead(self, projectID, m.channel);
      t.lastAt = m.createdAt;
      t.lastText = m.text;
    } else if (!(m.createdAt < t.lastAt)) {
      // On equal times the message listed later replaces the earlier one, so the preview follows
      // the list order.
      t.lastAt = m.createdAt;
      t.lastText = m.text;
    }
    // Own messages never count, and a message exactly at the mark is read: with a mark of 12:00, a
    // colleague's messages at 12:00 and 12:01 give one unread.
    if (lowerTrim(m.author) != self && m.createdAt > t.readMark) ++t.unread;
  }

  std::vector<ChatChannelRow> rows;
  ChatChannelRow teamRow{"team", "team", shown};
  for (const TeamMember& m : *members)
    teamRow.members.push_back(m.Email);
  rows.push_back(std::move(teamRow));
  const bool admin = teamIsAdmin(teamID);
  for (const team::TeamChatGroup& g : team::listChatGroups(store, projectID)) {
    if (!admin && !team::HasMember(g, self)) continue;
    ChatChannelRow row{"group:" + g.id, "group", g.name, g.members};
    row.closed = g.closedAt.has_value();
    rows.push_back(std::move(row));
  }
  for (const TeamMember& m : *members) {
    // Nobody gets a direct channel to themselves. The others each get a row, even if no message
    // has been exchanged yet.
    if (m.Email == self) continue;
    ChatChannelRow row{
        team::dmChannel(self, m.Email), "dm", m.Name.empty() ? m.Email : m.Name, {self, m.Email}};
    row.online = m.Online;
    rows.push_back(std::move(row));
  }
  for (ChatChannelRow& row : rows) {
    // Tallies without a matching row, such as those of groups hidden from this person, are left
    // out. Rows without a tally keep zero unread.
    auto it = tally.find(row.channel);
    if (it == tally.end()) continue;
    row.unread = it->second.unread;
    row.lastAt = it->second.lastAt;
    row.lastText = it->second.lastText;
  }
  return rows;
}

// ---- Project store ---------------------------------------------------------------------

ChatProjectStore chatProjectStore(web::Response& w, const std::string& teamID,
                                  const std::string& projectID) {
  // On failure the error answer is already written and store stays null, so a caller must test
  // store and return without writing anything more.
  ChatProjectStore out;
  if (teamID.empty() || projectID.empty()) {
    writeErr(w, 400, "team_id and project_id required");
    return out;
  }
  // Membership is tested before the folder, so someone outside the team is not told whether the
  // project has one here.
  if (teamRoleAnywhere(teamID).empty()) {
    writeErr(w, 403, "not a member of that team");
    return out;
  }
  const std::string folder = teamProjectPath(projectID);
  if (folder.empty()) {
    writeErr(w, 409, "this project has no folder on this machine yet");
    return out;
  }
  Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(folder);
  // Covers both a failed lookup and one that succeeds with a null store.
  if (!sdb || !*sdb) {
    writeErr(w, 503, "local store unavailable");
    return out;
  }
  out.store = *sdb;
  out.folder = folder;
  return out;
}

// ---- Handlers ----------------------------------------------------------------------------

void apiTeamChatList(web::Response& w, web::Request& r) {
  const std::string teamID = r.queryValue("team_id");
  const std::string projectID = r.queryValue("project_id");
  ChatProjectStore ps = chatProjectStore(w, teamID, projectID);
  if (!ps.store) return;
  ChatAccess a = chatChannelAccess(teamID, projectID, ps.store, r.queryValue("channel"), false);
  if (a.error) return writeAccessError(w, *a.error);
  int64_t limit = parseInt(r.queryValue("limit")).value_or(0);
  // A missing, malformed, zero or negative limit becomes 200.
  if (limit <= 0) limit = 200;
  // Keeps the cast to int below in range: 3000000000 is lowered to 2147483647.
  if (limit > INT32_MAX) limit = INT32_MAX;
  const int64_t since = parseInt(r.queryValue("since_seq")).value_or(0);
  Json messages = Json::array();
  for (const team::TeamChatMessage& m :
       team::listChatChannel(ps.store, projectID, a.channel, since, static_cast<int>(limit)))
    messages.push_back(team::chatMessageToJson(m));
  Json j;
  j["ok"] = true;
  j["channel"] = a.channel;
  j["messages"] = std::move(messages);
  // Derived from the last sequence number of the whole project, not of this channel, so it can lie
  // well past the last message returned here.
  j["next_seq"] = team::chatLastSeq(ps.store, projectID) + 1;
  j["applied_seq"] = team::teamAppliedSeq(ps.store, teamID, projectID);
  writeJSON(w, j);
}

void apiTeamChatPost(web::Response& w, web::Request& r) {
  std::optional<nlohmann::json> body = readBodyObject(r, kChatPostBodyMax);
  const std::string teamID = body ? textOf(*body, "team_id") : "";
  const std::string projectID = body ? textOf(*body, "project_id") : "";
  const std::string text = body ? std::string(trimSpace(textOf(*body, "text"))) : "";
  // A body that could not be read leaves all three texts empty and ends here, so body surely holds
  // a value where it is used below.
  if (teamID.empty() || projectID.empty() || text.empty())
    return writeErr(w, 400, "team_id, project_id and text required");
  ChatProjectStore ps = chatProjectStore(w, teamID, projectID);
  if (!ps.store) return;
  ChatAccess a = chatChannelAccess(teamID, projectID, ps.store, textOf(*body, "channel"), true);
  if (a.error) return writeAccessError(w, *a.error);
  team::TeamChatMessage m;
  m.id = projects::newEventID();
  m.teamID = teamID;
  m.projectID = projectID;
  m.author = projects::teamAuthorIdentity();
  m.text = text;
  m.threadID = textOf(*body, "thread_id");
  m.channel = a.channel;
  m.createdAt = team::teamWallNow();
  if (Status st = team::putChatMessage(ps.store, &m); !st.isOk())
    return writeErr(w, 500, st.message());
  team::TeamChatMessage copy = m;
  // The sequence number belongs to this machine's store, so the published copy goes out with zero,
  // while the answer below shows the stored message m.
  copy.seq = 0;
  projects::TeamShareResult share =
      projects::publishTeamEvent(ps.folder, "chat", team::chatMessageToJson(copy));
  // Posting also marks the channel read up to the new message, which covers earlier messages of
  // others as well.
  setChatLastRead(m.author, projectID, m.channel, m.createdAt);
  Json j;
  j["ok"] = true;
  j["message"] = team::chatMessageToJson(m);
  // A message that could not be shared is already stored, so the share result goes into the answer
  // instead of failing the request.
  memory::writeTeamShareJSON(w, std::move(j), share);
}

void apiTeamChatChannels(web::Response& w, web::Request& r) {
  const std::string teamID = r.queryValue("team_id");
  const std::string projectID = r.queryValue("project_id");
  ChatProjectStore ps = chatProjectStore(w, teamID, projectID);
  if (!ps.store) return;
  Result<std::vector<ChatChannelRow>> rows = chatChannelsFor(ps.store, teamID, projectID);
  // The only failure here is the member list from the team service, hence a gateway error.
  if (!rows) return writeErr(w, 502, rows.message());
  Json list = Json::array();
  for (const ChatChannelRow& row : *rows)
    list.push_back(chatChannelRowToJson(row));
  Json j;
  j["ok"] = true;
  j["channels"] = std::move(list);
  j["me"] = me();
  writeJSON(w, j);
}

void apiTeamChatRead(web::Response& w, web::Request& r) {
  std::optional<nlohmann::json> body = readBodyObject(r, kChatBodyMax);
  if (!body) return writeErr(w, 400, "invalid body");
  const std::string teamID = textOf(*body, "team_id");
  const std::string projectID = textOf(*body, "project_id");
  ChatProjectStore ps = chatProjectStore(w, teamID, projectID);
  if (!ps.store) return;
  ChatAccess a = chatChannelAccess(teamID, projectID, ps.store, textOf(*body, "channel"), false);
  if (a.error) return writeAccessError(w, *a.error);
  SysTime mark = team::teamWallNow();
  std::vector<team::TeamChatMessage> last =
      team::listChatChannel(ps.store, projectID, a.channel, 0, 1);
  // A message may carry a time ahead of this clock, for instance from another machine, and would
  // stay unread with a mark of now. With 12:00 here and 12:03 on the message, the mark becomes
  // 12:03.
  if (!last.empty() && last.back().createdAt > mark) mark = last.back().createdAt;
  setChatLastRead(projects::teamAuthorIdentity(), projectID, a.channel, mark);
  Json j;
  j["ok"] = true;
  j["channel"] = a.channel;
  j["read_at"] = formatRFC3339NanoUTC(mark);
  writeJSON(w, j);
}

void apiTeamChatGroupCreate(web::Response& w, web::Request& r) {
  std::optional<nlohmann::json> body = readBodyObject(r, kChatBodyMax);
  if (!body) return writeErr(w, 400, "invalid body");
  const std::string name(trimSpace(textOf(*body, "name")));
  if (name.empty()) return writeErr(w, 400, "name required");
  const std::string teamID = textOf(*body, "team_id");
  const std::string projectID = textOf(*body, "project_id");
  ChatProjectStore ps = chatProjectStore(w, teamID, projectID);
  if (!ps.store) return;
  if (!teamIsAdmin(teamID))
    return writeErr(w, 403, "only the team owner or an admin can create a group");
  Result<std::vector<TeamMember>> active = teamActiveMembers(teamID);
  if (!active) return writeErr(w, 502, active.message());
  const std::string self = me();
  // The creator is always a member and comes first, whether named in the request or not.
  std::vector<std::string> members{self};
  // The list is optional; without an array the group holds just its creator.
  if (auto it = body->find("members"); it != body->end() && it->is_array()) {
    for (const nlohmann::json& v : *it) {
      if (!v.is_string()) continue;
      std::string id = lowerTrim(v.get<std::string>());
      if (id.empty() || std::find(members.begin(), members.end(), id) != members.end()) continue;
      bool isActive = false;
      for (const TeamMember& m : *active)
        if (m.Email == id) isActive = true;
      // The list fetched above answers the usual case, and only a name missing from it costs
      // another lookup. One person who is not active refuses the whole request, before anything is
      // stored.
      if (!isActive && !teamMemberIsActiveNow(teamID, id)) return writeErr(w, 404, notActive(id));
      members.push_back(std::move(id));
    }
  }
  team::TeamChatGroup g;
  g.id = projects::newEventID();
  g.teamID = teamID;
  g.name = name;
  g.members = std::move(members);
  g.createdBy = self;
  g.createdAt = team::teamWallNow();
  if (Status st = team::putChatGroup(ps.store, projectID, g); !st.isOk())
    return writeErr(w, 500, st.message());
  // The group exists locally by now, so a failure to share it is logged and the request still
  // succeeds.
  projects::logIfUnshared(
      "chat group", projects::publishTeamEvent(ps.folder, "chat_group", team::chatGroupToJson(g)));
  Json j;
  j["ok"] = true;
  j["group"] = team::chatGroupToJson(g);
  j["channel"] = "group:" + g.id;
  writeJSON(w, j);
}

void apiTeamChatGroupClose(web::Response& w, web::Request& r) {
  std::optional<nlohmann::json> body = readBodyObject(r, kChatBodyMax);
  const std::string teamID = body ? textOf(*body, "team_id") : "";
  const std::string groupID = body ? std::string(trimSpace(textOf(*body, "group_id"))) : "";
  if (teamID.empty() || groupID.empty()) return writeErr(w, 400, "team_id and group_id required");
  std::string projectID = textOf(*body, "project_id");
  // The project id is optional here and falls back to the team's first known project. If there is
  // none it stays empty, and chatProjectStore answers with 400.
  if (projectID.empty()) projectID = firstProjectOf(teamID);
  ChatProjectStore ps = chatProjectStore(w, teamID, projectID);
  if (!ps.store) return;
  if (!teamIsAdmin(teamID))
    return writeErr(w, 403, "only the team owner or an admin can close a group");
  std::optional<team::TeamChatGroup> g = team::getChatGroup(ps.store, projectID, groupID);
  if (!g) return writeErr(w, 404, "no such group");
  // Closing a closed group succeeds without a change: the first closing time is kept, and nothing
  // is stored or published again.
  if (!g->closedAt) {
    g->closedAt = team::teamWallNow();
    if (Status st = team::putChatGroup(ps.store, projectID, *g); !st.isOk())
      return writeErr(w, 500, st.message());
    projects::logIfUnshared("chat group", projects::publishTeamEvent(ps.folder, "chat_group",
                                                                     team::chatGroupToJson(*g)));
  }
  Json j;
  j["ok"] = true;
  j["group"] = team::chatGroupToJson(*g);
  writeJSON(w, j);
}

}  // namespace zv::teamrt
