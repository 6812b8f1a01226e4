// The client command "git": `zorvane git <projectid> status [--cap=N] |
// commit <message…> [--paths=a,b] | branch | push [--remote=r] [--branch=b]`.
// status reads the working-tree state (no agent needed); commit, branch and
// push need the agent codename (cliAgentValue) and reach git-commit,
// git-branch (list only) and git-push. Refusals print before anything is
// sent: usage and unknown-op lines on standard output, unknown flags, the
// agent-required line and the read-only branch refusal on the console stream;
// each exits 1.
//
// Thread-safety: command-line only (one request per process).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

// What the words ask for: one request, or a refusal with its texts.
using GitCLIPlan = CLIPlan;

std::string gitCLIUsage();
// The words after the command word, with the agent codename of the process.
GitCLIPlan gitCLIPlan(const CommandArgs& words, const std::string& agent);

int cmdGitCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
