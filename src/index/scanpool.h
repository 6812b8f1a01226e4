// A few shared helper threads for splitting one large scan into chunks:
// runChunks(n, fn) calls fn(0) .. fn(n - 1), each exactly once, on the
// calling thread and on whichever helpers are idle, and returns once every
// call has returned. Chunks are claimed one at a time, so a caller whose
// helpers are busy with other scans does the rest itself: the work is never
// more than the serial loop plus a claim per chunk, and nothing waits for a
// helper that is not free. The order in which chunks run is not defined; a
// caller that needs an ordered result has each chunk write its own slot and
// combines the slots in chunk order afterwards.
//
// A chunk that throws ends the call: no chunk starts after it, and once
// the chunks under way have returned, runChunks throws that exception (one of
// them, when several threw).
//
// A call wakes up to three helpers at first, and every helper there is (at
// most seven, fewer on machines with fewer processors; none on one
// processor) when its first chunk has taken long. The helpers are service
// tasks ("scan") of the current task group
// (platform::currentTasks()), so the daemon's stop ends them and its join
// waits for them like any other task. They start when a call has more chunks
// than there are idle helpers and end when idle for 30 s. A helper that
// finds no call open keeps looking for a quarter of a millisecond before it
// sleeps, so the calls an answer makes one after another find it awake. When another group
// becomes current (a daemon installs its own), the idle helpers of the old
// one end and new ones start in the new group. At the group's stop an idle
// helper ends at once and a busy one after the chunk it is running, leaving
// the rest of the call to its caller. A group that is stopping gets no new
// helper: runChunks then runs every chunk on the calling thread, as it does
// when no helper can be started.
//
// Thread-safety: any number of threads may call runChunks at once; fn must
// be safe to call from several threads at once for different chunks.
#pragma once

#include <cstddef>
#include <functional>

namespace zv::index {

void runChunks(size_t n, const std::function<void(size_t)>& fn);

// How many threads may run chunks of one call at once (the caller and the
// helpers it may have).
size_t chunkThreads();

// True when the machine seems to have processors to spare for helpers: what
// other processes kept busy on the processors this one may run on since
// the reading before (read at most four times a second; this process's own
// time left out) leaves more than one of them; where those counts cannot be
// read, the one-minute load average is below the number of processors less
// one. On a busy machine a helper that is taken off its processor in the
// middle of a chunk holds up the caller that waits for it, so a caller may
// rather run its chunks alone then.
bool processorsToSpare();

}  // namespace zv::index
