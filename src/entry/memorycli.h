// The client commands of the project memory and of the daemon's general
// texts:
//   set <projectid> <topic> <type> <payload...>   POST …/set (one journal event)
//   get <projectid> [topic] [--intent= --at= --symbol= --grep= --text --brief
//       --history --limit=]                       GET …/get (a topic's dossier)
//   journal <projectid> delete event <id> | delete topic <prefix>
//                                                 DELETE …/journal
//   note <projectid> <op> [args]                  GET, POST or DELETE …/note
//   projects, help [tool], first-installation     GET /api/projects, /help,
//                                                 /first-installation
// Each builds its one request from its words (the *Plan functions, pure but
// for the "@file" reads none of these take) and sends it through apiPrint;
// a usage text or an unknown op is printed on standard output, a payload
// that looks like JSON but is none on the console stream, each with exit
// code 1 and nothing sent. projects, help and first-installation print their
// answer on standard output and exit 0; an answer of status 400 or more is an
// error like any other (its text on the console stream, exit 1), and no
// answer exits 1. GET requests never go to the outbox.
//
// Thread-safety: command-line only (one request per process).
#pragma once

#include <string>
#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

CLIPlan setCLIPlan(const CommandArgs& words);
CLIPlan getCLIPlan(const CommandArgs& words);
CLIPlan journalCLIPlan(const CommandArgs& words);
CLIPlan noteCLIPlan(const CommandArgs& words);

int cmdSetCLI(std::string_view word, const CommandArgs& words);
int cmdGetCLI(std::string_view word, const CommandArgs& words);
int cmdJournalCLI(std::string_view word, const CommandArgs& words);
int cmdNoteCLI(std::string_view word, const CommandArgs& words);

// The general texts: the path asked for ("/help?tool=<tool>" with a word).
std::string helpPath(const CommandArgs& words);
int cmdProjects(std::string_view word, const CommandArgs& words);
int cmdHelp(std::string_view word, const CommandArgs& words);
int cmdFirstInstallation(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
