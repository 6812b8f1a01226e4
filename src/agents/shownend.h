// The end to show for an agent session (sessShownEnd): a session closed
// because it went silent ends at its last sign of life, not at the moment the
// inactivity sweep noticed the silence. The session tree, the session reports
// and the work summary all show this end.
//
// Thread-safety: a pure function of the record.
#pragma once

#include "agents/sessions.h"
#include "base/timefmt.h"

namespace zv::agents {

// The zero time unless the session ended with an end time; its end time
// unless it was closed as stale; for a stale close the later of last-seen
// and last-activity, kept between the start and the end.
SysTime sessShownEnd(const AgentSession& s);

}  // namespace zv::agents
