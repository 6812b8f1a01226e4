// Who a protected-file refusal is for. The one table of files an agent may
// never write (protectedFileReason of base/pathguard.h, in pathguard.cpp) has
// two parts: the fourteen rows that bind everyone (git internals, CI and
// pipeline definitions, git hook scripts, editor task definitions, the
// Perforce workspace config, the program's configuration files and data
// folder), then the rows of the files agent hosts, editors, dev containers,
// hook managers, package managers, direnv and Git LFS read commands or
// permissions from (.claude/settings*.json, .mcp.json, .cursor/, .gemini/,
// .codex/, .vscode/settings.json, .devcontainer/, .pre-commit-config.yaml,
// lefthook.yml, .githooks/, .npmrc, .yarnrc.yml, .envrc, .lfsconfig), which
// bind agents only: the person changes those in the dashboard editor.
// protectedFileReason and protectedWriteRefusal answer for an agent.
//
// Thread-safety: pure functions of their texts (and the disk, for links); any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace zv {

enum class Writer { agent, person };

// protectedFileReason for the writer: the person meets only the first part.
std::string protectedFileReasonFor(std::string_view path, Writer who);
// protectedWriteRefusal for the writer.
std::string protectedWriteRefusalFor(std::string_view root, std::string_view path, Writer who);

}  // namespace zv
