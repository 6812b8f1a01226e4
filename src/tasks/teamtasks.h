// Tasks on a team project: every member's machine keeps its own copy of the
// project's tasks. A stored change is sent to the others as a team event
// ("task": the team form of the task; "task_delete": a TaskDeletePayload),
// and a received event is merged into the local copy under the author's
// role: an active owner or admin of the team changes everything; the
// assignee moves status, estimate, progress and own plan, re-plans only a
// task they created, and never deletes; anybody else changes nothing.
//
// Two guards beyond the group merge of changes.h: an assignee's event that
// names another person as updated_by is recorded under the authenticated
// author (an agent label is kept: it names no person), and an assignee's
// plan group that hands the task to somebody else is not taken at all (the
// refused plan is kept as a "superseded" history row), so both copies keep
// one plan and converge on the next admin change.
//
// Thread-safety: publishTask takes no lock (callers call it after the change
// is stored); the apply functions take tasksMu() themselves and must be
// called without it (under the project's team apply lock, when one exists).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "projects/teamstub.h"
#include "tasks/store.h"

namespace zv::tasks {

// The deletion of one task as the team receives it.
struct TaskDeletePayload {
  std::string id;
  std::string key;  // left out when empty
  OffsetTime deletedAt;
  std::string by;  // left out when empty
};
Json taskDeletePayloadToJson(const TaskDeletePayload& p);
Result<TaskDeletePayload> decodeTaskDeletePayload(std::string_view text);

// An author is a person when the text, trimmed of white space, holds an at
// sign or only ASCII decimal digits (and is not empty).
bool teamIsPerson(std::string_view author);
// The copy shared with the team: unless agent sharing is on, agent and session
// details are removed; updates, variations, own-plan and status authors that
// are no person show "agent" (or are dropped); session code links are dropped.
Task taskForTeam(const Task& t, bool agentSharing);
// The person's consent that agent activity is shared (the "share_agents"
// dashboard preference is "on").
bool agentSharingOn();

// Puts the team form of the task on the team event log (kind "task"); the
// four results of publishTeamEvent unchanged; nothing for a folder of no team.
projects::TeamShareResult publishTask(const std::string& root, const Task& t);

bool teamAuthorMatches(const std::string& teamID, const std::string& author,
                       const std::string& email);
// "admin", "assignee" or "".
std::string taskAuthorRole(const std::string& teamID, const std::string& author, bool authed,
                           const Task* local, const Task& received);

Status applyRemoteTask(const SessionsDBPtr& db, const std::string& teamID,
                       const std::string& author, bool authed, Task received);
Status applyRemoteTaskDelete(const SessionsDBPtr& db, const std::string& teamID,
                             const std::string& author, bool authed, const TaskDeletePayload& p);
// The appliers of the shared report kinds, filled by the reports area:
// "report" (a plain report) and "report_sealed" (a sealed envelope). Each
// decodes its payload (a payload that does not decode answers its error).
using TeamPayloadApplier = std::function<Status(const SessionsDBPtr& db, const std::string& teamID,
                                                std::string_view payload)>;
struct TeamReportAppliers {
  TeamPayloadApplier report, sealed;
};
void setTeamReportAppliers(TeamReportAppliers a);

// The kinds of a received, opened team event: "task" and "task_delete"
// decoded and applied; "report" and "report_sealed" handed to their
// appliers when the author was accepted and is a current owner or admin; a
// payload that does not decode answers its error; other kinds are not this
// area's (nothing happens).
Status applyTeamEventPayload(const SessionsDBPtr& db, const std::string& teamID,
                             const std::string& kind, const std::string& author, bool authed,
                             std::string_view payload);

}  // namespace zv::tasks
