// The daemon: `zorvane start` takes the single-instance lock, opens the root
// project's store, starts the HTTP server and one indexing task per enabled
// project, prints its lines for the person, waits, and stops cleanly.
//
// Start order: instance lock; platform link; machine-local configuration;
// "connect-selfupdate"; project list; team folders; "team-pubkey" and
// "team-boot"; root folder (first registered project, else the program's own
// folder); archive markers of every project and of the root; index services;
// root store (a damaged index.db is set aside and rebuilt; any other failure
// prints "[zorvane] store error: <err> — <root> stays without its index until
// it can be opened" on standard output and the start goes on, that project
// degraded); port; service flag ("--service"); HTTP server;
// announceStart; interface warm-up after 1 s; the project tasks and the ready
// line; the agent tracker "agent-track". Steps owned by areas that are not
// part of this build run as their least forms (nothing happens) under their
// own names in lifecycle.cpp.
//
// Stop: SIGINT and SIGTERM are blocked in every thread and taken by one
// dedicated thread (sigwait) into a queue of capacity 1; the main task waits
// for that queue or for the quit channel, whichever comes first. Further
// signals while stopping are swallowed. Then: " stopping" in the log, the
// orchestrated agent runs end, the HTTP server stops, every background task
// is signalled and joined (entry/daemontasks.h), the root store's index
// database closes, the instance lock is released, and the process ends with
// exit code 0 (through _exit, so a task abandoned at the stop deadline never
// sees process-wide objects destroyed under it). SIGCHLD is left alone: the
// child-process layer needs exit codes. SIGPIPE is ignored (a peer that went
// away must not end the daemon).
//
// Memory: 1.5 GiB is a target, not a cap; memoryReport gives the resident set
// next to it for the diagnostics.
//
// Every background task is started through goSafe in the daemon's task group
// (installed for the whole run), the project tasks and the warm-up task
// included.
//
// Thread-safety: cmdStart runs on the main thread once. closeQuitChannel,
// quitChannelClosed, announceStart and memoryReport are safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "entry/commands.h"

namespace zv::entry {

// "start": runs the daemon; returns only on the failures that end it early
// (exit code 1); a clean stop ends the process with exit code 0.
int cmdStart(std::string_view word, const CommandArgs& args);

// Prints the start notice for the person on standard output (nothing when
// running as a service) and, when the dashboard is bound, records
// "started — dashboard http://localhost:<port>" (category SYSTEM) in the
// root's system log.
void announceStart(const std::string& port, const std::string& root);
// The lines announceStart prints for a bound / unbound dashboard.
std::string announceText(bool webBound, const std::string& port);

// The quit channel: any part of the daemon may close it to ask for a stop
// (closing it again is harmless).
void closeQuitChannel();
bool quitChannelClosed();

namespace lifecycle_detail {
// Ends the start (exit code 1, the refusal on standard output) when the areas
// could not be joined; returns when they were.
void requireWired(const Status& wired);
// The start's "team-boot" task: the team list refresh with the feed of the
// envelope information (least form of the refresh: its warning), then
// teamSyncNow (the team outboxes flushed, the online team projects caught
// up), then the feed's 600 s task "team-envelope-infos".
void teamBoot();
}  // namespace lifecycle_detail

struct MemoryReport {
  uint64_t rssBytes = 0;     // resident set of the process now
  uint64_t targetBytes = 0;  // the soft memory target
};
MemoryReport memoryReport();

}  // namespace zv::entry
