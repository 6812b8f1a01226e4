// memory_get and code_lock under a hook's time budget. The MCP dispatch sends
// every memory_get call to memoryGetBudgeted and every code_lock call to
// codeLockBudgeted; without a budget ("zv_budget_ms", latetable.h) they call
// the tool itself. With one, the work runs through hookRun: in time its
// answer is returned, late the caller gets an interim answer at once:
//
// - memory_get: a ticket's redemption (memory_get{id:"late_…"}) answers the
//   finished text; a brief request answers its quick brief (fast mode, no
//   CODE section) when that is ready, else a short frame (the named files,
//   the claims on them, how to go on); a start or resume request a one-line
//   note. Each names the ticket. The work runs with a delivery hold
//   (briefs/deliveries.h), committed when the answer is returned in time or
//   at the ticket's first redemption.
// - code_lock: "ok: lock pending" with a notice for an acquire, "ok: release
//   queued (it completes in the background)" for anything else. The calls of
//   one agent on one path are serialised by the lock-order table, so a
//   release right after a late acquire waits for it. A late acquire that is
//   then refused in the background is not told to the agent.
//
// The tools themselves are reached through BudgetTools, whose empty members
// are the real ones (knowledge::memoryGet, knowledge::memoryGetAgentBriefOpt,
// writes::teamLockCallSt, briefs::resumeServedForget); tests put slow stubs
// there.
//
// Thread-safety: safe from any thread; the tools table is copied under a
// mutex.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "index/store.h"
#include "knowledge/memorygetargs.h"
#include "projects/dbs.h"

namespace zv::agents {

struct BudgetTools {
  // memory_get itself over the raw arguments.
  std::function<std::string(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                            const std::string& root, std::string_view rawArgs)>
      memoryGet;
  // The agent brief of memory_get arguments (fast: the quick brief).
  std::function<std::string(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                            const std::string& root, bool fast, const knowledge::MemoryGetArgs& a)>
      agentBrief;
  // code_lock itself: root, store, raw arguments → answer text.
  std::function<std::string(const std::string& root, const index::StorePtr& st,
                            std::string_view rawArgs)>
      lockCall;
  // The reader's served note of a full answer withdrawn (a late answer the
  // reader has not received yet).
  std::function<void(const std::string& root, const std::string& session, const std::string& name)>
      servedForget;
  // How long a redemption waits for an unfinished work (0: the default 6 s).
  std::chrono::milliseconds fetchWait{0};
};
BudgetTools budgetTools();

std::string memoryGetBudgeted(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, std::string_view rawArgs);
std::string codeLockBudgeted(const std::string& root, const index::StorePtr& st,
                             std::string_view rawArgs);

// The interim answer of a late memory_get (kind "brief", "start" or
// "resume").
std::string hookLateText(const index::StorePtr& st, const std::string& root, std::string_view kind,
                         const std::string& ticket, std::chrono::milliseconds budget,
                         const knowledge::MemoryGetArgs& a);
// "- <agent> holds <paths> until HH:MM (note)" for each live claim of the
// root overlapping one of the paths, once per claim.
std::vector<std::string> hookLateClaimLines(const std::string& root,
                                            const std::vector<std::string>& paths);

}  // namespace zv::agents
