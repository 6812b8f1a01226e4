/*
 * Gives inline versions of the two code item functions that ignore their arguments: one returns no
 * items, the other an empty text and no shown items.
 */
#pragma once
// Stand-in until the code items land (removed at their merge).
#include <string>
#include <utility>
#include <vector>
#include "briefs/records.h"
namespace zv::briefs {
inline std::vector<BriefCodeItem> buildBriefCode(const index::StorePtr&, const projects::SessionsDBPtr&,
                                                 const std::string&, const AgentBrief&, std::string_view,
                                                 std::string_view, int) { return {}; }
inline std::pair<std::string, std::vector<BriefCodeItem>> renderBriefCode(const std::vector<BriefCodeItem>&, int) { return {}; }
}
