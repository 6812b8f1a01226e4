// The command line's side of the offline outbox: the queueing of memory
// writes that found no daemon (cliOutboxQueue, called by apiPrint), the
// automatic flush before client commands (cliOutboxAutoFlush, declared in
// entry/clientflags.h) and the `outbox [list|flush]` command.
//
// Where a write waits: the project outbox of the working folder
// (outboxDirForCwd) when the request is for that folder's own project as the
// persisted project list of this account tells, else the user outbox in the
// person's configuration folder. A daemon running as the root service reads
// root's configuration folder, not the person's: such items are sent by the
// person's next client command.
//
// Thread-safety: the command line's one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/outbox.h"
#include "entry/commands.h"

namespace zv::entry {

// From the working folder upwards, the first folder holding a ".zorvane"
// folder gives its outbox; else (or when the working folder cannot be read)
// the user outbox.
std::string outboxDirForCwd();
// The folder where cliOutboxQueue puts a request for that path.
std::string outboxDirForRequest(std::string_view pathWithQuery);
// The folder map of the automatic flush: the working folder's outbox (mapped
// to its project folder when it is <folder>/.zorvane/outbox, and left out
// when this account's project list does not know that project: its items are
// the daemon's to send) and the user outbox.
agents::OutboxFolderMap cliOutboxDirs();

// The hand-off of a failed memory write (see entry/apiclient.h).
bool cliOutboxQueue(std::string_view method, std::string_view pathWithQuery,
                    const std::optional<std::string>& body, int status, std::string_view answer,
                    int* exitCode);

inline constexpr std::string_view kOutboxUsage =
    "usage: zorvane outbox [list|flush]   (memory writes queued while the daemon was down)";
int cmdOutboxCLI(std::string_view word, const CommandArgs& args);

}  // namespace zv::entry
