// The index area's part of the run's services object (projects/services.h):
// how the full run and the file watcher work in this run, the faults a test
// injects into the symbol store, and the facade's count of files read.
//
// The daemon's run keeps the defaults below; a test sets the fields on the
// services object it installs (index::testing::IndexEnv::settings()), so a
// change ends with that object and nothing is reset by hand. The full run
// reads the worker count and batch limits when it starts and at each batch,
// a watcher reads its timings when it starts, the store reads its faults at
// each write and load.
//
// Thread-safety: the counters and limits are atomic; the watch timings and
// the load hook are guarded by the object's mutex (set them before the code
// under test starts). indexSettings() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "projects/services.h"

namespace zv::index {

// Records per batch and the longest time between two saves of the full run.
inline constexpr size_t kBatchRecords = 200;
inline constexpr std::chrono::milliseconds kBatchInterval{2000};
// Symbols per batch: a save takes time in proportion to its symbols (a few
// microseconds each), so a batch of generated tables (the Go library's
// syscall folder: 200 records, 67,000 symbols) is saved in parts while the
// files after it are still parsed, instead of in one save of a fifth of a
// second that the run's end waits for. An ordinary batch of the Go library
// holds 2,000 to 7,000.
inline constexpr size_t kBatchSymbols = 8192;

// The watcher's timers.
struct WatchTimings {
  std::chrono::milliseconds tick{3000};   // sweep interval
  std::chrono::milliseconds quiet{2000};  // age at which a pending file is due
  ClockPtr clock;                         // the time they read (null: the system clock)
};

namespace testing {
struct IndexSettingsAccess;
}  // namespace testing

class IndexSettings {
 public:
  // The workers of the full run: 0 is one per usable processor, 1 the plain
  // sequential loop with nothing read ahead.
  std::atomic<size_t> workers{0};
  // The batch limits of the full run.
  std::atomic<size_t> batchRecords{kBatchRecords};
  std::atomic<size_t> batchSymbols{kBatchSymbols};
  std::atomic<std::chrono::milliseconds> batchInterval{kBatchInterval};

  // The store's write transaction after the next n ones fails with
  // "injected write failure" (n < 0: none); counts the writes of every store.
  std::atomic<int> failWriteAfter{-1};

  // Files the facade read from disk in this run.
  std::atomic<int64_t> facadeReads{0};

  // The timers of watchers started from now on (the defaults above unless a
  // test set its own, index/testing/settings.h).
  WatchTimings watchTimings() const {
    std::lock_guard lk(mu_);
    return watch_;
  }

  // Runs inside a store's cache load after the database read and before the
  // swap (a test interleaves writes with a load); empty: nothing.
  std::function<void()> loadHook() const {
    std::lock_guard lk(mu_);
    return loadHook_;
  }

 private:
  // A test sets the two below (index/testing/settings.h).
  friend struct testing::IndexSettingsAccess;

  mutable std::mutex mu_;
  WatchTimings watch_;              // guarded by mu_
  std::function<void()> loadHook_;  // guarded by mu_
};

// The index settings of s (by default the installed services).
inline IndexSettings& indexSettings(projects::Services& s = projects::services()) {
  return s.state<IndexSettings>();
}

}  // namespace zv::index
