// The proof source: the per-request reader through which memory anchors,
// fact checks, code maps and briefs read project files. It reads each file at
// most once, gives its lines in a normalised form, and gives the file's
// symbols in a form guaranteed to describe exactly the bytes it read: the
// index record when its hash equals the hash of those bytes, else a fresh
// parse of them. With a worktree set, files under the worktree's repository
// are read from the worktree.
//
// Normalised lines: "\r\n" turned into "\n", the text split at every "\n",
// every line stripped of trailing blanks, tabs and carriage returns; line n
// is entry n - 1, and a final "\n" gives a last, empty entry.
//
// Reads: only regular files (a FIFO never blocks a read), at most
// kProofMaxBytes, inside the project root (or the worktree) once links are
// resolved, and never files the index floor keeps out (git internals,
// credential files, the project policy).
//
// Thread-safety: a ProofSource belongs to one task and is not locked; the
// free functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/record.h"
#include "index/store.h"
#include "index/worktree.h"
#include "parsers/manifest.h"

namespace zv::index {

// Files larger than this are not read.
inline constexpr int64_t kProofMaxBytes = 32 << 20;

struct ProofSource {
  std::string root;               // absolute path of the project root
  StorePtr st;                    // the project's store, or null
  std::optional<WorktreeRef> wt;  // read from this worktree first

  // Keyed by the path text exactly as passed.
  std::map<std::string, std::string, std::less<>> raw;
  std::map<std::string, std::optional<std::vector<std::string>>, std::less<>> lines;
  std::map<std::string, std::optional<FileRecord>, std::less<>> recs;

  // The normalised lines of the file, or null when it cannot be located or
  // read; a path is attempted once (later calls give the first answer).
  const std::vector<std::string>* read(const std::string& path);
  // The symbols matching the bytes read for the path (index record or a
  // fresh parse); null when none, and always null before a successful read.
  const FileRecord* symbols(const std::string& path);
};

// Every symbol of the record, each followed by its Methods, depth first.
std::vector<const Symbol*> proofAllSymbols(const FileRecord* rec);
// The symbol whose Qualified (or Symbol) equals the name (score 0), else one
// whose Symbol equals the name's last dotted part (score 2^30), plus the
// distance to `line` when it is 1 or more; the lowest score wins, the first
// on a tie.
const Symbol* proofFindSymbol(const FileRecord* rec, std::string_view name, int64_t line);
// The first 16 hex digits of the SHA-256 of the lines joined with "\n".
std::string proofHash(std::span<const std::string> lines);
std::vector<std::string> proofNormLines(std::string_view bytes);
// The project-relative path with "/" separators of a path (absolute inside
// the root made relative); "" for an empty one.
std::string proofRel(std::string_view root, std::string_view path);

// The first 16 hex digits of the SHA-256 of a text.
std::string hashSnippet(std::string_view text);
// The part after the last "." of a dotted name (the whole name without one).
// With `parent`, it also receives the part before the leaf: the text between
// the last two dots ("b" for "a.b.c"), or "" when the name has no ".".
std::string_view symbolLeaf(std::string_view name, std::string_view* parent = nullptr);

}  // namespace zv::index
