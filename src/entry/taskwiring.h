// What the task model gives the layers below it, installed at start: the
// task keys that a memory_set names, resolved over the project's task store.
//
// Thread-safety: call once at start (wireServices); the installed functions
// may then be called from any thread.
#pragma once

namespace zv::entry {

void installTaskSeams();

}  // namespace zv::entry
