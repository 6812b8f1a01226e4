// The manager view's member list (GET /api/project/{id}/manager/members): the
// team's members as this project sees them, each with the agent labels of
// its timeline events, its newest event, its events of the last 30 calendar
// days and its tasks; authors with an e-mail address who are on the timeline
// but no longer in the team follow as "former" rows. Also the member test
// of the manager's per-member views (memberMatcher).
//
// Only what this machine holds counts: its own records and the teammates'
// records it has received and decrypted.
//
// Thread-safety: the handler runs on any request worker and keeps no state;
// the timeline walk holds a read transaction for one batch at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "tasks/taskroutes.h"
#include "web/request.h"

namespace zv::teamrt {

// Whether an author (trimmed, any case) is the member of that e-mail and
// user id: the e-mail, the user id, or empty when the e-mail is this
// machine's own team identity.
std::function<bool(std::string_view author)> memberMatcher(std::string_view email,
                                                           std::string_view userID);

// The instant 30 calendar days (local days, so a daylight-saving change
// moves nothing) before t, at the same wall-clock time.
SysTime managerActivityCutoff(SysTime t);

// One row of the members answer.
struct ManagerMemberRow {
  std::string userID, email, name, role, status;
  bool online = false;
  std::string invitedAt, joinedAt;
  std::vector<std::string> agents;  // sorted; a label under two keys twice
  SysTime lastActivity{};           // zero: no event
  int64_t events30d = 0;
  int64_t openTasks = 0, tasks = 0;
};
Json managerMemberRowToJson(const ManagerMemberRow& r);

// The rows in answer order: roster members not "removed", then the former
// authors (keys with "@" that no row claimed), sorted.
Result<std::vector<ManagerMemberRow>> managerMemberRows(const tasks::ManagerCtx& c, SysTime now);

// GET "members" (owner and admins).
void apiManagerMembers(web::Response& w, web::Request& r, const std::string& project);

}  // namespace zv::teamrt
