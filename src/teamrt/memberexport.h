// The member export of the manager view (GET
// /api/project/{id}/manager/member-export?email=…&format=zip|json): all that
// one member authored in a team project (timeline events, memory records,
// notes with their history, checkpoints, code maps), with the member's tasks,
// standup reports and usage rows, as a zip package or as one JSON document,
// streamed to the client and then recorded on the timeline as an audit
// event. Only what this machine holds is in it; never the chat.
//
// The timeline is never held: the package keeps the count of the member's
// events (and the lock events), and the writers walk the timeline again up
// to the newest event the count saw. The zip needs no count ahead (its
// manifest comes last): its first entry's walk counts them. The zip goes through the streaming zip
// writer (teamrt/zipstream.h); a failure part-way (a store error, a client
// that hung up) ends the answer without its closing chunk and records no
// audit event.
//
// Thread-safety: an export owns its package and writers and runs on one
// request worker; the reports source is a seam of the run's services object.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "projects/dbs.h"
#include "projects/eventexport.h"
#include "projects/teamstub.h"
#include "tasks/taskroutes.h"
#include "web/request.h"

namespace zv::teamrt {

// The standup reports of a project as JSON, in the reports area's list
// order; filled by that area (it lies above this one). Unset: none.
using MemberReportsSource = std::function<std::vector<Json>(const projects::SessionsDBPtr&)>;
void setMemberReportsSource(MemberReportsSource src);

struct MemberPackage {
  std::string projectID, projectName, teamID;
  std::string email;   // trimmed, lower case
  std::string userID;  // of the roster member; "" when none
  std::optional<projects::TeamMember> member;
  SysTime generatedAt{};
  std::string generatedBy;
  // The member's timeline events: whether they were counted, their number,
  // the number of lock events among them (kind "lock", and kind "file" with
  // action "failed") and the time of the last one (the writers stop there).
  bool eventsCounted = false;
  int64_t events = 0, locks = 0;
  SysTime eventsUntil{};
  Json memories = Json::array(), notes = Json::array(), checkpoints = Json::array(),
       codemaps = Json::array(), tasks = Json::array(), reports = Json::array(),
       usage = Json::array(), usagePlans = Json::array();

  // events + memories + notes + checkpoints + codemaps + tasks + reports.
  int64_t total() const;
  Json counts() const;
};

// Everything but the events themselves, which are counted (with
// countEvents) or left to the zip writer. `member` unset.
Result<MemberPackage> buildMemberPackage(const tasks::ManagerCtx& c, const std::string& email,
                                         const std::string& userID, SysTime now,
                                         bool countEvents = true);
// Whether the timeline holds at least one event of the member.
Result<bool> memberHasEvents(const tasks::ManagerCtx& c, const std::string& email,
                             const std::string& userID);

// The zip package into out; the first failure ends it. Events not counted
// yet are counted into pkg on the way.
Status writeMemberZip(const projects::ExportSink& out, const projects::StorePtr& store,
                      const tasks::ManagerCtx& c, MemberPackage& pkg);
// The JSON form: one document indented by two blanks, ending in a line feed.
Status writeMemberJSON(const projects::ExportSink& out, const tasks::ManagerCtx& c,
                       const MemberPackage& pkg);

// GET "member-export" (owner and admins).
void apiManagerMemberExport(web::Response& w, web::Request& r, const std::string& project);

}  // namespace zv::teamrt
