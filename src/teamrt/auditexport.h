// The team audit export: GET /api/teams/<team id>/audit/export streams one zip
// archive of everything this machine holds about a team (its owner's or an
// admin's download; dormant teams too): the members, the team's projects and,
// for each project with a folder here, its timeline, memory records, notes
// with their change history, code maps, checkpoints, lock events and usage
// aggregates. Team chat is never part of it. Entries, in order:
//   members.json, members.csv, projects.json,
//   projects/<folder>/{events.json, events.csv, memories.json, notes.json,
//                      codemaps.json, checkpoints.json, locks.json, usage.json}
//   for each exported project in the order of projects.json, manifest.json.
// Every entry is Deflate with the export's start time; JSON entries are one
// value indented by two blanks with "<", ">" and "&" escaped, then a line end;
// objects built as tables (manifest, counts, checkpoint objects, the usage
// object) list their keys alphabetically.
//
// <folder> is the project id made safe (auditSafeSegment); a segment another
// project of the same archive already took gets "-" and the first 8 hex
// digits of SHA-256 of the project id, and each row of projects.json names
// the folder it got under `folder`.
//
// The archive streams as it is built (teamrt/zipstream.h): nothing but small
// records is held. After the headers a failure (a store error, the client
// hung up) ends the answer without its closing chunk and records nothing.
// After a whole archive each exported project gets one audit event.
//
// Thread-safety: one export runs on its request worker; each store read takes
// that store's own transactions; the team lookups hold the team-state lock
// only while they copy.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "projects/dbs.h"
#include "teamrt/state.h"
#include "teamrt/zipstream.h"
#include "web/request.h"

namespace zv::teamrt {

// "<team id>" of "/api/teams/<team id>/audit/export" (the id non-empty,
// without "/" or "\"), else "".
std::string teamAuditTeamID(std::string_view path);

// Each run of characters outside A-Z, a-z, 0-9, ".", "_", "-" becomes one
// "_"; "." and "_" are trimmed from both ends; nothing left gives "project".
std::string auditSafeSegment(std::string_view projectID);
// The folders of one archive: auditSafeSegment, or, when that is taken,
// it + "-" + the first 8 hex digits of SHA-256 of the id.
class AuditFolders {
 public:
  std::string take(const std::string& projectID);

 private:
  std::set<std::string> taken_;
};

// One JSON entry: the value indented by two, HTML characters escaped, a line
// end after it.
std::string auditJSONText(const Json& v);
Status writeAuditJSON(ZipStream& zip, std::string_view name, const Json& v);

// members.csv: header email,name,role,status,invited_at,joined_at,removed_at,
// one line per member, CR LF line ends, cells guarded (csvCell) and quoted.
Status writeAuditMembersCSV(ZipStream& zip, const std::vector<TeamMember>& members);

struct AuditProjectCounts {
  std::string projectID, name;
  bool onThisMachine = false;
  int64_t events = 0, memories = 0, notes = 0, noteHistory = 0, codemaps = 0, checkpoints = 0,
          locks = 0, usageRows = 0;
};
Json auditCountsToJson(const AuditProjectCounts& c);

// The eight entries of one project under projects/<folder>/, filling counts.
Status writeAuditProject(ZipStream& zip, const std::string& folder, const std::string& projectID,
                         const std::string& name, const projects::SessionsDBPtr& sdb,
                         AuditProjectCounts& counts);

// GET /api/teams/<team id>/audit/export.
void apiTeamAuditExport(web::Response& w, web::Request& r, const std::string& teamID);

}  // namespace zv::teamrt
