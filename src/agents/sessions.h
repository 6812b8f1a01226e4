// The agent session registry: one record (AgentSession) per conversation of an
// agent host with a project, under a short stable code derived from the host's
// own session id ("cc-" and 8 hex digits for Claude Code), with a default
// display name ("Claude Code 3").
//
// Records live in memory for the daemon's run. A root's stored records (bucket
// "agent_sessions" of its sessions database, key = code, value = the record's
// JSON) and its agent tasks are loaded the first time an operation names the
// root with its database; a record already in memory is newer and wins. Records
// are written back one at a time, from copies, after the lock is released:
// ensure writes only a record it created, update writes the changed record.
//
// Stored form: always written id, name, agent_type, source, root, started,
// last_seen, resumes, mcp_calls, status and the times ended, last_activity,
// cache_start_at, detached_at (the zero time as "0001-01-01T00:00:00Z");
// other texts, integers and notice_at only when set. Times are RFC 3339 with
// the fraction and the local offset. Readers accept any optional key missing.
//
// Merged sessions (MergedInto) stay in the registry and the store; whoever
// attributes work follows them, at most 4 hops.
//
// Thread-safety: one mutex (the registry lock) guards the sessions, the loaded
// roots, the MCP connection bindings, the announcements and the agent tasks
// together. Every operation here takes it for its in-memory part; callers get
// copies. Functions named ...Locked expect it held (inside agentRegistryLocked
// or a change function); change functions run under it and must be short and
// must not call back into the registry. No file is read and no store is
// written while it is held, except the one read transaction of a root's first
// load. The registry is part of the installed projects::Services object, so a
// test's own object starts empty.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/taskrecord.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace zv::projects {
class SessionsDB;
}

namespace zv::agents {

using SessionsDBPtr = std::shared_ptr<projects::SessionsDB>;

inline constexpr std::string_view kAgentSessionsBucket = "agent_sessions";
// Most hops followed through MergedInto.
inline constexpr int kAgentFollowHops = 4;

struct AgentSession {
  std::string ID;                   // id: the session code
  std::string Name;                 // name
  std::string AgentType;            // agent_type: claude-code, codex, gemini, cursor, other
  std::string Client;               // client: first MCP client that called through it
  std::string Provider;             // provider: anthropic, openai, google or empty
  std::string Model;                // model
  std::string ProviderSession;      // provider_session: the host's id as received
  std::string Source;               // source: hook, rest, mcp-connection
  std::string Machine;              // machine
  std::string User;                 // user
  std::string ProjectID;            // project_id
  std::string Root;                 // root, as given at creation
  std::string TaskID;               // task_id
  std::string Transcript;           // transcript
  SysTime Started{};                // started
  SysTime LastSeen{};               // last_seen
  int64_t Resumes = 0;              // resumes
  int64_t Compactions = 0;          // compactions
  int64_t MCPCalls = 0;             // mcp_calls
  std::string Status;               // status: active or ended
  std::string EndReason;            // end_reason
  SysTime Ended{};                  // ended
  std::string MergedInto;           // merged_into
  std::string Parent;               // parent
  std::string SubagentID;           // subagent_id
  std::string SubagentType;         // subagent_type
  std::string Declared;             // declared
  SysTime LastActivity{};           // last_activity
  std::string CachePredicted;       // cache_predicted
  std::string CacheMeasured;        // cache_measured
  std::string CacheReason;          // cache_reason
  std::string CacheStartSource;     // cache_start_source
  SysTime CacheStartAt{};           // cache_start_at
  int64_t CacheTTLMin = 0;          // cache_ttl_min
  int64_t FirstTurnCacheRead = 0;   // first_turn_cache_read
  int64_t FirstTurnCacheWrite = 0;  // first_turn_cache_write
  std::string DetachReason;         // detach_reason
  SysTime DetachedAt{};             // detached_at
  std::string Notice;               // notice
  SysTime NoticeAt{};               // notice_at
};

// The stored JSON form (member order as above).
Json agentSessionToJson(const AgentSession& s);
std::string encodeAgentSession(const AgentSession& s);
// Fails when the text is not a JSON object; unknown keys are ignored.
Result<AgentSession> decodeAgentSession(std::string_view text);

// "claude-code", "codex", "gemini", "cursor" or "other" (the MCP layer's rule).
std::string agentTypeNorm(std::string_view host);
// cc, cx, gm, cu for the four known types (exact text), ag for any other.
std::string agentCodePrefix(std::string_view hostType);
// prefix + "-" + the first 8 hex digits of SHA-256(type, one zero byte, the
// trimmed, lower-cased id). The type is used as passed.
std::string agentSessionCode(std::string_view hostType, std::string_view hostSessionID);
// "Claude Code", "Codex", "Gemini CLI", "Cursor", else "Agent".
std::string agentNameBase(std::string_view hostType);
// anthropic, openai, google, else empty.
std::string agentProviderOf(std::string_view hostType);
// 1 to 200 bytes, each "!" to "~".
bool agentHostSessionIDValid(std::string_view id);
// The comparison key of a root (projects::agentRootKey).
std::string agentRootKeyOf(std::string_view root);

// ---- The registry ---------------------------------------------------------

// One pre-hook announcement of an MCP tool call (kept for the call binding).
struct AgentAnnounce {
  std::string Session;  // code of the announcing session or sub-agent
  std::string Tool;     // short tool name
  std::string Hash;     // arguments hash
  SysTime At{};
};
inline constexpr size_t kAgentAnnounceMax = 256;

// A registered session with its root key (kept beside it for the scans).
struct AgentEntry {
  AgentSession s;
  std::string rootKey;
};

// Everything the registry lock guards. Reach it only through
// agentRegistryLocked.
struct AgentRegistryState {
  std::unordered_map<std::string, AgentEntry> sessions;       // by code
  std::unordered_set<std::string> loadedRoots;                // root keys
  std::unordered_map<std::string, std::string> connSessions;  // connection key -> code
  std::deque<AgentAnnounce> announcements;                    // arrival order
  std::unordered_map<std::string, AgentTask> tasks;           // by task id
  std::unordered_set<std::string> collisionsLogged;           // codes

  // The live record of a code, or nullptr.
  AgentSession* find(std::string_view code);
};

// Runs fn with the registry lock held.
void agentRegistryLocked(const std::function<void(AgentRegistryState&)>& fn);

std::string agentHostname();

// Loads the root's stored sessions and agent tasks once (lock held). Without
// a database nothing is marked, so a later call with one still loads.
void agentLoadRootLocked(AgentRegistryState& st, const std::string& root, const SessionsDBPtr& sdb);
// Writes one record (bucket created when missing); failures are logged only.
void agentSessionSave(const SessionsDBPtr& sdb, const AgentSession& s);
// The next default name of a top-level session of that type on that root:
// the base, a blank and one more than the greater of the live count, the
// highest live number and archivedMax (agentArchivedNameMax, asked before the
// lock was taken).
std::string agentNextNameLocked(const AgentRegistryState& st, const std::string& root,
                                std::string_view hostType, int64_t archivedMax);

// Find or create the session of a host conversation. Host type normalised
// ("other" when empty); an invalid id answers nullopt and does nothing. A new
// record is named, entered and saved; an existing one only gets LastSeen = now
// (saved with its next change). An existing record whose provider_session
// differs (ignoring case) from the id shares its code with another
// conversation: one system-log line names both, once per code and process.
std::optional<AgentSession> agentSessionEnsure(const std::string& root, const SessionsDBPtr& sdb,
                                               std::string_view hostType,
                                               std::string_view hostSessionID,
                                               std::string_view source, SysTime now);
// Runs change on the live record (no merge followed) and saves the copy after.
std::optional<AgentSession> agentSessionUpdate(const SessionsDBPtr& sdb, std::string_view code,
                                               const std::function<void(AgentSession&)>& change);
// A copy; the root (when given) is loaded first. No merge is followed.
std::optional<AgentSession> agentSessionGet(std::string_view code, const std::string& root,
                                            const SessionsDBPtr& sdb);
// Copies of the root's sessions (every root's when empty), newest LastSeen first.
std::vector<AgentSession> agentSessionsFor(const std::string& root, const SessionsDBPtr& sdb);
// The record the session finally continues in (at most 4 hops; a missing
// target ends on the record before it). Lock held.
AgentSession agentSessionFollowLocked(const AgentRegistryState& st, const AgentSession& s);
// The session to attribute work to: s itself when not merged; else the record
// reached, with LastSeen = now and an ended one made active again.
AgentSession agentSessionCanonical(const SessionsDBPtr& sdb, const AgentSession& s, SysTime now);

// Removal, for session deletion and a project's fresh start: in one locked
// step drops the codes, the connection bindings that point at them, their
// announcements (when asked) and the named agent tasks (plus, when asked, every
// task whose session is one of the codes). Stored rows are the caller's.
struct AgentRemoval {
  std::set<std::string> sessions;
  std::set<std::string> tasks;
  bool announcements = false;
  bool sessionTasks = false;
};
void agentRegistryRemove(const AgentRemoval& r);

// Installs the registry into the run's fresh start (its view of the live
// sessions and the removal of the archived ones), keeping the other
// fresh-start services as they are. Once per services object: the wiring
// calls it once for each.
void installAgentFreshStart();

}  // namespace zv::agents
