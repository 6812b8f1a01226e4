/*
 * Builds the list that binds each command word to a route and a handler, and keeps it for the life
 * of the process. The handlers differ in shape, so each one named here passes through an adapter
 * before it is stored. The client words are appended behind the others, which decides the winner
 * if a word occurs twice, because the lookup returns the first match.
 */
#include "entry/commands.h"

#include <cstdio>
#include <string>

#include "base/log.h"
#include "base/statedir.h"
#include "base/version.h"
#include "entry/clientcommands.h"
#include "entry/connectcmd.h"
#include "entry/handlers_pending.h"
#include "entry/indexwords.h"
#include "entry/lifecycle.h"
#include "entry/service.h"
#include "platformlink/paircmd.h"

namespace zv::entry {
namespace {

// "where", "statedir", "state-dir": the state folder and a line break.
int cmdWhere(const CommandArgs&) {
  std::string line = stateDir() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed here so that the line is out before the exit code goes back to the caller.
  std::fflush(stdout);
  return 0;
}

// "version", "-version", "--version".
int cmdVersion(const CommandArgs&) {
  printCLIVersion();
  std::fflush(stdout);
  return 0;
}

// Every spelling gets its own entry with the same route and a copy of the handler, so three words
// make three entries.
void add(std::vector<Command>& t, std::initializer_list<const char*> words, Route route,
         const CommandFn& fn) {
  for (const char* w : words)
    t.push_back(Command{w, route, fn});
}

CommandTable buildProgramCommands() {
  using namespace pending;  // NOLINT: every handler not yet landed lives there
  std::vector<Command> t;

  // Daemon-side and administrative words.
  add(t, {"pair"}, Route::ConfigFirst, withWord(platformlink::cmdPFPair));
  add(t, {"stop"}, Route::Plain, withWord(entry::cmdStopServiceWord));
  add(t, {"where", "statedir", "state-dir"}, Route::Plain, withArgs(cmdWhere));
  add(t, {"connect"}, Route::ConfigFirst, withWord(entry::cmdConnectCLI));
  add(t, {"version", "-version", "--version"}, Route::Plain, withArgs(cmdVersion));
  add(t, {"install-service", "installservice"}, Route::Plain,
      withWord(entry::cmdInstallServiceWord));
  add(t, {"uninstall-service", "uninstallservice"}, Route::Plain,
      withWord(entry::cmdUninstallServiceWord));
  add(t, {"start"}, Route::Plain, withWord(entry::cmdStart));
  add(t, {"status"}, Route::Plain, withWord(entry::cmdStatusWord));
  add(t, {"bootstrap"}, Route::Plain, withWord(entry::cmdBootstrapWord));
  add(t, {"flow"}, Route::Plain, withWord(entry::cmdFlowWord));

  // The client words, as the front program answers them.
  for (Command& c : clientCommandList())
    t.push_back(std::move(c));

  return CommandTable(std::move(t));
}

}  // namespace

// The table is allocated once and never freed, so references to it and pointers from find stay
// valid even while static objects are destroyed at exit.
const CommandTable& programCommands() {
  static const CommandTable* table = new CommandTable(buildProgramCommands());
  return *table;
}

}  // namespace zv::entry
