/*
 * Builds the table that maps client command words to a route and a handler. clientCommandList
 * fills a vector through add, one group of words after another, and withWord turns each handler
 * into the CommandFn that an entry stores. clientCommands makes a CommandTable from that list on
 * first use and hands out a reference to the same table from then on. No handler runs while the
 * table is built; a command starts only when a caller looks up an entry and calls it.
 */
#include "entry/clientcommands.h"

#include "entry/agendacli.h"
#include "entry/agentscli.h"
#include "entry/alertscli.h"
#include "entry/archivecmd.h"
#include "entry/briefcmd.h"
#include "entry/claimcmd.h"
#include "entry/cloudcli.h"
#include "entry/codecli.h"
#include "entry/doccli.h"
#include "entry/factcmd.h"
#include "entry/gitcmd.h"
#include "entry/handlers_pending.h"
#include "entry/helpcli.h"
#include "entry/memorycli.h"
#include "entry/memorycmd.h"
#include "entry/msgcli.h"
#include "entry/orchcli.h"
#include "entry/outboxcmd.h"
#include "entry/plannercli.h"
#include "entry/projectreq_cli.h"
#include "entry/readcmds.h"
#include "entry/sessioncli.h"
#include "entry/toolcli.h"
#include "entry/usagecli.h"
#include "entry/verifycli.h"

namespace zv::entry {
namespace {

// Appends one entry per word, each with the same route and its own copy of fn. For example,
// {"map", "tree"} gives two entries that behave alike except for their word. Existing entries are
// not searched, so a word passed twice ends up in the list twice.
void add(std::vector<Command>& t, std::initializer_list<const char*> words, Route route,
         const CommandFn& fn) {
  for (const char* w : words)
    t.push_back(Command{w, route, fn});
}

}  // namespace

// Returns a fresh vector on each call, so a caller may change its copy without touching the shared
// table. The order of the add calls is the order of the entries, so a new word belongs at its
// place in the usage.
std::vector<Command> clientCommandList() {
  using namespace pending;  // NOLINT: the client words not yet landed live there
  // Handlers written with entry:: are looked up in zv::entry itself, so the using directive above
  // cannot redirect them to pending. The unqualified ones, such as cmdDocCLI or cmdPlanCLI, may
  // come from either namespace.
  std::vector<Command> t;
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
  add(t, {"verify"}, Route::Client, withWord(entry::cmdVerifyCLI));
  add(t, {"file"}, Route::Client, withWord(entry::cmdFileCLI));
  // codemap has a handler of its own, while codemaps in the last group goes to cmdProjectCLI; the
  // two words are not aliases.
  add(t, {"codemap"}, Route::Client, withWord(entry::cmdCodemapCLI));
  // Project requests and archive.
  add(t, {"project"}, Route::Client, withWord(entry::cmdProjectReqCLI));
  add(t, {"archive"}, Route::Client, withWord(entry::cmdArchiveCLI));
  // Documents and facts.
  add(t, {"doc"}, Route::Client, withWord(cmdDocCLI));
  add(t, {"docs"}, Route::Client, withWord(cmdDocsCLI));
  // Personal tasks, the team's plan and the manager's rows.
  add(t, {"mytasks"}, Route::Client, withWord(cmdMyTasksCLI));
  add(t, {"plan"}, Route::Client, withWord(cmdPlanCLI));
  add(t, {"manager"}, Route::Client, withWord(cmdManagerCLI));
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
  // Shares Route::ClientNoFlush with help and first-installation; the other words here use
  // Route::Client.
  add(t, {"outbox"}, Route::ClientNoFlush, withWord(entry::cmdOutboxCLI));
  add(t, {"agenda"}, Route::Client, withWord(entry::cmdAgendaCLI));
  // Usage tracking and the team costs.
  add(t, {"usage"}, Route::Client, withWord(entry::cmdUsageCLI));
  add(t, {"alerts"}, Route::Client, withWord(entry::cmdAlertsCLI));
  // The help assistant.
  add(t, {"ask"}, Route::Client, withWord(entry::cmdAskCLI));
  add(t, {"helpai"}, Route::Client, withWord(entry::cmdHelpAICLI));
  add(t, {"cloud"}, Route::Client, withWord(entry::cmdCloudCLI));
  // The Agents page's reading routes.
  add(t, {"orch"}, Route::Client, withWord(entry::cmdOrchCLI));
  add(t, {"session"}, Route::Client, withWord(entry::cmdSessionCLI));
  // The usage reports of agent tasks.
  add(t, {"agents"}, Route::Client, withWord(entry::cmdAgentsCLI));
  add(t, {"session-tree"}, Route::Client, withWord(entry::cmdSessionTreeCLI));
  add(t, {"overview"}, Route::Client, withWord(entry::cmdOverviewCLI));
  // Reads of a project's REST resource named by the word.
  add(t,
      {"map", "tree", "grep", "notes", "query", "stats", "files", "topics", "domain", "reindex",
       "reports", "outline", "compare", "context", "codemaps", "restructure", "level1"},
      Route::Client, withWord(entry::cmdProjectCLI));
  return t;
}

// The static local is initialised once even when several threads make the first call together. The
// table is never deleted, so the returned reference stays valid while other static objects are
// destroyed at exit.
const CommandTable& clientCommands() {
  static const CommandTable* table = new CommandTable(clientCommandList());
  return *table;
}

}  // namespace zv::entry
