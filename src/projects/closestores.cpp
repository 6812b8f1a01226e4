#include "projects/closestores.h"

#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "base/clockwait.h"
#include "base/gosafe.h"
#include "base/log.h"
#include "base/samepath.h"
#include "base/settings.h"
#include "base/timefmt.h"
#include "platform/tasks.h"
#include "projects/indexservices.h"
#include "projects/movedroots.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/syslog.h"

namespace zv::projects {

namespace {

void lateRelease(const std::string& folder) {
  for (const AppProject& p : projectsSnapshot()) {
    if (samePhysicalPath(p.Path, folder)) return;  // taken again
  }
  closeProjectStoresOpt(folder, false);
}

}  // namespace

int closeProjectStoresOpt(const std::string& root, bool reopen) {
  if (root.empty()) return 0;
  const IndexServices& svc = indexServices();
  std::vector<std::string> stopped;
  if (svc.watchedRoots) {
    for (const std::string& w : svc.watchedRoots()) {
      if (w == root || samePhysicalPath(w, root)) stopped.push_back(w);
    }
  }
  if (svc.stopWatch) {
    for (const std::string& w : stopped)
      svc.stopWatch(w);
  }
  int closed = closeRegisteredStores(root);
  closeSysLog(root);
  if (svc.closeIndexLog) svc.closeIndexLog(root);
  if (closed > 0)
    logf("{}: {} database(s) closed — they will reopen at their new location", root, closed);
  if (reopen) {
    for (const std::string& w : stopped) {
      Result<StorePtr> store = registryGet(w);
      if (!store.isOk()) {
        logf("{}: watcher not restarted, cannot reopen the index: {}", w, store.message());
        continue;
      }
      if (svc.startWatchIfNeeded) svc.startWatchIfNeeded(w, store.value());
    }
  }
  return closed;
}

void releaseAbandonedRootLater(const std::string& folder) {
  if (folder.empty()) return;
  movedRootNoteAbandoned(folder, nowTime());
  ClockPtr clock = services().timerClockPtr();
  const Clock::Time due = clock->now() + services().lateReleaseDelay.load();
  goSafe("late-release " + folder, [folder, due, clock](std::stop_token tok) {
    // At the daemon's stop the handles go with the process.
    if (waitForStopUntil(*clock, tok, due)) return;
    try {
      lateRelease(folder);
    } catch (const std::exception& e) {
      logf("late release of {} panicked (daemon unaffected): {}", folder, e.what());
    } catch (...) {
      logf("late release of {} panicked (daemon unaffected): {}", folder, "unknown exception");
    }
  });
}

}  // namespace zv::projects
