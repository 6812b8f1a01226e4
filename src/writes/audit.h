// The agent-change audit log: every change an agent makes to a project (file
// edits, deletes, moves, copies and commits) appended as one JSON line to
// <root>/.zorvane/agent-audit.jsonl, with the agent, the person at the
// machine, a short machine id and, when a member approved the change through
// the review queue, the approval. The log is only appended; nothing rewrites
// or shortens it.
//
// Writers: the event timeline for every stored "file"/"edited" event that
// names an agent (installAgentAudit puts recordAgentChange into the
// timeline's member), the delete, move and copy operations and the agent git
// commit. The review decisions note approvals with setAgentApproval; the next
// record of the same root and path takes them over.
//
// Readers: GET /api/teams/audit/agent-changes (dashboard session) as JSON
// {"ok": true, "records": [...]}, or with format=csv as the download
// "agent-changes.csv" (13 columns, cells starting a formula defused by
// csvSafe). A team project's records are uploaded to the team's company hub
// when the team's policy has "audit_upload": the uploader task starts with
// the first team record of the process, runs every 120 s and 3 s after a
// wake-up, and sends the log in batches of 100 records, counting what it has
// handled in agent-audit.sent beside the log.
//
// Each record is one write() of the whole line on a descriptor opened with
// O_APPEND (the file created 0600), so a line is never torn by another
// writer of this process, and readers skip lines that are not records.
//
// Thread-safety: every function is safe from any thread. One audit file lock
// serialises every append and read of every project's log; the approval table
// has its own mutex; neither is held while calling out (team services, the
// hub). The upload marker is written only by the uploader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/httpreq.h"
#include "base/json.h"
#include "base/result.h"

namespace zv::writes {

// One line of the log; JSON keys in field order, all strings, always present.
struct AgentChange {
  std::string ID;                 // "id": "ac_" and 16 hex digits
  std::string At;                 // "at": UTC, RFC 3339 to the second, "Z"
  std::string TeamID;             // "team_id"
  std::string ProjectID;          // "project_id"
  std::string RegistryProjectID;  // "registry_project_id"
  std::string Path;               // "path": project-relative, '/' separators
  std::string Action;             // "action": edit, delete, move, copy, commit
  std::string Agent;              // "agent": white space collapsed, 80 bytes
  std::string Actor;              // "actor": the team author identity
  std::string Machine;            // "machine": machineHash()
  std::string ApprovedBy;         // "approved_by"
  std::string Approval;           // "approval": write, commit or none
  std::string Detail;             // "detail": 200 bytes
};

Json agentChangeToJson(const AgentChange& c);
// The 13 column names of the CSV, in field order (the JSON keys).
const std::vector<std::string>& agentChangeColumns();
// The 13 fields in column order.
std::vector<std::string> agentChangeCells(const AgentChange& c);

// <root>/.zorvane/agent-audit.jsonl and the upload marker beside it.
std::string agentAuditLogPath(const std::string& root);
std::string agentAuditMarkerPath(const std::string& root);

// Notes an approval ("write" or "commit") and its approver for the next
// record of that root and path (a commit uses the empty path), replacing an
// earlier one.
void setAgentApproval(const std::string& root, const std::string& path, const std::string& approval,
                      const std::string& approver);
// Removes and returns it; ("none", "") when there is none.
std::pair<std::string, std::string> takeAgentApproval(const std::string& root,
                                                      const std::string& path);

// 12 hex digits: the first 6 bytes of SHA-256 over "qmrtbya-ledgr", a zero
// byte and the machine fingerprint.
std::string machineHash();

// Appends one record. Nothing for an empty root or a blank agent; a failure
// to create the folder, open or write drops the record silently.
void recordAgentChange(const std::string& root, const std::string& path, const std::string& action,
                       const std::string& agent, const std::string& detail);

// The records in log order; with a non-empty since only those whose "at" is
// >= since (text comparison). Lines that are not records are skipped; a line
// over 1 MiB ends the reading. A missing log gives none.
std::vector<AgentChange> readAgentChanges(const std::string& root, std::string_view since);

// The cells with each non-empty one starting with '=', '+', '-', '@', a tab
// or a carriage return prefixed by an apostrophe.
std::vector<std::string> csvSafe(std::vector<std::string> cells);
// The CSV text: header row and one row per record (csvSafe), commas, line
// feeds; a cell holding a comma, a quote or a line break is quoted with its
// quotes doubled.
std::string agentChangesCSV(const std::vector<AgentChange>& records);

// GET /api/teams/audit/agent-changes?team_id=&project_id=&project=&since=&format=
void apiAgentChanges(web::Response& w, const web::Request& r);

// The upload. agentAuditKick starts the uploader task on first use and wakes
// it (a wake-up already queued absorbs the new one).
void agentAuditKick();
// Every team project with a folder whose team has a company hub and whose
// effective policy has audit_upload: agentAuditUploadRoot.
void agentAuditUploadAll();
// Sends the records of that team not yet handled, in batches of 100 log
// records; the marker moves past each batch sent (or with nothing of this
// team). A failed hub call stops there with its error.
Status agentAuditUploadRoot(const std::string& teamID, const std::string& root);
// The marker: records handled so far (0 when missing or unreadable).
uint64_t agentAuditMarker(const std::string& root);

// A team record of this run wakes agentAuditKick, unless a test counts the
// wakes with its own function (writes/testing/audit.h).

// Installs recordAgentChange into the timeline and the route into the team
// router's table.
Status installAgentAudit();

}  // namespace zv::writes
