// The agent brief as text: the memory part (flow, doc, named topics, rules,
// decisions, traps, facts, files, modules, code maps, claims, memories), the
// FILE INDEX and the certified CODE, in that order, then the footer that tells
// the agent how to go on without reading whole files. One character budget
// (bytes) is shared: the memory part gets at most 5000 (8000 with named
// topics; with code items two fifths of the budget, never below 2500), the
// index is never cut, and the code part gets exactly what is left; when the
// whole still overruns, the code text is dropped.
//
// Thread-safety: pure functions of their arguments (the footer reads the
// project list); safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/timefmt.h"
#include "briefs/records.h"

namespace zv::briefs {

// "\n## HOW TO GO ON (Zorvane, not Read/Grep)\n…" with the project id of the
// root ("<project>" for an unregistered one) in both places; no final line
// feed.
std::string briefFooter(const std::string& root);

struct RenderedBrief {
  std::string text;
  std::vector<BriefCodeItem> shown;  // the certified items whose blocks the code part showed
  bool codeDropped = false;          // the code text did not fit and was left out
};

// The whole text under `chars` (0 or less: no overall budget). `now` is the
// time of the title line. Certified items whose blocks do not fit the code
// part lose their state and lines in b.Code (they are listed as NOT
// INCLUDED).
RenderedBrief renderAgentBriefAll(const std::string& root, int chars, AgentBrief& b, SysTime now);

// The memory part joined under `budget` (below 1: 5000, 8000 with named
// topics); no trailing line feeds.
std::string renderAgentBriefBudget(int budget, const AgentBrief& b, SysTime now);

}  // namespace zv::briefs
