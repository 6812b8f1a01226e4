// The file watcher and the single-file reindex. One watcher task per project
// root (exact root text) keeps the index current between full runs: it
// watches the project's folders (inotify, one folder at a time, folders that
// the skip rules keep out are not watched; a folder created later is watched
// as it appears and the files already in it are queued; reaching the watch
// limit is reported once on the console and in the index log), queues created
// and written files,
// reindexes each once it has been quiet for 2 s (a sweep every 3 s, so 2 to 5 s
// after its last change) and removes the records of removed files at once.
// Name changes and attribute changes alone are ignored. On network shares and
// in share mode "save" it also polls (sharepoll.h). At start it drops the
// records of files that are gone, queues the files changed or created since
// the run that indexed them (no event comes for a change from before its
// folder's watch: the walk that adds the watches compares each file with its
// record's stamps) and starts the offline catch-up.
//
// The sweep reindexes through reindexAndRecord (seams.h), whose least form is
// reindexOneFile.
//
// Single-file reindex: the path is resolved with the path guard and its link
// rule (a refusal is a skip: nothing written, a record left from before
// removed); the skip rules apply; the file is read only when
// it is a regular file (non-blocking); a read failure is an error and keeps
// the old record.
//
// Thread-safety: every function may be called from any thread. The registry
// mutex is held only to look up, add or remove an entry; the stop signal fires
// outside it. Each watcher's queue and poll state belong to its own task.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "index/seams.h"
#include "index/settings.h"
#include "index/store.h"

namespace zv::index {

// Starts the root's watcher task unless one is registered for this root text.
void startWatchIfNeeded(const std::string& root, const StorePtr& store);
// Removes the root's entry and fires its stop signal; nothing when there is none.
void stopWatch(const std::string& root);
// The root texts that have a watcher now.
std::vector<std::string> watchedRoots();

// Reindexes one file; an empty record path means the file was skipped.
ReindexResult reindexOneFile(const std::string& root, const std::string& rel,
                             const StorePtr& store);
// Parses one file from disk and builds its record (status: a read failure).
ReindexResult indexRecordFor(const std::string& abs, const std::string& rel);
// reindexOneFile after a write of the program; a failure is logged.
void reindexAfterWrite(const std::string& root, const std::string& rel, const StorePtr& store);

// The watcher's timers (WatchTimings) are the run's index settings
// (index/settings.h); a watcher reads them when it starts.
// Tests: waits until the root's watcher has registered its folders; false
// when it did not within the timeout (or there is none).
bool waitWatchReady(const std::string& root, std::chrono::milliseconds timeout);
// Number of watcher tasks still running (stopped ones count until they end).
int runningWatchers();
// Tests: waits until no watcher task runs; false on timeout.
bool waitWatchersEnded(std::chrono::milliseconds timeout);

}  // namespace zv::index
