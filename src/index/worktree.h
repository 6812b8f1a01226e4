// Agent worktree reads: an agent that works in a checkout of its own (the
// folder ".claude/worktrees/<name>" of the project root or of a direct
// sub-folder of it) is read from that copy instead of the main tree. This
// finds worktrees by name or by the agent's codename, translates paths
// between the project and a worktree, and reads from the worktree: one
// symbol's source, whether a file differs from the main tree, and a grep over
// its files. Nothing is cached and nothing is written.
//
// Bases: the root itself (""), then every direct sub-folder of the root that
// is a folder (links to folders do not count), whose name does not begin
// with "." and is not "node_modules", in name order.
//
// A worktree name is one path segment: "^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$"
// without "..".
//
// Files are read only when they are regular files (a FIFO never blocks a
// read) and lie inside the worktree (or the root) once links are resolved.
//
// Thread-safety: pure functions over the file system; WorktreeRef is a plain
// value. Safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "index/grep.h"
#include "parsers/manifest.h"

namespace zv::index {

// A resolved worktree.
struct WorktreeRef {
  std::string Name;     // "name": the worktree's folder name
  std::string Dir;      // "dir": absolute path of the worktree folder, "/" separators
  std::string BaseRel;  // "base_rel": "" for the root, else the direct sub-folder holding it

  // The path inside the worktree of a project path ("\" read as "/", a
  // leading "./" dropped); with a base, the path must begin with BaseRel + "/"
  // (letter case ignored). nullopt when it does not map (or is empty).
  std::optional<std::string> inner(std::string_view projectPath) const;
  // The project path of a path inside the worktree.
  std::string outer(std::string_view worktreePath) const;
  // The absolute path inside the worktree for a project path (or, when it
  // names nothing of the main tree, a path relative to the worktree itself);
  // nullopt when it would lie outside the worktree or belongs to the main tree.
  std::optional<std::string> abs(std::string_view path) const;

  bool operator==(const WorktreeRef&) const = default;
};
Json worktreeRefToJson(const WorktreeRef& w);

bool validWorktreeName(std::string_view name);

// The bases of a project, project-relative ("" first).
std::vector<std::string> worktreeBases(const std::string& root);
// The names of every worktree folder of every base, sorted (a name found in
// two bases appears twice).
std::vector<std::string> listWorktrees(const std::string& root);
// The worktree of that name in the first base that has it. Errors: "worktree
// must be the NAME of a worktree folder (one segment: letters, digits, . _ -),
// got '<name>'" and "worktree '<name>' not found under .claude/worktrees/ of
// the project (or of a direct sub-folder)" (+ " — existing: a, b").
Result<WorktreeRef> resolveWorktree(const std::string& root, std::string_view name);
// The worktree named like the agent's codename, when there is one.
std::optional<WorktreeRef> worktreeForAgent(const std::string& root, std::string_view agent);

// True when the worktree's copy of the project file differs from the main
// tree's (or exists on one side only); false when the path places nowhere.
bool worktreeDiffers(const std::string& root, const WorktreeRef& ref, std::string_view path);

// One symbol's source in the worktree's copy of its file.
struct WorktreeSymbolSource {
  std::string text;
  int64_t line = 0;  // the symbol's first line in the copy
};
// Parses the worktree copy and finds the symbol (findSymbolIn); nullopt when
// the copy cannot be read or the symbol is gone.
std::optional<WorktreeSymbolSource> worktreeSymbol(const WorktreeRef& ref, std::string_view path,
                                                   const Symbol& sym);
// The symbol of the other copy whose Qualified (or Symbol) equals the
// symbol's, depth first; else the first with the same Symbol and Kind; else
// null. The result points into the manifest.
const Symbol* findSymbolIn(const Symbol& sym, const zv::FileManifest& m);
// The lines of a text split at "\n" (a text without one is one line).
std::vector<std::string> sourceLines(std::string_view content);
// The symbol's lines (from Line to EndLine, or to the end of its indented
// block when EndLine is unknown) joined with "\n".
std::string symbolSource(const std::vector<std::string>& lines, const Symbol& sym);

// The project grep over the worktree's files, always from disk: one walk of
// Dir with the project's exclude patterns, path and exclude specs translated
// into the worktree, at most the limit (200 when below 1), no context; hits
// come back under project paths. Fails only with kGrepInvalidPattern, before
// any file is read.
Result<std::vector<GrepResult>> worktreeGrep(const std::string& root, const WorktreeRef& ref,
                                             std::string_view pattern, const GrepOptions& o);

}  // namespace zv::index
