// Retraction: a record of the project memory is withdrawn by writing a new,
// closed memory record that names the withdrawn ids and the reason; the
// supersede index (memory/supersede.h) reads it back to hide them. Code maps
// named by a retraction are also stamped as retracted (codemapRetractMark).
// Also the short decision lines of a topic (journal decisions first, then
// decision notes) and the reading of a topic argument with a trailing prefix
// mark (journalTopicSpec).
//
// A refused retraction (no id, no reason, an id no store holds, checked in
// that order) writes nothing. Once the retraction memory is stored, the later
// steps (team event, timeline event, code map stamps, level-1 events) report
// nothing to the caller.
//
// Thread-safety: no lock of its own; two retractions at the same time are
// both stored, each under its own id. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "memory/supersede.h"
#include "projects/dbs.h"
#include "projects/indexservices.h"

namespace zv::knowledge {

// What a retraction reads of a memory_set call.
struct RetractArgs {
  std::string ID;       // the record to retract (one id)
  std::string Topic;    // the topic of the retraction memory, when the payload has none
  std::string Summary;  // the reason, when the payload has none
  std::string Payload;  // raw JSON object: "id", "ids", "reason", "why", "topic"
};

// Writes the retraction memory and gives the answer text for the agent, or
// the refusal. `now` zero means the current time.
Result<std::string> memoryRetract(const projects::StorePtr& store,
                                  const projects::SessionsDBPtr& sdb, const std::string& root,
                                  std::string_view agent, const RetractArgs& args,
                                  SysTime now = {});

// At most five lines "decision: <text> [<id>]", newest first: the topic's
// current journal decisions, then the current decision notes its current
// memories list. None for an empty topic or without stores. idx: the
// supersede index the caller built for this read (null: built here).
std::vector<std::string> topicDecisionLines(const projects::SessionsDBPtr& sdb,
                                            std::string_view topic,
                                            const memory::SupersedeIndex* idx = nullptr);

// The trimmed topic without a trailing ".*", "*" or "." (the first of these
// it ends with while being longer than it), and whether one was cut.
std::pair<std::string, bool> journalTopicSpec(std::string_view topic);

}  // namespace zv::knowledge
