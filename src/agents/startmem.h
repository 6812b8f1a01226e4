// The session-start memory: what memory_get answers the session-start hook
// (a call with start_source and nothing specific asked). The prediction of
// the prompt-cache state (cachepredict.h) chooses the form and gives the
// first line:
//   full     a new session: the header, the intro line, the pending agent
//            messages, the code of the start brief and the resume text
//   short    a resume whose cache expired: header, intro, messages and the
//            newest memory's card with its next, open, traps and decisions
//   compact  the same after a compaction, with only its next steps
//   delta    a resume within the cache lifetime: only the indexed files
//            changed on disk since the last turn (at most 12 named), the
//            messages and up to 6 memories of others since then
// The prediction is stored on the conversation's session (cache_predicted,
// cache_reason, …); the transcript ingest later checks it against the first
// measured turn (agentCacheMeasure in ingest.h).
//
// Thread-safety: free functions over shared stores; safe from any thread.
// The session update goes through the registry (sessions.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "index/store.h"
#include "knowledge/memorygetargs.h"
#include "projects/dbs.h"

namespace zv::agents {

// Most changed files named by the delta, most new memories it lists.
inline constexpr size_t kStartDeltaFiles = 12;
inline constexpr size_t kStartDeltaMemories = 6;

// The start text (the memoryStartText member of the brief seams).
std::string memoryStartText(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                            const std::string& root, SysTime now,
                            const knowledge::MemoryGetArgs& a);

// The newest current memory's card and its payload's next, open, traps and
// decisions (only next after a compaction); "(no memory saved on this project
// yet)" when there is none.
std::string memoryShortResume(const projects::SessionsDBPtr& sdb, bool afterCompaction);

// The lines of a payload value: a string's trimmed text, an array's strings
// and objects (text, what, title, decision or content, with " (why: …)").
std::vector<std::string> startPayloadLines(std::string_view rawJson);

// What changed since `since` (zero: nothing is looked for): the indexed files
// modified on disk after it, the message block, the memories of others from
// it on. "" when there is nothing.
std::string sessionStartDelta(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, std::string_view code, SysTime since,
                              std::string_view messageBlock);

}  // namespace zv::agents
