// The transcript ingest of an agent task: the transcript files of the task's
// session are read from where the last run stopped, the model calls recorded
// there become turns (bucket "agent_turns", key task id + "|" + thread + "|" +
// turn key, so a task's turns are contiguous), turns on which the prompt cache
// was rebuilt are flagged with a cause (a restart from zero after a pause
// longer than the cache lifetime, or an invalidation within it) and get one
// timeline event each ("e_restart_<task>_<turn key>"), and the task's totals
// and the session's model are refreshed.
//
// Reading state: the task's `files` (AgentTrackFile) holds per transcript file
// the offset of complete lines read, the size and the modification time (Unix
// nanoseconds) seen last. A Claude Code file moves forward only (offset reset
// to 0 when the file shrank below it); an unchanged file costs one stat call;
// a file is read only when it is a regular file, opened non-blocking, so a
// FIFO or a device named as a transcript never holds the task's lock. Logs of
// Codex and Gemini CLI sessions are left unread, their entries untouched,
// until their readers exist; a host without a reader by design (Cursor) gets
// its entry brought up to date, so it is not tried again until it changes.
//
// Thread-safety: any thread. Runs for one task are serialised by the task's
// ingest lock (agentTaskLock), runs for different tasks proceed in parallel;
// the registry lock is taken only inside the registry operations used, never
// while a file is read or the store is written.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sessions.h"
#include "agents/taskrecord.h"
#include "agents/turns.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace zv::agents {

// Contexts at or below this many tokens are never flagged.
inline constexpr int64_t kAgentRestartMinContext = 20000;

// The transcript files of a session with their threads (path and thread
// only): the session's transcript as "main", then, for Claude Code, the
// regular "*.jsonl" files of <transcript without extension>/subagents in name
// order, each under its file name without ".jsonl". A Codex session without a
// transcript (not an MCP connection's) takes the first Codex log whose name
// holds its provider session id.
std::vector<AgentTrackFile> agentTranscriptFiles(const AgentSession& s);

// Turns of a whole log of another host, by turn key. "no reader for %s"
// (agent type) for a host without a reader.
Result<std::map<std::string, AgentTurn>> agentParseOther(const std::string& path,
                                                         std::string_view agentType);

// The stored turns of a task, by time (stable); undecodable entries skipped;
// none without an open store.
std::vector<AgentTurn> agentTurnsOf(const SessionsDBPtr& sdb, std::string_view taskID);

// Sorted ascending, equal neighbours dropped.
std::vector<SysTime> agentUniqTimes(std::vector<SysTime> times);

// Sets rs, inv, cause and gap on the turns in place, per thread over the
// thread's turns in time order.
void agentDetectRestarts(std::vector<AgentTurn>& turns, const std::vector<SysTime>& compactions);

// "compaction", "model changed: <a> -> <b>", or
// "prefix changed (tools, system prompt, effort or thinking)".
std::string agentInvalidationCause(const std::vector<SysTime>& compactions, const AgentTurn& prev,
                                   const AgentTurn& turn);

// The task's ingest mutex, made on first use. A caller holds the pointer for
// as long as it holds the lock, so a dropped entry never frees a held mutex.
std::shared_ptr<std::mutex> agentTaskLock(std::string_view taskID);
// Drops the tasks' entries (session deletion).
void agentTaskLocksDrop(const std::set<std::string>& taskIDs);

// One ingest run of the task: the number of turns read in this run. Errors:
// "unknown task %s", "no db for %s" (the task's root), and the failure of the
// write of the new turns (the file positions then stay where they were). A
// task without a session, or whose session is not registered, reads nothing.
Result<int64_t> agentTaskIngest(std::string_view taskID, SysTime now);

// The check of a session's predicted prompt-cache state against its first
// measured main-thread turn after the predicted start; nothing for a session
// without a pending prediction. A contradiction is stored as the usage event
// "e_cachestart_<code>_<start ns>".
void agentCacheMeasure(const SessionsDBPtr& sdb, std::string_view code, std::string_view taskID,
                       const std::vector<AgentTurn>& turns);

}  // namespace zv::agents
