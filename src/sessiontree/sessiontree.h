// The session tree's shared records, in the least form the planner and the
// reports need before the tree itself is built: the task a session works on
// as the tree shows it (STTask), and the end to show for an agent session
// (sessShownEnd): a session closed because it went silent ends at its last
// sign of life, not at the moment the silence was noticed.
//
// Thread-safety: plain values and a pure function.
#pragma once

#include <cstdint>
#include <string>

#include "agents/sessions.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace zv::sessiontree {

struct STTask {
  std::string ID;         // id
  std::string Key;        // key, omitted when empty
  std::string Title;      // title, omitted when empty
  std::string Lane;       // lane ("U" or "M"), omitted when empty
  int64_t Pct = 0;        // pct: the agent's progress (always written)
  std::string Status;     // status, omitted when empty
  std::string How;        // how the session was bound, omitted when empty
  bool Personal = false;  // personal, omitted when false
  bool Proposal = false;  // proposal (created automatically), omitted when false
  bool operator==(const STTask&) const = default;
};

Json stTaskToJson(const STTask& t);

// The zero time unless the session ended with an end time; its end time
// unless it was closed as stale; for a stale close the later of last-seen
// and last-activity, kept between the start and the end.
SysTime sessShownEnd(const agents::AgentSession& s);

}  // namespace zv::sessiontree
