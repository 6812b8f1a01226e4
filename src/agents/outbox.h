// The offline outbox: memory writes made while the daemon was down, kept as
// files and replayed to the daemon's own loopback port once it answers again.
//
// Folders: the project outbox <root>/.zorvane/outbox and the user outbox
// <user configuration folder>/zorvane/outbox (outboxUserDir). An item is a
// regular file directly in the folder whose name ends in ".json"; a hook file
// (".hook.json") is the agent host's hook input of a failed memory_set or
// notes_set call, replayed as a bare MCP tools/call bound to the session that
// made it. An item that can never go through is moved into "failed/" with a
// "<name>.why.txt" beside it and is never deleted; the lock file ".flushing"
// keeps two processes from flushing one folder at once.
//
// What a replay may send: only what our own command line writes — POST or PUT
// of /api/project/<id>/ + one of the queueable suffixes, with the identity
// headers only, always to http://127.0.0.1:<port>. A project outbox serves its
// own project only (an item or hook file that names another project fails).
// Items that are not regular files are no items and are left where they are;
// every move, write and removal goes through the folder's descriptor.
//
// Thread-safety: one process-wide mutex serialises every flush of the
// process; listings and writes take no lock (files are written through a
// temporary file and a rename). Nothing of the outbox lives in memory between
// flushes: the folders are the whole state. No function throws.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace zv::agents {

// One queued write as stored in an item file (indented by two blanks).
struct OutboxItem {
  int v = 1;
  std::string method;
  std::string path;  // with its query
  std::map<std::string, std::string> headers;
  std::optional<Json> body;  // omitted when absent
  SysTime queued{};          // zero: not set
  std::string reason;
};

// The counts of one or more flushed folders (also the REST answer).
struct OutboxResult {
  int sent = 0;
  int kept = 0;
  int failed = 0;
  std::vector<std::string> errors;
  std::vector<std::string> pending;
};
Json outboxResultJSON(const OutboxResult& r);

// Outbox folder -> project root ("" for the user outbox and unknown roots).
using OutboxFolderMap = std::map<std::string, std::string>;

inline constexpr std::string_view kOutboxFailedDir = "failed";
inline constexpr std::string_view kOutboxLockFile = ".flushing";
// The header every replay carries, so that the MCP side can tell a replay.
inline constexpr std::string_view kOutboxReplayHeader = "X-Zorvane-Replay";
inline constexpr std::string_view kOutboxNote =
    "NOT lost: saved in the outbox and sent by itself when the daemon answers again (zorvane "
    "outbox to see it). Do not repeat the call.";

// The user outbox folder, or "" when the platform names no configuration folder.
std::string outboxUserDir();
// The project outbox of a project folder.
std::string outboxProjectDir(const std::string& root);
// Every registered project's outbox (non-empty path, disabled included) mapped
// to its path, plus the user outbox mapped to "".
OutboxFolderMap outboxAllDirs();

// The command line's memory-writing requests: POST or PUT of a path ending
// (before "?") in /set, /note, /fact, /tool/memory_set or /tool/notes_set.
bool outboxQueueable(std::string_view method, std::string_view path);
// Status 0 (no answer) and 502, 503, 504.
bool outboxRetryable(int status, std::string_view answer);
// "%019d-<8 hex>" + suffix from the Unix nanoseconds of now.
std::string outboxName(std::string_view suffix);

// The JSON text of an item (indented by two) and its reading back.
std::string outboxItemEncode(const OutboxItem& it);
Result<OutboxItem> outboxItemDecode(std::string_view text);

// Writes the item into the folder (created with parents, 0700; items 0600) through a
// temporary file and a rename; the new file's path.
Result<std::string> outboxWrite(const std::string& folder, OutboxItem item);

// The sorted full paths of the items of a folder (regular files only); empty
// when the folder cannot be read or is not a real folder.
std::vector<std::string> outboxFiles(const std::string& folder);

// A hook file's item: the MCP tools/call of memory_set or notes_set, with
// "root" added from the project root when missing and the hook input's
// session_id / agent_id / agent_type as zv_session / zv_subagent /
// zv_subagent_type.
Result<OutboxItem> outboxHookToItem(std::string_view content, const std::string& root,
                                    SysTime queued);

// Why a replay of the item is refused ("" when it may be sent). projectID is
// the id the folder serves ("" for the user outbox: any project); a project
// outbox with an unknown project (servesProject true, projectID "") refuses
// every project route.
std::string outboxItemRefusal(const OutboxItem& it, bool servesProject,
                              const std::string& projectID);
// Why a hook file's root argument is refused for the folder's project root.
std::string outboxHookRootRefusal(const Json& toolInput, const std::string& root);

// The status and text of an MCP answer: a JSON-RPC error, a tool error or a
// refusal (refusalCode: the answer's mcp::kRefusalHeader, "" when it had
// none) give 400, a result 200; a body that is neither is 400 with the body as
// text.
struct OutboxOutcome {
  int status = 400;
  std::string text;
};
OutboxOutcome outboxMCPOutcome(std::string_view body, std::string_view refusalCode = {});

// Takes the lock file (exclusive create, pid and a line feed); an existing one
// older than 120 s is taken over. Relative to the folder's descriptor.
bool outboxLock(int dirFD, SysTime now);

// Moves an item into failed/ with its reason (see the header comment).
void outboxFail(const std::string& itemPath, const std::string& reason);

// Flushes one folder to http://127.0.0.1:<port> into the result.
void outboxFlushDir(const std::string& port, const std::string& folder, const std::string& root,
                    OutboxResult& res, SysTime now);
// Flushes every folder of the map that holds an item, in sorted order.
OutboxResult outboxFlushAll(const std::string& port, const OutboxFolderMap& dirs,
                            SysTime now = nowTime());

// {"count", "queued": [{file, path, queued, reason}], "failed",
//  "failed_items": [{file, path, queued, why}]} (why: the text of <name>.why.txt).
Json outboxListing(const OutboxFolderMap& dirs);

// The daemon's background flusher (once per run, a loop of the run's services
// object that the daemon's stop ends): 5 s after start, then every 60 s,
// flushes outboxAllDirs to the port.
void outboxStartFlusher(const std::string& port);

}  // namespace zv::agents
