// Finding the agent command-line programs (Claude Code "claude", Codex
// "codex", Gemini CLI "gemini") on this machine.
//
// orchFindBin (the Agents page) prefers the program a project pins in its own
// "node_modules/.bin"; findAgentBin (also the help assistant's) searches the
// executable path, then the usual per-person install places under the
// person's home: "~/.local/bin", the npm global prefix ("$NPM_CONFIG_PREFIX/bin",
// else "~/.npm-global/bin") and "~/.claude/local". A candidate must be a
// regular file, once links are followed, with an execute bit.
//
// Both are replaceable per run (ProgramLookup in the run's services object);
// the least form is the search above.
//
// Thread-safety: safe from any thread.
#pragma once

#include <functional>
#include <string>

namespace zv::orch {

struct ProgramLookup {
  std::function<std::string(const std::string& root, const std::string& name)> orchFindBin;
  std::function<std::string(const std::string& name)> findAgentBin;
};
// Replaces the run's lookup whole (empty members: the built-in search).
void setProgramLookup(ProgramLookup l);

std::string orchFindBin(const std::string& root, const std::string& name);
std::string findAgentBin(const std::string& name);

// The built-in searches.
std::string orchFindBinDefault(const std::string& root, const std::string& name);
std::string findAgentBinDefault(const std::string& name);

}  // namespace zv::orch
