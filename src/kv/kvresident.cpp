#include "kv/kvresident.h"

#include <sys/stat.h>

#include "kv/kv_parts.h"
#include "kv/testing/mapclock.h"
#include "platform/residency.h"

namespace zv::kv {

// Process-wide: the environments open in this process.
std::mutex gOpenMu;
std::set<DB::Env*> gOpen;

bool setMapUseClock(const std::string& path, const Clock* clock) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  std::lock_guard lk(gOpenMu);
  for (DB::Env* e : gOpen) {
    if (e->id != std::make_pair(st.st_dev, st.st_ino)) continue;
    e->useClock.store(clock);
    return true;
  }
  return false;
}

void dropPagesAfterGrowth(DB::Env& e) {
  if (e.opts.growthDropBytes == 0 || e.env == nullptr) return;
  MDB_envinfo info;
  MDB_stat st;
  if (mdb_env_info(e.env, &info) != 0 || mdb_env_stat(e.env, &st) != 0) return;
  const uint64_t last = info.me_last_pgno;
  uint64_t at = e.droppedAtPage.load();
  // A long run of writes is never idle, and each page it writes comes into
  // the map when a later write reads it: the pages go back each time the
  // file has grown by the limit. One committer takes each turn.
  if (last < at) {
    e.droppedAtPage.store(last);  // a file made anew under the same environment
    return;
  }
  if ((last - at) * st.ms_psize < e.opts.growthDropBytes) return;
  if (!e.droppedAtPage.compare_exchange_strong(at, last)) return;
  platform::dropMappedFilePages(e.path);
}

size_t dropIdleMapPages(Clock::Duration idle) {
  size_t bytes = 0;
  std::lock_guard lk(gOpenMu);
  for (DB::Env* e : gOpen) {
    if (!e->pagesHeld.load(std::memory_order_acquire)) continue;
    const Clock::Time last{Clock::Duration(e->lastUse.load(std::memory_order_relaxed))};
    if (clockOr(e->useClock.load()).now() - last < idle) continue;
    // Held against a close while the map is advised; a transaction that
    // begins meanwhile faults its pages in again and they are given back
    // after the next idle stretch.
    std::lock_guard state(e->stateMu);
    if (e->closed || e->env == nullptr || !e->pagesHeld.exchange(false)) continue;
    bytes += platform::dropMappedFilePages(e->path);
  }
  return bytes;
}

}  // namespace zv::kv
