// Named topics: the journal topics a task text names in their dotted form
// (auth.login) or as a family (billing.*), resolved to the topics that exist
// in the project's journal and memories, each with a short record of its
// current state (status, next step, at most two decisions, rules and traps)
// and the brief section that shows them.
//
// Candidates are the matches of briefTopicPattern (a letter, then letters,
// digits, "_" or "-", then one or more groups of a dot and a letter or digit
// and letters, digits, "_" or "-", optionally ending in ".*"; or a single
// such name followed by ".*", so that billing.* names its family; compiled
// once) that are not part of a path, an address or a URL and whose last part
// is not one of the 32 file extensions of briefTopicExtensions.
//
// Thread-safety: pure functions over the project's stores (read-only, each
// store takes its own read transaction) and tables built once; safe from any
// thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "briefs/records.h"
#include "memory/supersede.h"
#include "projects/dbs.h"

namespace zv::briefs {

// Topics resolved at most.
inline constexpr int kBriefMaxNamedTopics = 8;
// Sub-topics taken for one candidate.
inline constexpr int kBriefNamedSubtopics = 4;
// Bytes of a named topic's status, next step and item texts.
inline constexpr size_t kBriefNamedTextBytes = 170;

// The section header of the named topics.
inline constexpr std::string_view kNamedTopicsHeader =
    "## TOPICS NAMED IN YOUR TASK (current records; memory_get{topic} only for more)";

// The file extensions that mark a dotted word as a file name (lower case).
const std::set<std::string, std::less<>>& briefTopicExtensions();

// The topic-like words of a text in order of appearance, once each by their
// lower-cased text (first spelling kept, a trailing ".*" included).
std::vector<std::string> briefTopicCandidates(std::string_view text);

// At most 8 existing topics for the candidates (nothing without a database or
// candidates): the exact topic (ignoring case) when there is one and the
// candidate is no wildcard; else up to four sub-topics in order of recent
// activity, then the exact topic.
std::vector<std::string> briefResolveTopics(const projects::SessionsDBPtr& sdb,
                                            const std::vector<std::string>& candidates);

// briefResolveTopics of briefTopicCandidates of the text.
std::vector<std::string> briefNamedTopics(const projects::SessionsDBPtr& sdb,
                                          std::string_view text);

// The state of one topic from its last current checkpoint, its newest
// current decisions and its four newest current memories.
BriefNamedTopic buildNamedTopic(const projects::SessionsDBPtr& sdb,
                                const memory::SupersedeIndex& sup, std::string_view topic);

// The section's lines (an empty line, the header, then each topic); none for
// an empty list.
std::vector<std::string> renderNamedTopics(const std::vector<BriefNamedTopic>& topics);

}  // namespace zv::briefs
