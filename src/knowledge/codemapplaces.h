// Code anchors shown against the current code: the traps a checkpoint
// records (read into TrapRef from a memory payload or a stored checkpoint),
// the places of a code map (its symbols and keywords resolved into ResolvedRef
// places and the distinct files of those places), and the choice of symbol
// names worth keeping for a code map that was given only files.
//
// Places are never stored: every operation here takes entries by value and
// fills the returned copy (every code-map write drops them again). A list of
// code maps is resolved through one shared ProofSource, so that each file is
// read and parsed once per list, and each name or keyword list resolved once.
//
// None of these operations fails: malformed trap elements become texts or
// are dropped, unreadable files are skipped, and without a store code maps
// lose their files and keep their stored places.
//
// Thread-safety: no state between calls; a ProofSource is used by the
// calling thread only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/proof.h"
#include "index/store.h"
#include "knowledge/codemap.h"
#include "knowledge/resolve.h"
#include "memory/journal.h"

namespace zv::knowledge {

// Trap texts and anchored traps of a payload's "traps" value (one text or a
// list; may be empty).
struct PayloadTraps {
  std::vector<std::string> texts;
  std::vector<memory::TrapRef> refs;
};
PayloadTraps payloadTraps(std::string_view raw);
// One TrapRef per entry of the checkpoint's traps: the stored ref of that
// exact text, else one with the symbol names found in the text.
std::vector<memory::TrapRef> checkpointTraps(const memory::CheckpointPayload& cp);
// The symbol names the code references of a text carry, without empties and
// repeats, in order of first appearance.
std::vector<std::string> textSymbolNames(std::string_view text);

// The map's keywords, else its label's words cleaned.
std::vector<std::string> codemapKeywords(const CodeMapEntry& m);
// The map with "where" resolved over the source and "files" the distinct
// files of its found places; with a memo of the same source, names already
// resolved there are not resolved again.
CodeMapEntry codemapWhereIn(index::ProofSource& src, CodeMapEntry m, ResolveMemo* memo = nullptr);
// The same over the store found by storeOr; without one, "files" emptied and
// "where" kept.
CodeMapEntry codemapWhere(index::StorePtr st, const std::string& root, CodeMapEntry m);
std::vector<CodeMapEntry> codemapsWhere(index::StorePtr st, const std::string& root,
                                        std::vector<CodeMapEntry> maps);

// Most names a code map is given from files.
inline constexpr size_t kCodeMapPickMax = 12;
// The cleaned given names followed by names picked from the files (2 to 4 per
// file, 12 in all): ranked top-level symbols worth anchoring to.
std::vector<std::string> codemapSymbolsFromFiles(index::StorePtr st, const std::string& root,
                                                 const std::vector<std::string>& files,
                                                 const std::vector<std::string>& names);
// A code kind, a leaf of 4 bytes or more, no blank or bracket, no leading ".",
// and (with a store) not the bare name of more than 3 top-level symbols.
bool codemapNameWorth(index::Store* st, const Symbol& s);

// Installs the code-map readers of the event objects and the timeline export
// (projects/memreaders.h): every map and one by id over the project's store,
// and the places of a stored map's JSON.
void installCodeMapRecordReaders();

}  // namespace zv::knowledge
