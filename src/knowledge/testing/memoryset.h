// A fault a test injects into memory_set's create on its run's services
// object: the function is called inside the create's write transaction after
// each write (first the pieces, each after its record and again after its
// timeline event: "checkpoint", "decision", "todo", "fact", "codemap"; then
// "memory" after the record and "event" after its timeline event), and an
// error it answers aborts the transaction as a failed put would (the daemon
// sets none).
//
// Thread-safety: set from the test's thread; the create takes a snapshot
// (base/seam.h).
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"

namespace zv::knowledge {

// An empty function removes the fault.
void setMemorySetFault(std::function<Status(std::string_view step)> fn);

}  // namespace zv::knowledge
