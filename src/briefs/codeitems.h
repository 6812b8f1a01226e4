// Code items of an agent brief and its CODE section. buildBriefCode turns the
// scored targets (codetargets.h) into code items within a token budget: a
// certified item carries the lines of its definition as they are on disk now,
// numbered, with the hash of exactly those lines (index::proofHash), so that
// the agent works from them without reading the file again; an item left out
// (ambiguous, a body above 160 lines, over the budget) names the one call
// that fetches it. renderBriefCode renders the items as the CODE section (the
// certified blocks) and the NOT INCLUDED section (one line per item left out)
// within a character budget, and reports the items whose blocks it shows:
// those are what the brief delivered.
//
// Budgets: tokens are estimated from byte lengths (briefTokenEstimate of
// records.h), never counted by a tokenizer; the character budget is in bytes.
//
// Thread-safety: pure functions over the caller's values; buildBriefCode reads
// files through a proof source of its own and the store's own locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "briefs/records.h"
#include "index/store.h"
#include "projects/dbs.h"

namespace zv::briefs {

// Items left out kept in the list at most; later ones are dropped.
inline constexpr int kBriefCodeMaxLeftOut = 12;
// Bodies longer than this are never certified.
inline constexpr int64_t kBriefCodeMaxBodyLines = 160;
// The cost of a certified item on top of its estimate.
inline constexpr int64_t kBriefCodeItemOverhead = 40;
// The room a rendered CODE section leaves below its budget.
inline constexpr int64_t kBriefCodeBudgetReserve = 483;
// Lines of the NOT INCLUDED section at most.
inline constexpr size_t kBriefCodeMaxNotIncluded = 12;

inline constexpr std::string_view kBriefCodeHeader =
    "\n## CODE (CERTIFIED = the lines on disk now, hash of those lines: work from them, do not "
    "re-read them)\n";
inline constexpr std::string_view kBriefNotIncludedHeader = "\n## NOT INCLUDED (one call each)\n";
inline constexpr std::string_view kBriefCertified = "CERTIFIED";

// A score truncated to one decimal (12.56 gives 12.5); a score a rounding
// error below a tenth (2.8 held as 2.7999…) keeps that tenth.
double briefScoreTenths(double score);
// A line shown in a certified block: "<n>: <text>", a text longer than 240
// bytes cut back to a character start at or before byte 240 and "…" added.
std::string briefCodeLine(int64_t number, std::string_view text);

// The code items of a brief, certified and left out in one list, best target
// first. A token budget below 1 means kBriefCodeTokensDefault (6000). The brief gives the requested
// files, the cited notes, the code maps and the bound worktree.
std::vector<BriefCodeItem> buildBriefCode(const index::StorePtr& st,
                                          const projects::SessionsDBPtr& sdb,
                                          const std::string& root, const AgentBrief& brief,
                                          std::string_view query, std::string_view intent,
                                          int tokenBudget);

// The block of one certified item (head, notes, lines, calls).
std::string briefCodeBlock(const BriefCodeItem& it);
// The NOT INCLUDED line of one item.
std::string briefNotIncludedLine(const BriefCodeItem& it);

struct BriefCodeRender {
  std::string text;
  std::vector<BriefCodeItem> shown;  // the certified items whose blocks are in the text
};
// The CODE and NOT INCLUDED sections of the items within a character budget
// (0 or less: no limit). A certified item whose block does not fit has its
// state and lines cleared in `items` and is listed first in NOT INCLUDED.
BriefCodeRender renderBriefCode(std::vector<BriefCodeItem>& items, int64_t budget);

}  // namespace zv::briefs
