// What the task model gives the layers below it, installed at start: the
// task keys that a memory_set names, resolved over the project's task store;
// and what the agents' task tools read of the areas beside the task model:
// the agent sessions of the session registry.
//
// Thread-safety: the wiring fills its table at start (wireServices); the
// installed functions may then be called from any thread.
#pragma once

namespace zv::knowledge {
struct BriefSeams;
}

namespace zv::entry {

// Writes the task members into a table the caller installs whole.
void fillTaskSeams(knowledge::BriefSeams& seams);
// The same onto the installed table (a run without the wiring).
void installTaskSeams();
// The session registry as the agents' task operations read it.
void installAgentTaskSessions();

}  // namespace zv::entry
