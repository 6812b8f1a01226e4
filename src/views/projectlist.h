// The dashboard's rail of projects: the enabled projects with their team
// context and unread counters, and the per-person seen marks the counters
// start from.
//
// Seen marks: key "<identity in lower case>|<project id>", value the time of
// the mark as RFC 3339 with nanoseconds (trailing zeros dropped, local offset,
// "Z" for UTC). Held in memory for the run and mirrored in the state file
// "zorvane.projectseen" (one JSON object, keys ascending, two-space indent,
// mode 0600, written atomically after every change). The file is read once, on
// first use; a failed read is not retried and leaves the marks empty.
//
// Counters: events of the timeline by somebody else since the mark (at most
// the 500 newest), team chat messages of the project's team project and
// connector failures. Only databases already open are read: listing projects
// never opens one.
//
// Routes: GET /api/projects (apiProjects), POST /api/project/{id}/seen
// (apiProjectSeen).
//
// Thread-safety: one lock (in the run's services object) guards the marks,
// their one-time load and every write of the file; counting takes no lock of
// its own. Every function is safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "base/timefmt.h"
#include "projects/dbs.h"
#include "projects/timeline.h"

namespace zv {
struct HttpResponse;
}
namespace zv::web {
class Request;
}

namespace zv::views {

using Json = nlohmann::ordered_json;

inline constexpr const char* kSeenMarksFile = "zorvane.projectseen";
inline constexpr int64_t kUnreadEventLimit = 500;

struct UnreadCounts {
  int64_t Total = 0;
  int64_t Chat = 0;
  int64_t Tasks = 0;
  int64_t Standups = 0;
  int64_t Locks = 0;
  int64_t Connectors = 0;
};
Json unreadCountsToJson(const UnreadCounts& u);

// One row of GET /api/projects.
struct ProjectRow {
  std::string ID;
  std::string Name;
  std::string Path;
  bool Shared = false;
  std::string TeamID;
  std::string TeamName;
  std::string TeamRole;
  std::string AppRole;  // "" outside any team, else "member" or "manager"
  std::string ShareMode;
  UnreadCounts Unread;
};
Json projectRowToJson(const ProjectRow& r);

// What the counters read of the team layers; absent members find nothing.
struct TeamChatMessage {
  std::string Author;
  SysTime CreatedAt{};
};
struct ConnectorItem {
  std::string LastError;
  SysTime LastErrorAt{};
};
struct ConnectorStatusReport {
  std::vector<ConnectorItem> Items;
};
struct ProjectListServices {
  // Every chat message kept for the team project, in key order.
  std::function<std::vector<TeamChatMessage>(const projects::SessionsDBPtr& sdb,
                                             const std::string& teamProjectID)>
      listChatMessagesWhere;
  // The connector status reports published in the project, newest first.
  std::function<std::vector<ConnectorStatusReport>(const projects::SessionsDBPtr& sdb)>
      publishedConnectorStatus;
};
// Installs the services for the current run (the run's services object).
void setProjectListServices(ProjectListServices s);

// The stored mark and false; with no usable mark, stores now and answers
// (now, true).
std::pair<SysTime, bool> unreadSeenAt(const std::string& identity, const std::string& projectID,
                                      SysTime now);
// Moves the mark forward to t; never back.
void setUnreadSeen(const std::string& identity, const std::string& projectID, SysTime t);

// "tasks", "standups", "locks" or "" for one timeline event, seen by me.
std::string classifyUnreadEvent(const std::string& me, const projects::Event& ev);

// The counters over one project's open databases (all zero with none).
UnreadCounts projectUnread(const projects::SessionsDBPtr& sdb, const std::string& teamProjectID,
                           const std::string& me, SysTime since);
// The counters of one project for the local person.
UnreadCounts projectUnreadFor(const AppProject& p, SysTime now);

void apiProjects(web::Request& r, HttpResponse& w);
void apiProjectSeen(web::Request& r, HttpResponse& w, const std::string& id);

}  // namespace zv::views
