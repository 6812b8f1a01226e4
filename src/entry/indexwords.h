// The index words of the program ("status", "flow", "bootstrap") whichever
// process holds the index. Without a running daemon they open the root
// folder's store themselves (index/commands.h, index/flowcmd.h). While a
// daemon runs on this machine (its instance information names a live
// process) the daemon holds every project's index: "status" and "flow" ask
// it over the loopback (the project's stats and flow routes; "flow" then
// needs --agent like every code read), and "bootstrap", which would write
// the index, refuses in one line that names the running daemon and the word
// and page that reindex through it. Nothing waits on the index file's lock.
//
// Thread-safety: command entry points, run on the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::entry {

int cmdStatusWord(std::string_view word, const std::vector<std::string>& args);
int cmdFlowWord(std::string_view word, const std::vector<std::string>& args);
int cmdBootstrapWord(std::string_view word, const std::vector<std::string>& args);

// "[zorvane] the running daemon (pid <pid>) holds the index of <root>: <what>"
// and a line break.
std::string daemonHoldsIndexLine(int pid, std::string_view root, std::string_view what);

}  // namespace zv::entry
