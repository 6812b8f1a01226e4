// Code targets of an agent brief: which definitions the brief's code part
// hands over. briefCodeCollect gathers them from four sources, in this order:
// the references of the task text (file:line references, then names; score
// 12 and 10, an ambiguous name 1), the notes the brief cites (6), the task's
// words matched against the requested files (5, 4.7, 4.4) and the brief's
// code maps (3, 2.8, 2.6, 2.4). Every target is resolved to a definition of
// the current code by briefCodeResolve, which follows re-export facades and
// names that moved to another file, and leaves out build output, test and
// dependency files and markup kinds. A definition reached twice is one
// target: the larger score plus 0.5, the reasons and notes merged.
//
// Reads go through the brief's index::ProofSource (each file read and parsed
// once per brief build, from the bound worktree when there is one) and the
// brief's BriefLocator (each facade verdict once per build). Nothing is
// stored and nothing fails: an unreadable file, a name not found, a missing
// note, code map, store or sessions database gives no target.
//
// Thread-safety: a BriefLocator and a ProofSource belong to one brief build on
// one thread; briefCodeIdentLike is pure. The name pattern is compiled once
// and shared read-only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "briefs/records.h"
#include "index/proof.h"
#include "index/store.h"
#include "projects/dbs.h"

namespace zv::briefs {

// Scores of the target sources.
inline constexpr double kTargetFileRef = 12;
inline constexpr double kTargetNamed = 10;
inline constexpr double kTargetAmbiguous = 1;
inline constexpr double kTargetNote = 6;
inline constexpr double kTargetTaskWords = 5;
inline constexpr double kTargetCodemap = 3;
// The bonus of a definition reached again.
inline constexpr double kTargetMergeBonus = 0.5;
// A bare name with more candidate definitions than this is ambiguous.
inline constexpr size_t kTargetMaxCandidates = 3;
// Targets taken per note, requested files used for the task words, symbols
// taken per file and per code map.
inline constexpr int kTargetsPerNote = 3;
inline constexpr int kTaskWordFiles = 8;
inline constexpr int kTaskWordsPerFile = 3;
inline constexpr int kTargetsPerCodemap = 4;

// One definition the code part may show; in memory only.
struct BriefCodeTarget {
  std::string file;                // project-relative, "/" separators
  std::string name;                // the definition's qualified name, else its bare name
  int64_t line = 0;                // the definition's first line (1-based)
  double score = 0;                // higher first
  std::vector<std::string> why;    // reasons in the order added; no empties, no repeats
  std::vector<std::string> notes;  // note lines shown with the code; no empties, no repeats
  std::string movedFrom;           // the path the target was named under, when defined elsewhere
  int64_t ambiguous = 0;           // definitions of an ambiguous bare name; else 0

  // file, a NUL byte, name.
  std::string identity() const;
};

// A file that defines a name.
struct BriefHome {
  std::string File;    // "/" separators
  std::string Symbol;  // qualified name, else bare name

  bool operator==(const BriefHome&) const = default;
};

// The facade look-ups of one brief build: the root, the store (may be null)
// and the facade verdict of each path asked.
class BriefLocator {
 public:
  BriefLocator(std::string root, index::StorePtr st);

  // Whether the path only re-exports names defined elsewhere; false without
  // a store. "\" read as "/", a leading "./" dropped; cached per path.
  bool isFacade(std::string_view path);
  // The files that define a name named against a file: the end of the
  // file's facade chain when it defines the name; else the store's symbols
  // of the name's leaf in other files (generated, test and facade files left
  // out, the qualifier matching the parent), at most 3 (more: none). Empty
  // without a store or for a blank name.
  std::vector<BriefHome> symbolHomes(std::string_view file, std::string_view name);

  const std::string& root() const { return root_; }
  const index::StorePtr& store() const { return st_; }

 private:
  std::string root_;
  index::StorePtr st_;
  std::map<std::string, bool, std::less<>> facade_;
};

// True for a word that looks like a code identifier: without "_", a lower-case
// ASCII letter and an upper-case one after the first byte (parseFile,
// XMLParser); with "_", not only underscores and either a lower-case letter
// or 6 bytes or more (max_len, MAX_LEN).
bool briefCodeIdentLike(std::string_view word);

// The definition that (file, name, line) names in the current code, as a
// target with score 0 and no reasons; none when nothing is found, the file
// is a facade, the symbol is useless for a brief or of a markup kind.
std::optional<BriefCodeTarget> briefCodeResolve(index::ProofSource& src, BriefLocator& loc,
                                                std::string_view file, std::string_view name,
                                                int64_t line);

// The targets of a brief in the order first added (not sorted). The store and
// the sessions database may be null; the proof source is the brief's (root,
// store, worktree), the locator the brief's.
std::vector<BriefCodeTarget> briefCodeCollect(const index::StorePtr& st,
                                              const projects::SessionsDBPtr& sdb,
                                              const std::string& root, const AgentBrief& brief,
                                              std::string_view query, std::string_view intent,
                                              index::ProofSource& src, BriefLocator& loc);

}  // namespace zv::briefs
