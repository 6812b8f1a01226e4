// The command-line client of the help assistant, a thin client of
// /api/help on the running daemon:
//   ask [--page=<page id>] [--lang=<language>] <question…>
//   helpai                      shows the chosen program and which are installed
//   helpai <program|off>        chooses the program that answers questions
// The question is the remaining words joined with one blank. With no
// question, or more than one program word, the usage is printed on standard
// output with exit code 1 and nothing is sent; every request goes through
// apiPrint.
//
// Thread-safety: command-line only (one request per process).
#pragma once

#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

// The usage texts, with the final line break.
extern const char* const kAskUsage;
extern const char* const kHelpAIUsage;

CLIPlan askCLIPlan(const CommandArgs& words);
CLIPlan helpAICLIPlan(const CommandArgs& words);

int cmdAskCLI(std::string_view word, const CommandArgs& words);
int cmdHelpAICLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
