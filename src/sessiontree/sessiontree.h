// The session tree: what happened in one project on one local day. Every
// agent session that touched the project that day, its sub-agents nested
// under it, the steps each one took (reads, searches, edits, documents,
// commands, commits, claims, briefs, reports, alerts, cache state, start and
// end), and the System list of steps that belong to no session.
//
//  - Records (STView, STDay, STSession, STNode, STLink, STEv, STReport; the
//    bound task STTask is the live planner's) and their JSON (stViewToJson):
//    keys in table order, points in time never omitted (the zero time is
//    "0001-01-01T00:00:00Z"), Placeholder never written.
//  - The builder (buildSessionTree): one stInputs record in, one STView out.
//    A pure function: it opens no store, writes nothing, keeps nothing
//    between calls and reads the clock only when `now` is zero. Every pass
//    walks the sessions in the order they were met, never in a map's order;
//    every sort is stable. Limits cut what is written, after counting.
//  - Shown end and hollow rows: sessShownEnd (a session closed for silence
//    ends at its last sign of life); rows registered but empty are put under
//    their likely parent or hidden, their steps moved to System.
//  - Small helpers: stRel (a path as the tree shows it), stCut (masked,
//    collapsed, cut to n code points), stGitCmd, rangesOverlap,
//    agentSubEmpty, the event kind and link tables, the claims rebuilt from
//    lock events and their status for an edit.
//  - The text form (sessionTreeText), one line per session and per step, and
//    its labels: stTok, stDur, stRename, stFind, stSessionLine, stNodeLine.
//
// Days are local calendar days: the window runs from local midnight to the
// next local midnight, so a day with a daylight-saving change lasts 23 or 25
// hours. Clock texts are local. Text cuts count code points.
//
// Thread-safety: plain values and pure functions, safe from any thread. The
// builder calls the input's taskOf and turnsOf from the calling thread only;
// it completes the session rows on up to four threads of its own, joined
// before it returns, which call the agent reports' measures and labels
// (thread-safe; the labels take the session registry lock briefly).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sessions.h"
#include "agents/shownend.h"
#include "agents/tracesum.h"
#include "agents/turns.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "briefs/deliveries.h"
#include "planner/bind.h"
#include "projects/dbs.h"
#include "projects/sysevents.h"
#include "projects/timeline.h"
#include "reports/agentreports.h"

namespace zv::sessiontree {

using agents::sessShownEnd;
using planner::STTask;
using planner::stTaskToJson;

// The word the system stores and sends for itself (trace kind, event agent,
// report source, the "zorvane_call" node kind): a wire value that never
// follows the display brand.
inline constexpr std::string_view kSelfWord = "zorvane";

// The 24 node kinds, in the order of the view's "kinds".
const std::vector<std::string>& stKinds();

// ---- Records ----------------------------------------------------------------

struct STLink {
  std::string Tab;   // tab
  std::string ID;    // id, omitted when empty
  std::string File;  // file, omitted when empty
  int64_t Line = 0;  // line, omitted when 0
  bool operator==(const STLink&) const = default;
};

struct STEv {
  std::string ID;        // id
  SysTime TS{};          // ts
  std::string Kind;      // kind
  std::string Action;    // action
  std::string ObjectID;  // object_id, omitted when empty
  std::string Summary;   // summary, omitted when empty
  std::string Agent;     // agent, omitted when empty
  std::string Author;    // author, omitted when empty
  bool operator==(const STEv&) const = default;
};

struct STNode {
  SysTime At{};    // at
  SysTime Last{};  // last: the last read of a merged group, zero otherwise
  std::string Kind, Title, Detail, Severity, Tool, File, Range;
  int64_t From = 0, To = 0;
  bool Reread = false;
  std::string Claim, ClaimBy;
  int64_t Count = 0;
  std::vector<STNode> Items;  // the reads of a merged group
  int64_t DurMS = 0, Tokens = 0;
  std::string Outcome;
  std::vector<std::string> Refs;
  std::string Who;
  bool Team = false;
  std::optional<STLink> Link;
  std::optional<STEv> Ev;
};

struct STReport {
  std::string ID;
  int64_t Vote = 0;
  std::string Notes, Source;
  int64_t Steps = 0, Zorvane = 0, Direct = 0, Reads = 0, Rereads = 0, Edits = 0, Commands = 0,
          Searches = 0, Errors = 0, Claims = 0, Conflicts = 0;
  std::vector<std::string> Tasks;
  int64_t HookRows = 0;
};

struct STSession {
  std::string ID, Agent, Name;
  bool Sub = false;
  bool Placeholder = false;  // never written: hidden rows are never shown
  std::string SubType, Parent, Provider, AgentType, Model;
  SysTime Start{}, End{};
  std::string StartedOn;
  bool Open = false, Person = false, Team = false;
  double DurationMin = 0;
  int64_t Tokens = 0;
  double CostUSD = 0;
  bool CostKnown = false;
  std::optional<STReport> Report;
  std::optional<STTask> Task;
  std::map<std::string, int64_t> Counts;
  int64_t NodesTotal = 0;
  bool More = false;
  std::vector<STNode> Nodes;
  std::vector<STSession> Children;
};

struct STDay {
  std::string Date;
  std::vector<STSession> Sessions;
  // Absent (null) when there is no System step and no session filter.
  std::optional<std::vector<STNode>> System;
  int64_t SystemTotal = 0;
};

struct STView {
  std::string Project, Day;
  SysTime At{};
  std::vector<std::string> Kinds;
  std::optional<std::vector<STDay>> Days;  // null for a day that is not a date
  bool Cached = false;
};

Json stLinkToJson(const STLink& l);
Json stEvToJson(const STEv& e);
Json stNodeToJson(const STNode& n);
Json stReportToJson(const STReport& r);
Json stSessionToJson(const STSession& s);
Json stDayToJson(const STDay& d);
Json stViewToJson(const STView& v);

// ---- Builder ----------------------------------------------------------------

// One git commit of the day: full and short hash, subject, author, ref
// names (empty when none), author time, and one "<status> <path>" entry per
// changed file (path relative to the project root).
struct stCommit {
  std::string Hash, Short, Subject, Author, Refs;
  SysTime TS{};
  std::vector<std::string> Files;
};

// The builder's only argument, as the tree service fills it.
struct stInputs {
  std::string project;  // project id
  std::string root;     // the project's root folder
  std::string day;      // "YYYY-MM-DD", local
  SysTime now{};        // zero: the clock is read
  std::vector<agents::AgentSession> sessions;
  std::vector<agents::TraceRec> trace;
  std::vector<projects::SavedRecord> saved;
  std::vector<projects::Event> events;        // newest first
  std::vector<reports::AgentReport> reports;  // newest first
  std::vector<briefs::BriefDelivery> briefs;
  std::vector<projects::Alert> alerts;
  std::vector<projects::SystemStart> starts;
  std::vector<stCommit> commits;
  std::function<std::optional<STTask>(const std::string& code)> taskOf;              // may be empty
  std::function<std::vector<agents::AgentTurn>(const std::string& taskID)> turnsOf;  // may be empty
  std::string session;  // filter: a session code or agent label; empty for all
  std::string me;       // this machine's event author identity
  int64_t limit = 0;    // nodes per session and System steps; 0 for the default
};

// Default node limits (without and with a session filter) and the cap.
inline constexpr int64_t kSTLimitDefault = 200;
inline constexpr int64_t kSTLimitMax = 3000;

STView buildSessionTree(const stInputs& in);

// ---- Helpers ----------------------------------------------------------------

// The path as the tree shows it: trimmed; an absolute path (POSIX "/…", a
// drive letter or UNC) lying under the root taken relative to it; backslashes
// turned into slashes; a leading "./" removed.
std::string stRel(std::string_view root, std::string_view path);
// Credentials masked, white space collapsed, cut to n code points + "…".
std::string stCut(std::string_view text, size_t n);
STLink stFileLink(const std::string& file, int64_t line);
// Whether a shell command runs a git command that changes commits, branches
// or tags.
bool stGitCmd(std::string_view cmd);
// Two line ranges overlap; a first line of 0 or less counts as 1, a last
// line of 0 or less as 2^30.
bool rangesOverlap(int64_t aFirst, int64_t aLast, int64_t bFirst, int64_t bLast);
// A sub-agent row with no step whose counted kinds are all lifecycle ones
// (session_start, session_end, system, provider).
bool agentSubEmpty(bool sub, int64_t steps, const std::map<std::string, int64_t>& counts);

// The node kind of a timeline event, empty for none; its dashboard link.
std::string stEventKind(const projects::Event& e);
std::optional<STLink> stEventLink(std::string_view kind, const projects::Event& e);

// One claim rebuilt from the lock events; a zero `until` means no end.
struct stClaim {
  std::string id, agent, session;
  std::vector<std::string> paths;
  SysTime from{}, until{};
};
// The claims in the order of their first acquisition (events in any order).
std::vector<stClaim> stClaimsOf(const std::vector<projects::Event>& events);
struct stClaimState {
  std::string status;  // "", "none", "mine" or "other"
  std::string by;      // the holder for "other"
};
stClaimState stClaimStatus(const std::vector<stClaim>& claims, std::string_view file, SysTime t,
                           std::string_view code, std::string_view label);

// ---- Text form --------------------------------------------------------------

// 999, 1.0K, 1.2K, 1000.0K, 2.5M.
std::string stTok(int64_t n);
// 59m, 1h00m, 25h00m (minutes + 0.5, truncated).
std::string stDur(double minutes);
// The text with the old label at its head replaced (the label alone, or
// followed by a blank that is not followed by "·").
std::string stRename(std::string_view text, std::string_view oldLabel, std::string_view newLabel);
// A copy of the first session, depth first, whose id or label equals the key
// ignoring case; empty when none.
std::vector<STSession> stFind(const std::vector<STSession>& sessions, std::string_view key);
std::string stSessionLine(const STSession& s);
std::string stNodeLine(const STNode& n);
// The whole view, one line per session and step, each ending in "\n".
std::string sessionTreeText(const std::string& project, const std::string& day,
                            const std::optional<std::vector<STDay>>& days);

}  // namespace zv::sessiontree
