// memory_get: the agents' one read of the project memory. The arguments
// (memorygetargs.h) choose one answer, the first rule that applies:
//   brief_block            the project-memory block (briefseams.h)
//   kind "brief"           the agent brief (not with events)
//   brief                  a topic brief (topic, no query) or a prompt brief
//   events                 the timeline
//   id                     the record of that id
//   no query, no time      the start or resume text: the newest memory, the
//                          CONTINUE dossier of its topic, the code maps under
//                          review and the report line
//   otherwise              a listing of memories with journal matches
// A call with a topic whose doc exists (and no id, events, brief, brief_block
// or kind "brief") gets the doc page in front, then a blank line.
//
// Always text: arguments that do not decode count as absent; a store that
// cannot be read gives an empty listing or the not-found line. memory_get
// writes nothing of its own; the calls it makes record reads and served
// replies.
//
// The old tool name code_memory answers an outdated-plugin notice, a blank
// line and the resume of its project, cut at 5500 bytes.
//
// Thread-safety: free functions over shared stores; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "index/store.h"
#include "knowledge/memorygetargs.h"
#include "projects/dbs.h"

namespace zv::knowledge {

// The answer of memory_get to raw JSON arguments.
std::string memoryGet(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                      const std::string& root, std::string_view rawArgs);
// The chosen answer of decoded arguments (no doc head).
std::string memoryGetParsed(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                            const std::string& root, const MemoryGetArgs& a);
// The resume text.
std::string memoryResumeText(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                             const std::string& root, const MemoryGetArgs& a);
// The same with the clock given (tests and the benchmark pass their own).
std::string memoryResumeTextAt(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                               const std::string& root, const MemoryGetArgs& a, SysTime now);

// The report line that always ends the resume text.
std::string resumeReportLine();

// The cut of the resume under the old tool name, and its marker.
inline constexpr size_t kLegacyResumeCut = 5500;
inline constexpr std::string_view kLegacyCutMarker = "\n[cut - memory_get for the whole resume]";
// The notice, a blank line and the resume (through memoryGetBudgeted with no
// arguments), cut at kLegacyResumeCut bytes (on a character boundary) with
// the marker; the notice alone when st or sdb is missing. The caller resolves
// the root of the raw arguments (legacyCodeMemory in the MCP wiring); the
// seam legacyCodeMemoryCalled hears of every call first.
std::string legacyCodeMemoryText(const std::string& notice, std::string_view rawArgs,
                                 const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                                 const std::string& root);

}  // namespace zv::knowledge
