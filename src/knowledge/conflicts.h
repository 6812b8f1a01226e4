// Decision conflicts: two current decision notes of one memory topic that say
// opposite things. The rule is plain and word based: exactly one of the two
// holds a negation word and they share at least two content words. The
// conflict map is worked out per call from the stores and never stored; the
// pairs already announced on the timeline are remembered in the level-1
// state of the smaller id ("conflicts"), so each pair is announced once.
//
// Thread-safety: the word tables are built once and only read; every
// function reads through the stores' own transactions and is safe from any
// thread. announceConflicts holds no lock between reading a state and
// updating it (each update is its own write transaction).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "projects/dbs.h"

namespace zv::knowledge {

// Note id → the sorted ids of the decision notes it conflicts with
// (symmetric).
using ConflictMap = std::map<std::string, std::vector<std::string>>;

// Newest current memories read for the topics of decisions.
inline constexpr int kDecisionTopicMemories = 500;

struct ConflictWords {
  std::set<std::string> words;  // content words
  bool negated = false;         // a negation word occurs
};

// The 19 negation words and the 28 stop words.
const std::set<std::string, std::less<>>& negationWords();
const std::set<std::string, std::less<>>& conflictStopWords();

// Lower-cased, split at white space, each piece trimmed of punctuation,
// brackets, quotes, guillemets, the em dash and "-" at both ends (by code
// point); a negation word sets the flag, other pieces of 4 bytes or more that
// are no stop word are content words.
ConflictWords conflictWords(std::string_view text);

// Note id → memory topic, from the children "notes" of the 500 newest
// current memories (an older memory overwrites a newer one's entry).
std::map<std::string, std::string> decisionTopics(const projects::SessionsDBPtr& sdb);

// The conflicts among current decision notes, grouped by topic (trimmed,
// lower-cased; notes without a topic never conflict). Empty without a handle.
ConflictMap decisionConflicts(const projects::SessionsDBPtr& sdb);

// Records each pair of the map not yet announced once on the timeline (kind
// "decision", action "conflict", on the smaller id) and remembers it in that
// id's level-1 state; the number of pairs announced by this call.
int announceConflicts(const projects::SessionsDBPtr& sdb, const ConflictMap& conflicts);

}  // namespace zv::knowledge
