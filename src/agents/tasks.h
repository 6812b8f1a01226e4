// Agent tasks and file reads: the unit of work the daemon follows for one
// agent conversation (from its session start, or an explicit creation, to its
// stop) with the counters its usage report needs, and the file reads measured
// on it.
//
// The task registry is part of the session registry (sessions.h) and shares
// its lock and its root loading; records are written back whole, from copies,
// after the lock is released. A failed write is logged and the in-memory
// record stays changed (written again with its next save).
//
// Thread-safety: every function may be called from any thread; change
// functions run under the registry lock and must not call back into it.
// agentReadInfo reads the file with no lock held.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/sessions.h"
#include "agents/taskrecord.h"

namespace zv::agents {

// Largest file agentReadInfo measures (32 MiB).
inline constexpr size_t kAgentReadMaxBytes = size_t{32} << 20;
inline constexpr size_t kAgentBriefMaxChars = 4000;
inline constexpr size_t kAgentDescriptionMaxBytes = 300;

// "t-" + the local date of now as YYYYMMDD + "-" + 6 hex digits of 3 random bytes.
std::string agentNewTaskID(SysTime now);
void agentTaskSave(const SessionsDBPtr& sdb, const AgentTask& t);
std::optional<AgentTask> agentTaskGet(std::string_view id, const std::string& root,
                                      const SessionsDBPtr& sdb);
std::optional<AgentTask> agentTaskUpdate(const SessionsDBPtr& sdb, std::string_view id,
                                         const std::function<void(AgentTask&)>& change);
// The root's tasks (every task when root is empty), newest Updated first.
std::vector<AgentTask> agentTasksFor(const std::string& root, const SessionsDBPtr& sdb);
// The task of a session, found, adopted (an agentic task waiting for this
// provider session, any case) or made ("t-" + code); the session's task_id is
// set. Writes nothing when the session already names a registered task.
AgentTask agentTaskEnsureForSession(const std::string& root, const SessionsDBPtr& sdb, SysTime now,
                                    const AgentSession& session);
// An "agentic" task; the errors are the three refusal texts.
Result<AgentTask> agentTaskCreate(const std::string& root, const SessionsDBPtr& sdb, SysTime now,
                                  const AgentTaskRequest& req);
// The task id and root of a registered session; both empty when unknown.
std::pair<std::string, std::string> agentTaskOfSession(std::string_view code);
std::string agentTaskRoot(std::string_view id);
// Counts one memory checkpoint on the session's task.
void agentTaskCheckpoint(std::string_view code, SysTime now);

// The measure of a read window of a file: a regular file of at most 32 MiB
// (opened non-blocking, so a FIFO or a device never holds the caller up).
struct AgentReadInfo {
  std::string hash;  // 32 hex digits: first 16 bytes of SHA-256 of the file
  int64_t from = 0, to = 0, chars = 0;
};
std::optional<AgentReadInfo> agentReadInfo(const std::string& path, int64_t from, int64_t limit);
// Measures and stores a read on the session's task; false when nothing was
// recorded.
bool agentTaskRecordRead(std::string_view code, std::string_view thread, const std::string& path,
                         int64_t from, int64_t limit, SysTime now);
// The task's reads in time order; undecodable entries skipped.
std::vector<AgentRead> agentReadsOf(const SessionsDBPtr& sdb, std::string_view taskID);

}  // namespace zv::agents
