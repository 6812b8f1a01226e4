// The client command "verify": `zorvane verify <projectid>` shows the verify
// command the project's settings name, its hash and whether the person
// approved it (GET …/verify-command); `zorvane verify <projectid> approve
// <hash>` asks for the approval of the command with that hash (POST
// …/verify-command). Approving is the person's own act: the daemon grants it
// to a dashboard session only, so from a terminal it answers 401 and the
// person approves on the dashboard's Review page. A usage text is printed on
// standard output with exit code 1 and nothing sent.
//
// Thread-safety: command-line only (one request per process).
#pragma once

#include <string>
#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

std::string verifyCLIUsage();
CLIPlan verifyCLIPlan(const CommandArgs& words);
int cmdVerifyCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
