// The agent brief's assembly: what a new agent session or sub-agent is told
// before it starts, built as one AgentBrief record from the journal (flow,
// recent events, decisions), memories (rules, traps, memories), notes (rules,
// traps, decisions, facts), the symbol index (files, folders, modules, the
// file index, certified code), code maps, the live claims of other agents,
// named topics and the topic's doc sections, then rendered into its text
// under the character budget (render.h).
//
// The assembly only reads: it never writes a store. What a brief delivered is
// recorded by its callers. Missing stores make a thinner brief, never an
// error.
//
// Thread-safety: safe from any thread; every store is read through values
// made per call.
#pragma once

#include <string>

#include "base/timefmt.h"
#include "briefs/records.h"
#include "index/store.h"
#include "projects/dbs.h"

namespace zv::briefs {

// The whole assembly; `now` is the clock of the title, the live claims and
// the level-1 marks. Store and database may each be null. codeDropped (when
// given) tells whether the code text was left out of the text for want of
// room: a caller that hands out only the text then records no delivery.
AgentBrief buildAgentBrief(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                           const std::string& root, const AgentBriefOpts& o, SysTime now,
                           bool* codeDropped = nullptr);

}  // namespace zv::briefs
