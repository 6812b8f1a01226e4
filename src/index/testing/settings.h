// The parts of the run's index settings only a test or a benchmark changes:
// the watcher's timers (short ticks, a clock of its own) and the hook inside
// a store's cache load. The daemon keeps the defaults.
//
// Thread-safety: as IndexSettings (guarded by its mutex); set them before
// the watchers or loads they are meant for start.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "index/settings.h"

namespace zv::index::testing {

struct IndexSettingsAccess {
  static void setWatchTimings(IndexSettings& s, WatchTimings t) {
    std::lock_guard lk(s.mu_);
    s.watch_ = std::move(t);
  }
  static void setLoadHook(IndexSettings& s, std::function<void()> fn) {
    std::lock_guard lk(s.mu_);
    s.loadHook_ = std::move(fn);
  }
};

}  // namespace zv::index::testing
