#include "entry/lifecycle.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "agenda/reminders.h"
#include "agents/outbox.h"
#include "agents/tracker.h"
#include "base/brand.h"
#include "base/config.h"
#include "base/diag.h"
#include "base/files.h"
#include "base/gosafe.h"
#include "base/json.h"
#include "base/log.h"
#include "base/servicerequest.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/timefmt.h"
#include "base/userhome.h"
#include "connect/auto.h"
#include "entry/daemontasks.h"
#include "entry/handoff.h"
#include "entry/instancelock.h"
#include "entry/process_state.h"
#include "entry/wiring.h"
#include "index/answer.h"
#include "index/grep.h"
#include "index/install.h"
#include "knowledge/retire.h"
#include "kv/kvresident.h"
#include "orch/runner.h"
#include "pfteam/pfteam.h"
#include "platform/heap.h"
#include "platform/tasks.h"
#include "platformlink/serve.h"
#include "projects/datadir.h"
#include "projects/folders.h"
#include "projects/indexservices.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/split.h"
#include "projects/sysevents.h"
#include "projects/syslog.h"
#include "team/apply.h"
#include "team/envelopeinfo.h"
#include "teamrt/state.h"
#include "usage/collect.h"
#include "web/server.h"
#include "web/ui.h"

namespace zv::entry {
namespace {

// ---- Stop signals and the quit channel ------------------------------------

struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  int signal = 0;     // the one queued signal (0: none)
  bool quit = false;  // the quit channel is closed
};
StopState& stopState() {
  // Process-wide and never destroyed: the process's signals land here.
  static auto* s = new StopState();
  return *s;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Blocks the stop signals in this thread (every thread started from here on
// inherits the mask) and starts the one thread that takes them.
void subscribeStopSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  goSafe("signals", [set](std::stop_token tok) {
    // The daemon's stop wakes the wait with a signal sent to this thread.
    std::stop_callback wake(tok, [self = pthread_self()] { pthread_kill(self, SIGTERM); });
    while (!tok.stop_requested()) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (tok.stop_requested()) break;
      StopState& s = stopState();
      {
        std::lock_guard lk(s.mu);
        if (s.signal != 0) continue;  // the queue holds one; later ones are swallowed
        s.signal = sig;
      }
      s.cv.notify_all();
    }
  });
}

// Waits for the first of a queued signal and the closed quit channel.
void waitForStopSignal() {
  StopState& s = stopState();
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.signal != 0 || s.quit; });
}

// ---- Steps of areas not part of this build (least forms) -------------------

// Joins the areas: services and route registrations.
Status installIndexServices() {
  return wireServices();
}

// One project task: open the store, reconcile or build the index, watch.
void projectTask(const std::string& path) {
  auto store = projects::registryGet(path);
  if (!store) {
    logLine("watch: cannot open store for " + path + ": " + store.message());
    return;
  }
  const projects::IndexServices& svc = projects::indexServices();
  int64_t files = 0;
  if (svc.getStats) {
    auto stats = svc.getStats(*store);
    if (stats && stats->is_object()) files = getIntCI(*stats, "file_count");
  }
  if (files >= 1)
    logLine("reconcile index (catch up app-off changes): " + path);
  else
    logLine("auto-bootstrap: " + path);
  if (svc.enrichAndSave)
    ignoreError(svc.enrichAndSave(path, *store),
                "the indexer reports its own failure in the index log and the run state");
  if (svc.startWatchIfNeeded) svc.startWatchIfNeeded(path, *store);
  knowledge::startCodemapRetireLoop(path, *store);
}

[[noreturn]] void endProcess(int code) {
  std::fflush(stdout);
  ::_exit(code);
}

void printStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

uint64_t residentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

void closeQuitChannel() {
  StopState& s = stopState();
  {
    std::lock_guard lk(s.mu);
    s.quit = true;
  }
  s.cv.notify_all();
}

bool quitChannelClosed() {
  StopState& s = stopState();
  std::lock_guard lk(s.mu);
  return s.quit;
}

MemoryReport memoryReport() {
  MemoryReport r;
  r.rssBytes = residentBytes();
  r.targetBytes = softMemoryLimit() ? softMemoryLimit() : kSoftMemoryLimitBytes;
  return r;
}

std::string announceText(bool webBound, const std::string& port) {
  const std::string name(brand::kName);
  if (webBound) {
    const std::string addr = "http://localhost:" + port;
    return name + " running \xE2\x80\x94 dashboard: " + addr + "\n" + "Connect your AI: " + addr +
           "/first-installation \xE2\x80\x94 or just tell it \"install " + name + "\".\n";
  }
  return name + " is running, but the dashboard could not take port " + port +
         " \xE2\x80\x94 another program holds it. Change the port in " + localConfigFileName() +
         " and restart.\n";
}

void announceStart(const std::string& port, const std::string& root) {
  if (serviceMode()) return;
  const bool bound = web::dashboardBound();
  printStdout(announceText(bound, port));
  if (bound)
    projects::SysLog(root, "SYSTEM", "started \xE2\x80\x94 dashboard http://localhost:" + port);
}

namespace lifecycle_detail {

// The team list refresh (without a platform team transport it fails, and
// its last step, the feed of the envelope information, runs all the same);
// then the team outboxes are flushed and the online teams caught up, and the
// feed goes on every 600 s.
void teamBoot() {
  if (Status st = team::refreshTeamList(); !st.isOk())
    logLineWithPrefix("[team] ", "startup refresh warning: " + st.message());
  team::teamSyncNow();
  team::startEnvelopeInfoFeed();
}

void requireWired(const Status& wired) {
  if (wired.isOk()) return;
  printStdout(std::string(brand::kLogPrefix) + " start failed: " + wired.message() + "\n");
  endProcess(1);
}

}  // namespace lifecycle_detail

int cmdStart(std::string_view, const CommandArgs& args) {
  // The allocator's arenas and mmap threshold, before any thread starts.
  platform::tuneHeap();
  // Every background task of this run belongs to the daemon's group.
  platform::TaskGroup tasks("daemon");
  platform::TaskGroup::Install ownTasks(tasks);
  // The services the areas share for this run (projects/services.h).
  projects::Services daemonServices;
  projects::Services::Install ownServices(daemonServices);

  // 1. One daemon per machine.
  requireSingleInstance();
  projects::setHoldsInstanceLock(true);
  subscribeStopSignals();

  // 2-4. Platform link, machine-local configuration, AI tool refresh. The
  // link's start installs the platform team transport, so its step is set
  // before the link starts (the wiring of step 10 sets it again).
  (void)pfteam::installPlatformTeam();
  platformlink::startPlatformLink();
  loadLocalConfig();
  goSafe("connect-selfupdate", connect::connectAutoStart);

  // 5. The project list (its entries held to the add checks); the first root candidate.
  ProjectList::setEntryCheck(projects::pmLoadedEntryCheck);
  if (Status st = loadProjectList(); !st.isOk()) {
    logLine("projects: " + st.message());
    consolePrint(std::string(brand::kLogPrefix) + " projects: " + st.message() + "\n");
  }
  std::vector<AppProject> list = projectsSnapshot();
  std::string candidate = list.empty() ? startFolder() : list.front().Path;

  // 6-7. Team folders and the team tasks.
  teamrt::loadTeamPaths();
  goSafe("team-pubkey", teamrt::registerDevicePubKey);
  goSafe("team-boot", lifecycle_detail::teamBoot);

  // 8. The root folder.
  const std::string root = projectsLen() > 0 ? candidate : zorvaneSelfDir();

  // 9. Pending archive markers, every project in list order, then the root.
  for (const AppProject& p : projectsSnapshot())
    projects::processArchiveMarkers(p.Path);
  projects::processArchiveMarkers(root);
  // What the program keeps for itself is private, whatever an older version
  // or a umask made of it; a backup killed mid-way leaves nothing behind.
  {
    std::vector<std::string> roots;
    for (const AppProject& p : projectsSnapshot())
      roots.push_back(p.Path);
    roots.push_back(root);
    projects::tightenPrivateFolders(roots);
  }

  // 10. The areas joined (a refused registration fails the start); the root store.
  lifecycle_detail::requireWired(installIndexServices());
  // A damaged index was set aside and rebuilt inside the open; any other
  // failure is reported and leaves only this project without its index (its
  // task and every request try the open again): the daemon and the other
  // projects go on.
  auto opened = projects::registryGet(root);
  projects::StorePtr rootStore = opened ? *opened : nullptr;
  if (!opened) {
    const std::string line = "store error: " + opened.message() + " \xE2\x80\x94 " + root +
                             " stays without its index until it can be opened";
    printStdout(std::string(brand::kLogPrefix) + " " + line + "\n");
    logLine(line);
  }

  // 11-12. Port and service flag.
  ensureLocalPort();
  const std::string port = configuredPort();
  for (const std::string& a : args)
    if (a == "--service") setServiceMode();

  // 13. The HTTP server.
  web::WebConfig cfg;
  cfg.port = port;
  cfg.asService = serviceMode();
  // As the service (root), the person it works for calls it from their own
  // account: the owner of the person's home is served as well.
  if (cfg.asService) {
    struct stat home {};
    std::string dir = userHomeDir();
    if (!dir.empty() && ::stat(dir.c_str(), &home) == 0 && home.st_uid != ::geteuid())
      cfg.extraPeerUids.push_back(home.st_uid);
  }
  cfg.hooks.startDiagCapture = [] { startDiagCapture(); };
  cfg.hooks.outboxStartFlusher = [](const std::string& p) { agents::outboxStartFlusher(p); };
  cfg.hooks.registerRootStore = [root, rootStore] { daemonHandles().setLocal(root, rootStore); };
  cfg.hooks.handoffPID = [] { return handoffPID(); };
  cfg.hooks.writeInstanceInfo = [](const std::string& p) {
    if (instanceLockHeld()) writeInstanceInfo(p);
  };
  cfg.hooks.systemStartRecord = [] { projects::systemStartRecord(nowTime()); };
  cfg.hooks.agendaStart = [] { agenda::agendaStart(); };
  cfg.hooks.startUsageCollector = [] { usage::startUsageCollector(); };
  web::WebStart ws = web::startWeb(std::move(cfg));
  if (ws.outcome == web::WebStartOutcome::AlreadyRunning) exitAlreadyRunning(ws.otherPid, port);

  // 14-15. The start notice; the interface warm-up.
  announceStart(port, root);
  goSafe("ui-warmup", [](std::stop_token tok) {
    if (platform::waitForStop(tok, std::chrono::seconds(1))) return;
    web::loadUIEmbedded();
  });

  // 16. One project task per enabled project; the ready line.
  std::vector<AppProject> enabled = enabledProjects();
  if (!enabled.empty()) {
    projects::registryPut(root, rootStore);
    for (const AppProject& p : enabled) {
      std::string path = p.Path;
      goSafe("project " + path, [path] { projectTask(path); });
    }
    logLine("ready \xE2\x80\x94 dashboard + MCP (HTTP/SSE) on :" + port + " (watching " +
            std::to_string(enabled.size()) + " projects)");
  } else {
    logLine("ready \xE2\x80\x94 dashboard + MCP (HTTP/SSE) on :" + port +
            " (no project configured)");
  }
  // The agent tracker: live sessions' turns every 30 s, silent ones closed.
  agents::startAgentTracker();
  // Grep content caches nobody has searched for a while are let go, and the
  // freed text handed back to the system; so is the ranked answers' scratch
  // after a while without answers, and so are the mapped pages of the project
  // databases (index.db, sessions.db, knowledge.db, writes.db, logs.db)
  // nobody has read or written for a while.
  goSafe("grep-cache-cut", [](std::stop_token tok) {
    while (!platform::waitForStop(tok, index::kGrepCacheIdle / 4)) {
      if (index::grepCacheCutIdleStores()) platform::releaseFreeHeap();
      // The answers' heap lists go with their scratch; so does what the
      // last answers and run left free in part-used pages.
      if (index::answerScratchCutIfIdle()) platform::releaseFreeHeap();
      kv::dropIdleMapPages();
    }
  });
  MemoryReport mem = memoryReport();
  logLine("memory: " + std::to_string(mem.rssBytes >> 20) + " MiB resident (target " +
          std::to_string(mem.targetBytes >> 20) + " MiB)");

  // 17-18. Wait for a stop.
  waitForStopSignal();
  logLine(serviceMode() ? "stopping \xE2\x80\x94 the service control manager asked for a stop"
                        : "stopping");

  // 19-20. Agent runs, the HTTP server (given a moment, never awaited for
  // long), the root store, the lock.
  orch::orchStopAll();
  {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> stopped = done->get_future();
    goSafe("web-stop", [done] {
      web::stopWeb();
      done->set_value();
    });
    stopped.wait_for(std::chrono::milliseconds(500));
  }
  // Every task ends (or is named as abandoned) before the stores close.
  stopDaemonTasks(tasks, kDaemonStopDeadline);
  projects::closeSysLog(root);  // keeps the start line of a short run
  if (const auto& svc = projects::indexServices(); svc.closeStore)
    logIfFailed("close root store", svc.closeStore(rootStore));
  rootStore.reset();
  releaseInstanceLock();
  projects::setHoldsInstanceLock(false);
  // Every task has ended or is named as abandoned; the process ends here
  // (an abandoned task never sees process-wide objects destroyed under it).
  endProcess(0);
}

}  // namespace zv::entry
