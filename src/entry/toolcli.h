// The client command `tool`: runs one tool of the catalogue on a project
// through the daemon's tool endpoint (POST /api/project/{id}/tool/{name}):
//   tool <projectid> <name>                     the body is "{}"
//   tool <projectid> <name> <words…>            the words joined by one blank
//   tool <projectid> <name> @args.json          that file's content
// The body is sent as given, without a check: the daemon judges it. The id
// and the name travel as one path segment each; the codename (--agent, else
// ZORVANE_AGENT) as the header X-Zorvane-Agent. Fewer than two words print
// the usage on standard output; a file that cannot be read prints the reason
// on the console stream; both exit 1 with nothing sent.
//
// Thread-safety: command-line only (one request per process).
#pragma once

#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

CLIPlan toolCLIPlan(const CommandArgs& words);

int cmdToolCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
