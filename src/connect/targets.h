// The files the connect step edits in each AI tool, at user or project
// scope, and the edits themselves: the daemon's MCP entry under "mcpServers"
// of a JSON file, its hooks under "hooks" of a JSON file, and Codex's
// managed block in config.toml. Every edit recognises the daemon's own
// entries among the user's (MCP: a loopback URL; hooks: a command running
// a script of ~/.zorvane/hooks/scripts/), removes only those, and gives back a
// file whose meaning did not change with its exact bytes.
//
// Thread-safety: targets are plain values built afresh per run; the
// functions keep no state. present reads the file (regular files only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connect/detect.h"
#include "connect/jobj.h"

namespace zv::connect {

struct connectTarget {
  std::string Path;
  std::string Kind;  // "mcp-json", "mcp-toml" or "hooks-json"
  std::string What;
  std::string mcpKey;     // "mcpServers" for "mcp-json"
  jObjRef mcpVal;         // the daemon's entry ("mcp-json")
  jObjRef hooks;          // event -> list of groups ("hooks-json")
  std::string tomlBlock;  // "mcp-toml"
};

std::string connectMCPURL(const connectEnv& env);
std::string connectTomlBlock(const connectEnv& env);
std::string connectBashCmd(const connectBash& bash);

Result<std::vector<connectTarget>> connectTargets(const std::string& provider,
                                                  const std::string& scope, const std::string& root,
                                                  const connectEnv& env, const connectBash& bash);
std::string connectSkillsDir(const std::string& scope, const std::string& root,
                             const connectEnv& env);
Result<jObjRef> connectHookTemplate(const std::string& asset, const std::string& placeholder,
                                    const connectEnv& env, const connectBash& bash);

bool connectIsOurMCP(const jValue& v);
bool connectIsOurHook(const jValue& v);
std::string connectJVal(const jValue& v);

Status mcpApply(const connectTarget& t, const jObjRef& doc, std::string& prev, bool first);
void mcpRemove(const connectTarget& t, const jObjRef& doc, const std::string& prev);
bool mcpPresent(const connectTarget& t, const jObjRef& doc);
void connectHooksStrip(const jObjRef& doc);
Status hooksApply(const connectTarget& t, const jObjRef& doc);
bool hooksPresent(const connectTarget& t, const jObjRef& doc);

std::string connectTomlStrip(std::string text);
bool connectTomlHasOwn(std::string_view text);
struct TomlEdit {
  std::string text;
  std::string note;
};
TomlEdit tomlApply(const connectTarget& t, const std::string& text);
bool tomlPresent(const connectTarget& t, const std::string& text);

struct TransformResult {
  std::string bytes;
  std::string note;
};
// The new bytes of the target's file; prev is the kept earlier value of an
// "mcp-json" target (read and updated), first is set when the file was never
// written by the daemon.
Result<TransformResult> transform(const connectTarget& t, const std::string& bytes, bool remove,
                                  std::string& prev, bool first);
bool present(const connectTarget& t);

}  // namespace zv::connect

namespace zv::connect {
// transform over the file's current bytes: a missing file reads as empty;
// anything but a regular file (a FIFO, a folder) fails "left untouched".
Result<TransformResult> transformFile(const connectTarget& t, bool remove, std::string& prev,
                                      bool first);
}  // namespace zv::connect
