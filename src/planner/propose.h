// Automatic proposals: whether a prompt may become a new task of its own (an
// automatic proposal a person later confirms, merges or deletes), the title it
// gets, the search for an open task of the same title, and the one-time
// retraction of proposals that were made from questions.
//
// A proposal needs real text (not a slash command, not markup) of at least
// three prompt tokens, the switch "planner_auto_propose" (the project's
// settings file read afresh, else the machine's configuration, else on), and,
// for a top-level session's prompt, a text that reads as an order: eight or
// more words, not a question, and a first word (after leading "please",
// "now" …) in none of the Italian and English word sets of questions,
// assent and greeting, and function words. A sub-agent's text needs no
// order; a brief request of a top-level session never proposes; sub-agents
// of the kinds explore, plan, claude-code-guide and statusline-setup never
// do.
//
// Thread-safety: the tests are pure (the word sets are built once); the
// retraction takes tasksMu around each look-up and delete only; the set of
// databases already cleaned in this run is guarded by its own mutex.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "planner/links.h"

namespace zv::planner {

const std::set<std::string>& plQuestionWords();
const std::set<std::string>& plChatWords();
const std::set<std::string>& plFunctionWords();
const std::set<std::string>& plLeadWords();

bool plannerAutoProposeOn(const std::string& root);
std::vector<std::string> plFirstWords(std::string_view text);
bool plannerPromptIsQuestion(std::string_view text);
bool plannerPromptIsOrder(std::string_view text);
bool plannerLiveRealText(std::string_view text);
bool plannerLiveMayCreate(std::string_view text, const AgentSession& s);
std::string plannerLiveTitle(std::string_view text);
bool plannerLiveMayProposeFor(const std::string& root, std::string_view text, bool brief,
                              const AgentSession& s);
std::string plNormTitle(std::string_view title);
std::optional<Task> plannerLiveSameTitle(const std::vector<Task>& tasks, std::string_view prompt);

inline constexpr std::string_view kQuestionCleanupMarker = "_cleanup_question_proposals_v1";
inline constexpr std::string_view kQuestionRetractReason = "auto: proposal from a question";

std::vector<Task> plannerRetractQuestionProposals(const PlannerStore& store, bool dryRun,
                                                  SysTime now);
void plannerQuestionCleanupOnce(const PlannerStore& store, SysTime now);

}  // namespace zv::planner
