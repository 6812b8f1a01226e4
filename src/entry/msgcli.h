// The client commands of the agents' message board and of code maps:
//   msg <projectid> <text…> --agent=name [--to=name]   POST …/msg (post)
//   msg <projectid> --agent=name [--op=list]           GET …/msg?agent= (list
//                                                       every pending message,
//                                                       marking it delivered)
//   codemap <projectid> [list|get|create|delete] …     GET, POST, DELETE
//                                                       …/codemap
// A message needs the agent codename and a text that is a message
// (agentMsgPostRefusal: not blank, not made only of "--" words); refusals
// and unknown flags are printed on the console stream, usage texts and
// unknown ops on standard output; each exits 1 with nothing sent.
//
// Thread-safety: command-line only (one request per process).
#pragma once

#include <string>
#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

CLIPlan msgCLIPlan(const CommandArgs& words, const std::string& agent);
CLIPlan codemapCLIPlan(const CommandArgs& words);

int cmdMsgCLI(std::string_view word, const CommandArgs& words);
int cmdCodemapCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
