/*
 * Builds the program's help text and prints it, alone or after a notice about an unknown command.
 * usageLines holds the wording, usageText joins it into one string, and the two print functions
 * write to standard output. The text is fixed apart from the binary name, the product name and the
 * local config file name, which are filled in on each call. Nothing here parses commands, so a
 * change to a command's arguments has to be made in this text by hand as well.
 */
#include "entry/usage.h"

#include <cstdio>

#include "base/brand.h"
#include "base/config.h"

namespace zv::entry {
// Returns one element for each printed line, and an empty element prints as a blank line between
// groups. The columns are lined up with blanks inside the literals, so an edited line has to be
// aligned by hand. Names such as ZORVANE_AGENT are written out in the text and do not follow the
// brand constants.
std::vector<std::string> usageLines() {
  // Used in the first line and in the hint on "file edit". It is a std::string so that it can be
  // joined to literals with +.
  const std::string binary(brand::kBinary);
  // Used in the "reports" line only.
  const std::string name(brand::kName);
  // Neighbouring literals without a comma between them are joined into one element, which is how a
  // long line is spread over several source lines. The comma ends the printed line: dropping one
  // silently merges two lines, and adding one inside a line splits it. Elements with a filled-in
  // name begin with std::string(...), because + does not join two plain literals.
  return {
      std::string("Usage: ") + binary + " <command> [args]",
      "",
      "  projects                               list indexed projects (id, name, path)",
      "  first-installation                     print the AI self-installation guide (JSON)",
      "  help                                    print the version-matched reference (same as GET "
      "/help)",
      "  connect [status|claude|codex|gemini|cursor|all] [--project <root>] [--scope=project] "
      "[--dry-run] [--remove]",
      "                                         write the MCP server, hooks and skills into the AI "
      "tools' own config",
      "",
      "  Per-project (pass a <projectid> from 'projects'). --agent=<codename> (anywhere after the "
      "command) or env ZORVANE_AGENT",
      "  is needed by the code reads (query, grep, tree, context, outline, read, domain, files, "
      "compare, file read) and by",
      "  every write (set, msg, file edit|delete|move|copy, git commit|branch|push, claim, "
      "archive, "
      "project add|rename|move, tool, note/fact/codemap/journal changes).",
      "  Optional, same identity as the plugin hooks: --session=<host session id> --subagent=<id> "
      "--provider=<claude-code|codex|gemini|cursor|other>",
      "  or env ZORVANE_SESSION / ZORVANE_SUBAGENT / ZORVANE_PROVIDER (the Claude Code plugin sets "
      "the first and the last).",
      "  query <projectid> <term>               search symbols by keyword/intent",
      "  grep <projectid> <pattern> [glob]      search raw text / regex in source",
      "  tree <projectid> <symbol> [up] [down]  caller+callee tree",
      "  context <projectid> <symbol>           source code + direct dependencies",
      "  outline <projectid> <file>             list all symbols in a file",
      "  read <projectid> <file> [from] [to]    lines from..to, numbered, with the file total and "
      "the next range (377)",
      "  domain <projectid> <name>              symbols by domain (auth|iot|ai|...)",
      "  files <projectid>                      list indexed files with symbol counts",
      "  compare <projectid> <a> <b> [pattern]  divergence check between two regions (symbol or "
      "file:FROM:TO)",
      "  stats <projectid>                      index statistics as JSON",
      "  reindex <projectid>                    rescan & rebuild the project index",
      "",
      "  map <projectid>                        everything persisted: journal topics, codemaps, "
      "todos, facts, notes",
      "  memory <projectid> [since] [query]     recent work timeline (since: 1h|2h|today)",
      std::string("  reports <projectid> [days] [--format=md]  the agents' reports on ") + name +
          " (local to this machine)",
      "  procedure <projectid> [YYYY-MM-DD] [--who=] [--format=md|json]  every tool call of the "
      "agents, what could be saved (377)",
      "  topics <projectid> [prefix] [--limit=N]     every memory/journal topic: counts, last "
      "update",
      "  notes <projectid> [query] [--kind=fact|decision|todo] [--full=1]  the notes, one row each",
      "  codemaps <projectid> [query] [--full=1]  the codemaps, one row each",
      "  level1 <projectid> [--limit=N]           decisions, traps with their code's state, "
      "latest checkpoints",
      "  outbox [list|flush]                       memory writes queued while the daemon was down "
      "(sent by themselves when it is back)",
      "  brief <projectid> <query>              task briefing: facts + symbols + recent edits + "
      "open notes",
      "  brief <projectid> --topic=T --files=a,b  agent brief: flow, rules, decisions, traps, "
      "files, modules, codemaps, claims",
      "  claim <projectid> <path>... [--ttl=2h]  claim files/folders you work on (advisory; warns "
      "on overlaps)",
      "  claim <projectid> --release [--id=c_…]  release your claims (end of work, after the "
      "merge)",
      "  claims <projectid> [--path=p]          the live claims of the agents (this machine + "
      "team)",
      "  archive <projectid> --history|--work|--all [--usage] [--dry-run] [--list]  fresh start: "
      "ARCHIVE (never delete) work and history, memory stays",
      "  note <projectid> <op> [args]           list|get|add|update|field|done|check|submit|delete",
      "  note <projectid> help                  full notes reference (formats, ops, concurrency)",
      "  fact <projectid> <text> --anchor f:l   anchored fact card;  facts <projectid> [query]  "
      "lists them",
      "  set <projectid> <topic> <type> [json]  journal event (checkpoint|decision|fact|todo)",
      "  get <projectid> [topic]                continuation dossier for a topic;  journal "
      "<projectid> delete …",
      "  file <projectid> read <file>           compact read (--from/--to for a raw range, "
      "--files=a,b,c for several)",
      std::string("  file <projectid> edit [args]           the one write path: anchored "
                  "@edits.json | --symbol= | --full (see ") +
          binary + " file <id> edit)",
      "  file <projectid> delete|move|copy …    destructive file ops, same pipeline as edit "
      "(--agent= required)",
      "  git <projectid> status|commit|push          agent-facing git",
      "  git <projectid> branch                      list branches only — cannot switch or create "
      "one",
      "  verify <projectid> [approve <hash>]    the settings' verify command; approving it is "
      "the person's (dashboard)",
      "  msg <projectid> [text…] --agent=name   ephemeral inter-agent message (--to= targets one "
      "agent; no text or --op=list = list ALL pending)",
      "  codemap <projectid> <op> [args]        list|create|delete ($key, label or id)",
      "  tool <projectid> <name> [json|@file]   run an MCP tool by its own name and arguments (the "
      "same on MCP, REST and CLI)",
      "",
      "  install-service                        install + start the service (auto-elevates)",
      "  uninstall-service                      stop + remove the service (auto-elevates)",
      "  stop                                   stop the running service (auto-elevates)",
      "",
      "  pair <code> [--base <https://…>]       pair this PC with its organisation's cloud",
      "  pair --browser [--base <https://…>]    confirm this PC in the browser instead",
      "  cloud [signin]                         the cloud link and its persons; sign a person in",
      "",
      std::string("  where                                  print the folder holding ") +
          localConfigFileName(),
      "",
      "  start                                  run the server (dashboard + MCP over HTTP/SSE)",
      "  bootstrap                              scan & index the current directory"};
}

// Makes a single string so that the text can be written in one call. It starts from fresh lines
// each time and keeps nothing between calls.
std::string usageText() {
  std::string out;
  for (const std::string& l : usageLines()) {
    out += l;
    // The break follows each line, the last one included, so a shell prompt starts on its own line
    // afterwards. The lines "a", "" and "b" become "a\n\nb\n".
    out += '\n';
  }
  return out;
}

// Output goes to standard output, not standard error, so the help can be piped into a pager or a
// search.
void printUsage() {
  std::string text = usageText();
  // Writes by length and without a format string, so a percent sign in the text would come out as
  // it is.
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Standard output is usually buffered in full when it goes to a pipe or file; the flush hands
  // the text over now instead of at exit.
  std::fflush(stdout);
}

// The notice comes first and the full usage follows, both on the same stream, so their order holds
// when the output is redirected. The function sets no exit code; that is left to the caller.
void printUnknownCommand(std::string_view word) {
  // The word is a view that need not end in a null character, so it is copied into a string before
  // joining. For the word "foo" the line ends in "unknown command: foo".
  std::string line =
      std::string(brand::kLogPrefix) + " unknown command: " + std::string(word) + "\n";
  // The word was typed by the user and is written as plain data: "%s" is printed as those two
  // characters.
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Its flush also pushes out the notice written above, which is why there is none in between.
  printUsage();
}

}  // namespace zv::entry
