#include "entry/commands.h"

#include <cstdio>
#include <string>

#include "base/brand.h"
#include "base/log.h"
#include "base/statedir.h"
#include "base/version.h"
#include "entry/handlers_pending.h"
#include "entry/lifecycle.h"
#include "entry/archivecmd.h"
#include "entry/briefcmd.h"
#include "entry/claimcmd.h"
#include "entry/codecli.h"
#include "entry/factcmd.h"
#include "entry/gitcmd.h"
#include "entry/memorycli.h"
#include "entry/memorycmd.h"
#include "entry/msgcli.h"
#include "entry/outboxcmd.h"
#include "entry/projectreq_cli.h"
#include "entry/readcmds.h"
#include "entry/service.h"
#include "entry/toolcli.h"
#include "entry/wiring.h"
#include "index/commands.h"
#include "index/flowcmd.h"

namespace zv::entry {
namespace {

// "where", "statedir", "state-dir": the state folder and a line break.
int cmdWhere(const CommandArgs&) {
  std::string line = stateDir() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// "version", "-version", "--version".
int cmdVersion(const CommandArgs&) {
  printCLIVersion();
  std::fflush(stdout);
  return 0;
}

// The index commands run with the areas joined, as the daemon does.
CommandFn withIndexPrep(int (*fn)(std::string_view word, const CommandArgs& args)) {
  return [fn](std::string_view word, const CommandArgs& args) {
    // The commands serve no route: a refused registration is told, not fatal.
    if (Status wired = wireServices(); !wired.isOk())
      consolePrint(std::string(brand::kLogPrefix) + " " + wired.message() + "\n");
    return fn(word, args);
  };
}

void add(std::vector<Command>& t, std::initializer_list<const char*> words, Route route,
         const CommandFn& fn) {
  for (const char* w : words)
    t.push_back(Command{w, route, fn});
}

CommandTable buildProgramCommands() {
  using namespace pending;  // NOLINT: every handler not yet landed lives there
  std::vector<Command> t;

  // Daemon-side and administrative words.
  add(t, {"pair"}, Route::ConfigFirst, withWord(cmdPFPair));
  add(t, {"stop"}, Route::Plain, withWord(entry::cmdStopServiceWord));
  add(t, {"where", "statedir", "state-dir"}, Route::Plain, withArgs(cmdWhere));
  add(t, {"connect"}, Route::ConfigFirst, withWord(cmdConnectCLI));
  add(t, {"version", "-version", "--version"}, Route::Plain, withArgs(cmdVersion));
  add(t, {"install-service", "installservice"}, Route::Plain,
      withWord(entry::cmdInstallServiceWord));
  add(t, {"uninstall-service", "uninstallservice"}, Route::Plain,
      withWord(entry::cmdUninstallServiceWord));
  add(t, {"start"}, Route::Plain, withWord(entry::cmdStart));
  add(t, {"status"}, Route::Plain, withIndexPrep(index::cmdStatus));
  add(t, {"bootstrap"}, Route::Plain, withIndexPrep(index::cmdBootstrap));
  add(t, {"flow"}, Route::Plain, withIndexPrep(index::cmdFlow));

  // Client words: memory, notes, journal.
  add(t, {"set"}, Route::Client, withWord(entry::cmdSetCLI));
  add(t, {"get"}, Route::Client, withWord(entry::cmdGetCLI));
  add(t, {"note"}, Route::Client, withWord(entry::cmdNoteCLI));
  add(t, {"memory"}, Route::Client, withWord(entry::cmdMemoryCLI));
  add(t, {"journal"}, Route::Client, withWord(entry::cmdJournalCLI));
  // Client words without arguments of their own.
  add(t, {"help"}, Route::ClientNoFlush, withWord(entry::cmdHelp));
  add(t, {"projects"}, Route::Client, withWord(entry::cmdProjects));
  add(t, {"first-installation"}, Route::ClientNoFlush, withWord(entry::cmdFirstInstallation));
  // Messages, git, files, code maps.
  add(t, {"msg"}, Route::Client, withWord(entry::cmdMsgCLI));
  add(t, {"git"}, Route::Client, withWord(entry::cmdGitCLI));
  add(t, {"file"}, Route::Client, withWord(entry::cmdFileCLI));
  add(t, {"codemap"}, Route::Client, withWord(entry::cmdCodemapCLI));
  // Project requests and archive.
  add(t, {"project"}, Route::Client, withWord(entry::cmdProjectReqCLI));
  add(t, {"archive"}, Route::Client, withWord(entry::cmdArchiveCLI));
  // Documents and facts.
  add(t, {"doc"}, Route::Client, withWord(cmdDocCLI));
  add(t, {"docs"}, Route::Client, withWord(cmdDocsCLI));
  add(t, {"fact"}, Route::Client, withWord(entry::cmdFactCLI));
  add(t, {"facts"}, Route::Client, withWord(entry::cmdFactsCLI));
  // Code reads and tools.
  add(t, {"read"}, Route::Client, withWord(entry::cmdReadCLI));
  add(t, {"tool"}, Route::Client, withWord(entry::cmdToolCLI));
  add(t, {"procedure"}, Route::Client, withWord(entry::cmdProcedureCLI));
  add(t, {"brief"}, Route::Client, withWord(entry::cmdBriefCLI));
  // Claims, outbox, agenda, sessions.
  add(t, {"claim"}, Route::Client, withWord(cmdClaimCLI));
  add(t, {"claims"}, Route::Client, withWord(cmdClaimsCLI));
  add(t, {"outbox"}, Route::ClientNoFlush, withWord(entry::cmdOutboxCLI));
  add(t, {"agenda"}, Route::Client, withWord(cmdAgendaCLI));
  add(t, {"session"}, Route::Client, withWord(cmdSessionCLI));
  add(t, {"session-tree"}, Route::Client, withWord(cmdSessionTreeCLI));
  // Reads of a project's REST resource named by the word.
  add(t,
      {"map", "tree", "grep", "notes", "query", "stats", "files", "topics", "domain", "reindex",
       "reports", "outline", "compare", "context", "codemaps", "restructure"},
      Route::Client, withWord(entry::cmdProjectCLI));

  return CommandTable(std::move(t));
}

}  // namespace

const Command* CommandTable::find(std::string_view word) const {
  for (const Command& c : commands_) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

const CommandTable& programCommands() {
  static const CommandTable* table = new CommandTable(buildProgramCommands());
  return *table;
}

CommandFn withArgs(int (*fn)(const CommandArgs& args)) {
  return [fn](std::string_view, const CommandArgs& args) { return fn(args); };
}

CommandFn withoutArgs(int (*fn)()) {
  return [fn](std::string_view, const CommandArgs&) { return fn(); };
}

CommandFn withWord(int (*fn)(std::string_view word, const CommandArgs& args)) {
  return fn;
}

}  // namespace zv::entry
