// Three uses of code maps beyond keeping them:
//
// - matching (MatchCodeMaps): the code maps a search query, a file path or a
//   brief's topic is about, best first: counted query words found in a map's
//   text, plus 10 per map file that the query names when the query looks like
//   a path and the project's store is open;
// - expansion (ExpandPaths): "$key" references in a search text followed by
//   the map's first files and symbols in brackets, and one CodeMapExpansion
//   per reference for the search answer;
// - resolution (resolveCodeMap): a map created from a label alone gets its
//   symbols from the project's symbol search for the label's words. It runs
//   as a background task (startCodeMapResolution) and applies what it found
//   to the map as stored when it writes, in one write transaction: a change
//   made meanwhile (say "disabled") survives, and a map deleted meanwhile
//   stays deleted.
//
// Matching and expansion never fail and never open a store: without an open
// store they work on the stored fields alone. Each call makes one ProofSource,
// so a file shared by several maps is read once.
//
// Thread-safety: MatchCodeMaps, ExpandPaths and topKeys are pure over their
// arguments and the index's own locking; resolution takes no lock beyond the
// store's. The pause seam is for tests and is read under a lock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "index/store.h"
#include "knowledge/codemap.h"

namespace zv::knowledge {

// Words that never count as query words.
bool codemapStopWord(std::string_view w);

// The maps (not disabled, status "done", with symbols) the query matches,
// best first (equal scores keep the given order). With a root whose store is
// open, "files" and "where" are filled and maps whose places are all gone are
// dropped; otherwise "files" are emptied.
std::vector<CodeMapEntry> MatchCodeMaps(const std::vector<CodeMapEntry>& maps,
                                        std::string_view query, const std::string& root);

// One expanded "$key" reference.
struct CodeMapExpansion {
  std::string Ref;  // as written (equal to the key)
  std::string Label;
  std::vector<std::string> Files;
  std::vector<std::string> Symbols;
  std::vector<ResolvedRef> Where;
};
struct CodeMapExpandResult {
  std::string text;
  std::vector<CodeMapExpansion> expansions;  // in text order
};
// st may be null (no places then).
CodeMapExpandResult ExpandPaths(index::StorePtr st, const std::string& root, std::string_view text,
                                const std::vector<CodeMapEntry>& maps);

// At most n names, highest count first; equal counts by name (byte order).
std::vector<std::string> topKeys(const std::map<std::string, int>& counts, size_t n);

// Most names resolution keeps.
inline constexpr size_t kCodeMapResolveMax = 12;
inline constexpr std::string_view kCodeMapNoMatch =
    "no matching symbols found \xE2\x80\x94 try different keywords";

// Resolves the map in the calling thread (see the header comment); nothing
// is reported to the caller.
void resolveCodeMap(CodeMapStore store, index::StorePtr st, CodeMapEntry m);
// The same as a panic-safe background task.
void startCodeMapResolution(CodeMapStore store, index::StorePtr st, CodeMapEntry m);

// What resolution in this run calls around it (kept in the run's services
// object, projects/services.h; empty members call nothing).
struct CodeMapResolveHooks {
  // Called with the map's id after the searches and before the final write
  // (a test holds the resolution there while it changes the map).
  std::function<void(const std::string& id)> beforeWrite;
};

}  // namespace zv::knowledge
