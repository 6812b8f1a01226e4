/*
 * Builds a zip archive of a team's records and streams it as an HTTP answer. apiTeamAuditExport
 * makes its refusals and copies the team state into an ExportPlan before the headers go out; the
 * stream callback then takes its team data from that plan. writeArchive writes the member and
 * project lists, hands each project whose database opens to writeAuditProject, and sums the counts
 * that come back into the manifest, which therefore comes last. The entries share one ZipStream,
 * one after another, and a failing Status ends the archive. Audit events are emitted after
 * zip.close() succeeds, so a cut download leaves none.
 */
#include "teamrt/auditexport.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/hash.h"
#include "base/http_iface.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "knowledge/codemap.h"
#include "memory/journal.h"
#include "memory/note.h"
#include "memory/notehistory.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "projects/eventexport.h"
#include "projects/registry.h"
#include "projects/timeline.h"
#include "teamrt/teamapi.h"
#include "usage/store.h"
#include "web/projectrouter.h"

namespace zv::teamrt {

namespace {

constexpr const char* kUsageNote =
    "Daily AI usage aggregates per member (numbers only: tokens, model, tool, task, sessions, "
    "limit hits, API-equivalent at list prices). No prompt, answer or code.";
// Goes out as `note` in manifest.json. Its last sentence and the manifest's chat_included = false
// state the same fact and must change together.
constexpr const char* kManifestNote =
    "Produced locally by Zorvane on this machine. Team data is end-to-end encrypted and the server "
    "cannot read it, so this export contains only the data this machine holds: its own records and "
    "the teammates' records it has received and decrypted. The team chat is not included: no chat "
    "message and no chat group.";

// Spelled-out ASCII ranges keep the answer independent of the locale, and a byte above 0x7F,
// negative where char is signed, is just refused.
bool safeSegmentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// A JSON list written element by element into an entry, byte for byte what
// auditJSONText gives for the whole list, so long lists are never held.
class JSONListEntry {
 public:
  // Takes an entry zip.add has just opened. The order is then add per element, end once, and count
  // after that.
  explicit JSONListEntry(ZipStreamEntry e) : e_(e) {}
  Status add(const Json& v) {
    std::string text = encodeJSONIndent(v, 2);
    // The separator goes before an element, so no trailing comma has to be taken back: 1 and 2
    // come out as "[\n  1", then ",\n  2", then "\n]\n" from end.
    std::string out = n_++ == 0 ? "[\n  " : ",\n  ";
    // The element was encoded as if it stood at the top level, so its inner lines need two more
    // blanks. A raw line break here is layout, since JSON escapes one inside a string.
    for (char c : text) {
      out.push_back(c);
      if (c == '\n') out += "  ";
    }
    return e_.write(out);
  }
  // With nothing added the opening bracket was not written either, so the empty list is written
  // whole.
  Status end() { return e_.write(n_ == 0 ? "[]\n" : "\n]\n"); }
  int64_t count() const { return n_; }

 private:
  ZipStreamEntry e_;
  int64_t n_ = 0;
};

// zip.add fixes the entry's place, so the order of these calls is the order inside the archive.
Result<JSONListEntry> listEntry(ZipStream& zip, const std::string& name) {
  Result<ZipStreamEntry> e = zip.add(name);
  if (!e) return e.status();
  return JSONListEntry(*e);
}

Status writeList(ZipStream& zip, const std::string& name, const std::vector<Json>& items) {
  Result<JSONListEntry> l = listEntry(zip, name);
  if (!l) return l.status();
  for (const Json& v : items)
    if (Status st = l->add(v); !st.isOk()) return st;
  return l->end();
}

// onThisMachine says that a folder is known for the project, not that it still exists;
// writeArchive checks that. localPath is the folder on disk, while folder is the name under
// projects/ in the archive and stays empty for a project without a local one.
struct ProjectRow {
  std::string projectID, name, localPath, folder;
  bool onThisMachine = false;
};

Json projectRowToJson(const ProjectRow& p) {
  Json j = Json::object();
  j["project_id"] = p.projectID;
  j["name"] = p.name;
  j["on_this_machine"] = p.onThisMachine;
  if (!p.localPath.empty()) j["local_path"] = p.localPath;
  if (!p.folder.empty()) j["folder"] = p.folder;
  return j;
}

// The project's symbol store when the id is a registered local project's.
projects::StorePtr symbolStoreOf(const std::string& projectID) {
  for (const AppProject& p : projectsSnapshot())
    if (p.ID == projectID) {
      // A store that cannot be opened gives the same null as an unregistered id, so this failure
      // alone does not end the export.
      Result<projects::StorePtr> st = web::projectHandles().store(projectID);
      return st ? *st : nullptr;
    }
  return nullptr;
}

std::string csvLine(const std::vector<std::string_view>& cells) {
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out.push_back(',');
    // Guard first, then quote: the guard has to see the cell's real first character, which quoting
    // could hide behind a quote mark. "=SUM(A1)" comes out as '=SUM(A1).
    out += projects::csvQuote(projects::csvCell(cells[i]));
  }
  out += "\r\n";
  return out;
}

// Everything the export needs, copied before the answer streams.
struct ExportPlan {
  // who is the sender named in the audit events; identity is the author named in the manifest.
  std::string teamID, teamName, role, who, identity;
  std::vector<TeamMember> members;
  std::vector<ProjectRow> rows;
  SysTime started{};
};

// Writes the whole archive but its close; the roots of the exported projects.
Status writeArchive(ZipStream& zip, const ExportPlan& plan, std::vector<std::string>& roots,
                    Json& countsOut) {
  std::vector<Json> members;
  for (const TeamMember& m : plan.members)
    members.push_back(teamMemberToJson(m));
  if (Status st = writeList(zip, "members.json", members); !st.isOk()) return st;
  if (Status st = writeAuditMembersCSV(zip, plan.members); !st.isOk()) return st;
  std::vector<Json> rows;
  for (const ProjectRow& p : plan.rows)
    rows.push_back(projectRowToJson(p));
  if (Status st = writeList(zip, "projects.json", rows); !st.isOk()) return st;

  std::vector<Json> perProject;
  AuditProjectCounts sum;
  int64_t exported = 0;
  for (const ProjectRow& row : plan.rows) {
    AuditProjectCounts c;
    c.projectID = row.projectID;
    c.name = row.name;
    c.onThisMachine = row.onThisMachine;
    projects::SessionsDBPtr sdb;
    // A folder that is gone is not opened (which would make its data folder
    // anew): nothing of it is here.
    if (row.onThisMachine && dirExists(row.localPath)) {
      Result<projects::SessionsDBPtr> got = projects::sdbRegistryGet(row.localPath);
      // A database that fails to open is treated like a folder that is gone: the project stays in
      // the manifest with zero counts and the archive goes on.
      if (got && *got) sdb = *got;
    }
    if (!sdb) {
      // Here the manifest can differ from projects.json, which was written from the row: a known
      // but deleted folder is true there and false here.
      c.onThisMachine = false;
    } else {
      if (Status st = writeAuditProject(zip, row.folder, row.projectID, row.name, sdb, c);
          !st.isOk())
        return st;
      // Reached once all entries of the project are written, so roots holds just the projects that
      // get an audit event.
      roots.push_back(sdb->root());
      ++exported;
    }
    sum.events += c.events;
    sum.memories += c.memories;
    sum.notes += c.notes;
    sum.noteHistory += c.noteHistory;
    sum.codemaps += c.codemaps;
    sum.checkpoints += c.checkpoints;
    sum.locks += c.locks;
    sum.usageRows += c.usageRows;
    perProject.push_back(auditCountsToJson(c));
  }

  // Keys in alphabetical order.
  Json counts = Json::object();
  // Json keeps keys in the order of insertion, so the sums are added in separate blocks around
  // members and projects to stay alphabetical. Without project rows they are left out, not written
  // as 0.
  if (!plan.rows.empty()) {
    counts["checkpoints"] = sum.checkpoints;
    counts["codemaps"] = sum.codemaps;
    counts["events"] = sum.events;
    counts["locks"] = sum.locks;
  }
  counts["members"] = static_cast<int64_t>(plan.members.size());
  if (!plan.rows.empty()) {
    counts["memories"] = sum.memories;
    counts["note_history"] = sum.noteHistory;
    counts["notes"] = sum.notes;
  }
  counts["projects"] = static_cast<int64_t>(plan.rows.size());
  if (exported > 0) counts["projects_on_this_machine"] = exported;
  if (!plan.rows.empty()) counts["usage_rows"] = sum.usageRows;

  Json manifest = Json::object();
  manifest["app_version"] = appVersion();
  manifest["chat_included"] = false;
  manifest["counts"] = counts;
  manifest["export"] = "team_audit";
  // The trip through whole seconds drops the fraction, which gives a text of 20 characters ending
  // in Z.
  manifest["generated_at"] = formatRFC3339UTC(fromUnixSeconds(unixSeconds(plan.started)));
  manifest["generated_by"] = plan.identity;
  manifest["generated_role"] = plan.role;
  manifest["layout"] = Json::array(
      {"manifest.json", "members.json", "members.csv", "projects.json",
       "projects/<project_id>/{events.json, events.csv, memories.json, notes.json, codemaps.json, "
       "checkpoints.json, locks.json, usage.json}"});
  manifest["note"] = kManifestNote;
  manifest["projects"] = Json(perProject);
  manifest["team_id"] = plan.teamID;
  manifest["team_name"] = plan.teamName;
  // The manifest has its own copy by now, so counts can be moved out for the audit events.
  countsOut = std::move(counts);
  return writeAuditJSON(zip, "manifest.json", manifest);
}

}  // namespace

std::string teamAuditTeamID(std::string_view path) {
  constexpr std::string_view head = "/api/teams/", tail = "/audit/export";
  // The head has 11 characters and the tail 13, so a path needs at least 25.
  // "/api/teams/audit/export" has 23: head and tail both match but share a slash, and without the
  // size test the length computed below would wrap around.
  if (!hasPrefix(path, head) || path.size() <= head.size() + tail.size() ||
      path.substr(path.size() - tail.size()) != tail)
    return "";
  std::string_view id = path.substr(head.size(), path.size() - head.size() - tail.size());
  if (id.empty() || id.find_first_of("/\\") != std::string_view::npos) return "";
  return std::string(id);
}

std::string auditSafeSegment(std::string_view projectID) {
  std::string out;
  bool inRun = false;
  // Works on bytes, so a two-byte UTF-8 letter is one run and gives one "_". "../x y" becomes
  // ".._x_y" and, after the trim, "x_y"; the trim also keeps "." and ".." from ever being a folder
  // name.
  for (char c : projectID) {
    if (safeSegmentChar(c)) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      out.push_back('_');
      inRun = true;
    }
  }
  size_t b = out.find_first_not_of("._");
  if (b == std::string::npos) return "project";
  size_t e = out.find_last_not_of("._");
  return out.substr(b, e - b + 1);
}

std::string AuditFolders::take(const std::string& projectID) {
  std::string seg = auditSafeSegment(projectID);
  // The first id to ask keeps the plain segment, so names depend on the order of the calls. Asking
  // three times with the id "a" gives "a", "a-<hash>" and "a-<hash>-2".
  if (!taken_.insert(seg).second) {
    seg += "-" + sha256Hex(projectID).substr(0, 8);
    // Two ids of one hash prefix and one segment: count on.
    for (int n = 2; !taken_.insert(seg).second; ++n)
      seg = auditSafeSegment(projectID) + "-" + sha256Hex(projectID).substr(0, 8) + "-" +
            std::to_string(n);
  }
  return seg;
}

std::string auditJSONText(const Json& v) {
  return encodeJSONIndent(v, 2) + "\n";
}

Status writeAuditJSON(ZipStream& zip, std::string_view name, const Json& v) {
  return zip.addBytes(name, auditJSONText(v));
}

Status writeAuditMembersCSV(ZipStream& zip, const std::vector<TeamMember>& members) {
  Result<ZipStreamEntry> e = zip.add("members.csv");
  if (!e) return e.status();
  std::string out = "email,name,role,status,invited_at,joined_at,removed_at\r\n";
  for (const TeamMember& m : members)
    out += csvLine({m.Email, m.Name, m.Role, m.Status, m.InvitedAt, m.JoinedAt, m.RemovedAt});
  return e->write(out);
}

// The id and name lead here instead of an alphabetical order, and counts of 0 are written too, so
// projects without data have the same keys as the others.
Json auditCountsToJson(const AuditProjectCounts& c) {
  Json j = Json::object();
  j["project_id"] = c.projectID;
  j["name"] = c.name;
  j["on_this_machine"] = c.onThisMachine;
  j["events"] = c.events;
  j["memories"] = c.memories;
  j["notes"] = c.notes;
  j["note_history"] = c.noteHistory;
  j["codemaps"] = c.codemaps;
  j["checkpoints"] = c.checkpoints;
  j["locks"] = c.locks;
  j["usage_rows"] = c.usageRows;
  return j;
}

// counts must arrive with zeros: noteHistory is added to, while the other counts are assigned.
Status writeAuditProject(ZipStream& zip, const std::string& folder, const std::string& projectID,
                         const std::string& name, const projects::SessionsDBPtr& sdb,
                         AuditProjectCounts& counts) {
  const std::string prefix = "projects/" + folder + "/";
  const projects::StorePtr store = symbolStoreOf(projectID);

  projects::EventsExportOptions opts;
  opts.projectID = projectID;
  opts.projectName = name;
  opts.scope = "all";
  for (const char* format : {"json", "csv"}) {
    Result<ZipStreamEntry> e = zip.add(prefix + "events." + format);
    if (!e) return e.status();
    projects::ExportCount c = projects::writeEventsExport(e->sink(), format, store, sdb, opts);
    // A broken archive also makes the event writer fail, so the archive's own status is preferred
    // as the cause.
    if (!c.status.isOk()) return zip.status().isOk() ? c.status : zip.status();
    // Both formats pass here and the second overwrites the first; adding would count the timeline
    // twice.
    counts.events = c.rows;
  }

  {
    memory::MemoryQuery q;
    // 1073741824 records, in effect no limit.
    q.limit = 1 << 30;
    std::vector<memory::Memory> all = memory::listMemories(sdb, q);
    Result<JSONListEntry> l = listEntry(zip, prefix + "memories.json");
    if (!l) return l.status();
    // The list comes newest first, so it is walked backwards to write the oldest first, as with
    // notes and their history below.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (Status st = l->add(memory::memoryToJson(*it)); !st.isOk()) return st;
    if (Status st = l->end(); !st.isOk()) return st;
    counts.memories = l->count();
  }

  {
    std::vector<memory::Note> notes = memory::NoteStore::of(sdb).List();
    memory::NoteHistoryStore history = memory::NoteHistoryStore::of(sdb);
    Result<JSONListEntry> l = listEntry(zip, prefix + "notes.json");
    if (!l) return l.status();
    for (auto it = notes.rbegin(); it != notes.rend(); ++it) {
      Json j = memory::noteToJson(*it);
      std::vector<memory::NoteHistoryEntry> h = history.ListForNote(it->ID);
      Json list = Json::array();
      for (auto hi = h.rbegin(); hi != h.rend(); ++hi)
        list.push_back(memory::noteHistoryEntryToJson(*hi));
      counts.noteHistory += static_cast<int64_t>(h.size());
      j["history"] = std::move(list);
      if (Status st = l->add(j); !st.isOk()) return st;
    }
    if (Status st = l->end(); !st.isOk()) return st;
    counts.notes = l->count();
  }

  {
    Result<JSONListEntry> l = listEntry(zip, prefix + "codemaps.json");
    if (!l) return l.status();
    // Without a code map store the loop is skipped, but the entry is still closed as an empty
    // list.
    if (std::optional<knowledge::CodeMapStore> cm = knowledge::CodeMapStore::of(sdb))
      for (const knowledge::CodeMapEntry& m : cm->List())
        if (Status st = l->add(knowledge::codeMapToJson(m)); !st.isOk()) return st;
    if (Status st = l->end(); !st.isOk()) return st;
    counts.codemaps = l->count();
  }

  {
    Result<JSONListEntry> l = listEntry(zip, prefix + "checkpoints.json");
    if (!l) return l.status();
    for (const memory::JournalEvent& e : memory::JournalStore(sdb).List("")) {
      if (e.Type != "checkpoint") continue;
      Json j = Json::object();
      j["checkpoint"] = memory::checkpointPayloadToJson(memory::decodeCheckpointPayload(e.Payload));
      j["entry"] = memory::journalEventToJson(e);
      if (Status st = l->add(j); !st.isOk()) return st;
    }
    if (Status st = l->end(); !st.isOk()) return st;
    counts.checkpoints = l->count();
  }

  {
    Result<JSONListEntry> l = listEntry(zip, prefix + "locks.json");
    if (!l) return l.status();
    // The callback must add to this very object: a copy would keep its own n_, and end would then
    // write "[]" after the elements.
    JSONListEntry& list = *l;
    Status st = projects::forEachEventAsc(
        sdb,
        [&](const projects::Event& ev) -> Status {
          // Lock events of any action count, and file events only when they failed: of a note, a
          // lock, a failed file and an edited file, two are kept.
          if (ev.Kind != "lock" && !(ev.Kind == "file" && ev.Action == "failed"))
            return Status::ok();
          // Going through the event's own encoder and back keeps the field names and form of that
          // encoding.
          Result<std::string> text = projects::encodeEvent(ev);
          if (!text) return text.status();
          Result<Json> j = parseJSON(*text);
          if (!j) return j.status();
          return list.add(*j);
        },
        projects::EventFilter{});
    if (!st.isOk()) return st;
    if (Status end = list.end(); !end.isOk()) return end;
    counts.locks = list.count();
  }

  {
    std::vector<usage::UsageDaily> daily = usage::projectUsageDaily(sdb, "", "", "");
    Json d = Json::array();
    for (const usage::UsageDaily& row : daily)
      d.push_back(usage::usageDailyToJson(row));
    Json plans = Json::array();
    for (const usage::UsagePlan& p : usage::projectUsagePlans(sdb))
      plans.push_back(usage::usagePlanToJson(p));
    Json u = Json::object();
    u["daily"] = std::move(d);
    u["note"] = kUsageNote;
    u["plans"] = std::move(plans);
    if (Status st = writeAuditJSON(zip, prefix + "usage.json", u); !st.isOk()) return st;
    // Counts the daily rows alone; the plans are in the entry but not in the number.
    counts.usageRows = static_cast<int64_t>(daily.size());
  }
  return Status::ok();
}

void apiTeamAuditExport(web::Response& w, web::Request& r, const std::string& teamID) {
  std::optional<TeamInfo> team = teamInfoAnywhere(teamID);
  if (!team) return writeErr(w, 404, "unknown team");
  const std::string role = teamRoleAnywhere(teamID);
  // Refusals have to come before setStatus(200) and the stream, since afterwards no other status
  // can be sent.
  if (role != "owner" && role != "admin")
    return writeErr(w, 403, "only the team owner or an admin can download the team audit");

  ExportPlan plan;
  plan.teamID = teamID;
  plan.teamName = team->name;
  plan.role = role;
  plan.who = projects::determineSender(r);
  plan.identity = teamAuthorIdentity();
  plan.members = team->members;
  // Asked for only when the local record has no members. A failed fetch is no error: the member
  // lists are then just empty.
  if (plan.members.empty())
    if (Result<std::vector<TeamMember>> f = fetchTeamMembers(teamID); f.isOk())
      plan.members = std::move(f.value());
  plan.members = sortTeamMembers(std::move(plan.members));

  std::map<std::string, std::string> folders = projects::teamProjectRootsAny(teamID);
  std::map<std::string, bool> listed;
  for (const TeamProject& p : team->projects) {
    // Of two records with one project id the first wins, so ids are unique among the rows.
    if (!listed.emplace(p.projectID, true).second) continue;
    ProjectRow row;
    row.projectID = p.projectID;
    row.name = p.name;
    if (auto f = folders.find(p.projectID); f != folders.end()) {
      row.onThisMachine = true;
      row.localPath = f->second;
    }
    plan.rows.push_back(std::move(row));
  }
  // A folder whose project the team record does not list is still exported, with its id as its
  // name. The empty string is the archive folder, filled in below.
  for (const auto& [id, folder] : folders)
    if (!listed.count(id)) plan.rows.push_back({id, id, folder, "", true});
  std::stable_sort(
      plan.rows.begin(), plan.rows.end(),
      [](const ProjectRow& a, const ProjectRow& b) { return a.projectID < b.projectID; });
  // Folders are handed out after the sort, so a clash is settled by id order and not by the order
  // of the team record.
  AuditFolders taken;
  for (ProjectRow& row : plan.rows)
    if (row.onThisMachine) row.folder = taken.take(row.projectID);

  // One reading of the clock serves the zip entries and generated_at.
  plan.started = nowTime();
  projects::setDownloadHeaders(w, "application/zip",
                               projects::exportFileName("team-audit", plan.teamName, "", "zip"));
  w.setStatus(200);
  w.stream([plan = std::move(plan)](web::StreamSink& sink) {
    std::vector<std::string> roots;
    Json counts;
    Status st;
    {
      // The fastest level: an archive of timelines is read once and kept
      // for the record, so the rate of the download counts over its size.
      ZipStream zip([&](std::string_view p) { return sink.write(p); }, plan.started,
                    ZipStream::kDefaultBuffer, ZipStream::kFastLevel);
      st = writeArchive(zip, plan, roots, counts);
      // close belongs to the result: without it the archive lacks its end, so its failure counts
      // like that of an entry.
      if (st.isOk()) st = zip.close();
    }
    if (!st.isOk()) {
      sink.abort();
      return;
    }
    // The key is missing when the team has no projects, hence the default.
    const int64_t events = counts.value("events", int64_t{0});
    const int64_t n = static_cast<int64_t>(roots.size());
    // Emitted after the archive is complete, so these events are not in its own counts. Each
    // project gets the totals of the whole export, not its own share.
    for (const std::string& root : roots) {
      Json params = Json::object();
      params["count"] = events;
      params["export"] = "team_audit";
      params["format"] = "zip";
      params["projects"] = n;
      params["scope"] = "all";
      params["team_id"] = plan.teamID;
      projects::emitExportAudit(root, plan.who,
                                fmt::format("team audit exported ({}): {} project(s), {} events",
                                            plan.teamName, n, events),
                                params);
    }
  });
}

}  // namespace zv::teamrt
