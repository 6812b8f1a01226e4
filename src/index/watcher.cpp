#include "index/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/gosafe.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "index/candidates.h"
#include "index/filematch.h"
#include "index/indexer.h"
#include "index/indexlog.h"
#include "index/notify.h"
#include "index/sharepoll.h"
#include "parsers/enrich.h"
#include "parsers/parse.h"
#include "platform/heap.h"
#include "platform/paths.h"
#include "platform/residency.h"

namespace zv::index {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The stop signal of one watcher task, and its readiness for tests.
struct WatchEntry {
  int efd = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool ended = false;

  WatchEntry() : efd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WatchEntry() {
    if (efd >= 0) ::close(efd);
  }
  void fire() {
    uint64_t one = 1;
    if (efd >= 0) (void)!::write(efd, &one, sizeof one);
  }
  void mark(bool isReady, bool isEnded) {
    std::lock_guard<std::mutex> lock(mu);
    ready = ready || isReady;
    ended = ended || isEnded;
    cv.notify_all();
  }
};
using WatchEntryPtr = std::shared_ptr<WatchEntry>;

struct Registry {
  std::mutex mu;
  std::map<std::string, WatchEntryPtr> roots;
};

Registry& reg() {
  // Process-wide and never destroyed: one watch per folder in the process (two
  // would see every change twice); used by detached tasks.
  static auto* r = new Registry();
  return *r;
}

// Process-wide: the watches running in the process (as the registry above).
std::atomic<int> gRunning{0};

void notice(const std::string& text) {
  logLine(text);
}

std::string relOf(const std::string& croot, const std::string& path) {
  auto rel = relWithin(croot, path);
  return rel ? *rel : std::string();
}

// Adds folders to the notifier; the first refusal for the watch limit is
// reported on the console and in the index log (folders past it stay
// unwatched until a restart).
struct FolderWatch {
  const std::string& root;
  FsNotifier& n;
  bool limitReported = false;
  void add(const std::string& dir) {
    Status st = n.add(dir);
    if (st.isExhausted() && !limitReported) {
      limitReported = true;
      logLine("watch error: " + st.message() + "; folders beyond it are not watched");
      idxLogR(root, "WATCH  error  {}; folders beyond it are not watched", st.message());
    }
  }
  // A folder created while watching: watched with its sub-folders, and the
  // files already in it queued (they may have arrived before the watch).
  void addNew(const std::string& abs, const std::string& rel, const Settings& settings,
              PendingQueue& pending, const Clock& clock) {
    struct stat lst;
    if (::lstat(abs.c_str(), &lst) != 0 || !S_ISDIR(lst.st_mode)) return;  // links not followed
    if (!indexDirSkipReason(root, rel, settings.Exclude).empty()) return;
    add(abs);
    const auto now = clock.now();
    walkTree(abs, rel, [&](const WalkEntry& e) {
      if (e.isDir) {
        if (!indexDirSkipReason(root, e.rel, settings.Exclude).empty()) return false;
        add(e.abs);
        return true;
      }
      if ((e.isRegular || e.isLink) &&
          indexSkipReason(root, e.rel, e.abs, settings.Exclude).empty())
        pending[e.rel] = now;
      return false;
    });
  }
};

// A file met by the walk that registers the folders. Its folder is watched
// already when the walk lists it, so a change after this look sends an
// event; a change from before it (between the run that indexed the file and
// the watch) never does. Such a file is queued like a changed one: its
// record's stamps (modification time and size, through a link those of its
// target) differ from the file's, or it has no record and the index rules
// take it.
void queueIfMissed(const std::string& root, const WalkEntry& e, const StorePtr& store,
                   const Settings& settings, PendingQueue& pending, Clock::Time now) {
  if (!e.isRegular && !e.isLink) return;
  FileStamp stamp{e.modTime, e.size};
  if (e.isLink) {
    if (!linkSkipReason(root, e.rel).empty()) return;
    struct stat st;
    if (::stat(e.abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    stamp = FileStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                      static_cast<int64_t>(st.st_size)};
  }
  CachedRecordPtr rec = store->cachedFile(e.rel);
  if (rec && rec->ModTime == stamp.modTime && rec->Size == stamp.size) return;
  // Most files without a record are of no indexed language: told apart
  // before the deny rules are asked.
  if (!rec && (parsers::languageOf(e.abs).empty() ||
               !indexSkipReason(root, e.rel, e.abs, settings.Exclude).empty()))
    return;
  pending[e.rel] = now;
}

// Watches the folders the index walks and queues the files whose changes
// landed before their folder's watch.
void registerFolders(FolderWatch& w, const Settings& settings, const StorePtr& store,
                     PendingQueue& pending, const Clock& clock) {
  const std::string& root = w.root;
  FsNotifier& n = w.n;
  std::string croot = platform::cleanPath(root);
  auto add = [&](const std::string& dir) { w.add(dir); };
  std::vector<std::string> include = settings.Include;
  if (include.empty()) include.push_back("*");
  const Clock::Time now = clock.now();
  for (const auto& dir : includeFolders(root, include, false)) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    add(dir);
    walkTree(dir, relOf(croot, dir), [&](const WalkEntry& e) {
      if (!e.isDir) {
        queueIfMissed(root, e, store, settings, pending, now);
        return false;
      }
      if (!indexDirSkipReason(root, e.rel, settings.Exclude).empty()) return false;
      add(e.abs);
      return true;
    });
  }
  if (n.watchCount() == 0) add(croot);
}

void watchLoop(const std::string& root, const StorePtr& store, const WatchEntryPtr& entry,
               WatchTimings timings) {
  const Clock& clock = clockOr(timings.clock.get());
  notice("watch: monitoring for file changes\xE2\x80\xA6");
  struct Unregister {
    const std::string& root;
    const WatchEntryPtr& entry;
    ~Unregister() {
      {
        Registry& r = reg();
        std::lock_guard<std::mutex> lock(r.mu);
        auto it = r.roots.find(root);
        if (it != r.roots.end() && it->second == entry) r.roots.erase(it);
      }
      entry->mark(false, true);
    }
  } unregister{root, entry};

  struct stat rs;
  if (::stat(root.c_str(), &rs) != 0 || !S_ISDIR(rs.st_mode)) {
    notice("watch error: project root not reachable: " + root);
    return;
  }
  Settings settings = loadConfig(root);
  auto created = FsNotifier::create();
  if (!created) {
    notice(std::string("watch error: ") + kNotifierName + ": " + created.message());
    return;
  }
  std::unique_ptr<FsNotifier> n = std::move(*created);
  FolderWatch folders{root, *n};
  PendingQueue pending;
  registerFolders(folders, settings, store, pending, clock);

  SysTime t0 = nowTime();
  goSafe("offline-catchup", [root, store, t0] {
    // The cache and its search snapshot, loaded and made here rather than
    // by the first query after the start (the seeding reads the cache too).
    (void)store->flatEntries();
    prepareQueryFileMatches(store->cachedFiles());
    // The baselines first: the seeding reads the file list as it stands, and
    // a file the watcher indexes meanwhile would get its new content as its
    // baseline, so its change would never be recorded.
    seedSnapshots(root, store);
    recordOfflineChanges(root, store, t0);
    // Then the call table of the caller and callee tree.
    (void)store->flatEntries()->calls();
    // What the catch-up read and freed (the baselines' contents and their
    // compressed copies, the walk of the tree) goes back to the system: it
    // comes after the full run's own trim, and nothing else of this size
    // follows; so do the program's pages it touched.
    platform::releaseFreeHeap();
    platform::dropProgramPages();
  });

  std::string croot = platform::cleanPath(root);
  std::optional<PollScan> pollState;
  SharePoll poll = sharePollStart(root, notice, settings);
  Clock::Time nextTick = clock.now() + timings.tick;
  Clock::Time nextPoll = poll.active ? clock.now() + poll.interval : Clock::Time::max();
  entry->mark(true, false);

  std::vector<FsEvent> events;
  std::vector<std::string> errors;
  for (;;) {
    Clock::Time wake = std::min(nextTick, nextPoll);
    clock.idleUntil(wake);
    int timeoutMs = clock.pollTimeoutMs(wake);
    struct pollfd fds[2] = {{entry->efd, POLLIN, 0}, {n->fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, timeoutMs);
    if (rc < 0 && errno != EINTR) {
      notice(std::string("watch error: poll: ") + std::strerror(errno));
      break;
    }
    if (rc > 0 && (fds[0].revents & POLLIN)) {
      notice("watch: stopping for " + root);
      break;
    }
    if (rc > 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
      events.clear();
      errors.clear();
      n->drain(events, errors);
      for (const auto& err : errors)
        notice("watch error: " + err);
      for (const auto& ev : events) {
        std::string rel = relOf(croot, ev.path);
        if (rel.empty() || rel == ".") continue;
        if (ev.isDir) {
          if (ev.ops & kFsCreate) folders.addNew(ev.path, rel, settings, pending, clock);
          continue;
        }
        if (!indexSkipReason(root, rel, ev.path, settings.Exclude).empty()) continue;
        if (ev.ops & (kFsCreate | kFsWrite)) pending[rel] = clock.now();
        if (ev.ops & kFsRemove) {
          pending.erase(rel);
          logIfFailed("watch: remove record", store->deleteFile(rel));
          notice("watch: removed " + rel);
          idxLogR(root, "WATCH  removed  {}", rel);
        }
      }
    }
    Clock::Time now = clock.now();
    if (now >= nextPoll) {
      pollState = sharePollTick(
          root, store, pollState, pending, notice, settings, now,
          std::max<std::chrono::milliseconds>(timings.quiet, std::chrono::seconds(3)));
      nextPoll = clock.now() + poll.interval;
    }
    now = clock.now();
    if (now >= nextTick) {
      nextTick = now + timings.tick;
      bool anyDue = false;
      std::vector<std::string> due;
      for (auto it = pending.begin(); it != pending.end();) {
        if (now - it->second >= timings.quiet) {
          due.push_back(it->first);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      SysTime sweepTime = nowTime();
      std::sort(due.begin(), due.end());
      for (const auto& rel : due) {
        anyDue = true;
        ReindexResult r = reindexAndRecord(root, rel, store, "");
        if (!r.status) {
          notice("watch: reindex failed for " + rel + ": " + r.status.message());
          continue;
        }
        claimWatchNotice(root, rel);
        if (!r.record.Path.empty()) {
          notice(fmt::format("watch: indexed {} ({} symbols)", rel, r.record.Symbols.size()));
          idxLogR(root, "WATCH  reindexed  {}", rel);
          idxLogFileR(root, rel, r.manifest);
        }
      }
      if (anyDue && pending.empty())
        logIfFailed("watch: save last update",
                    store->setMeta("last_update", formatStoreTime(sweepTime)));
    }
  }
}

}  // namespace

void startWatchIfNeeded(const std::string& root, const StorePtr& store) {
  if (!store) return;
  WatchEntryPtr entry;
  const WatchTimings timings = indexSettings().watchTimings();
  {
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.roots.count(root)) return;
    entry = std::make_shared<WatchEntry>();
    r.roots[root] = entry;
  }
  ++gRunning;
  goSafe("watcher", [root, store, entry, timings](std::stop_token tok) {
    // The group's stop ends the loop as stopWatch does.
    std::stop_callback wake(tok, [entry] { entry->fire(); });
    struct Done {
      ~Done() { --gRunning; }
    } done;
    int64_t purged = store->purgeMissingFiles(root);
    if (purged > 0) idxLogR(root, "PURGE  {} index records for files no longer on disk", purged);
    watchLoop(root, store, entry, timings);
  });
}

void stopWatch(const std::string& root) {
  WatchEntryPtr entry;
  {
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.roots.find(root);
    if (it == r.roots.end()) return;
    entry = it->second;
    r.roots.erase(it);
  }
  entry->fire();
}

std::vector<std::string> watchedRoots() {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [k, e] : r.roots)
    out.push_back(k);
  return out;
}

bool waitWatchReady(const std::string& root, std::chrono::milliseconds timeout) {
  WatchEntryPtr entry;
  {
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.roots.find(root);
    if (it == r.roots.end()) return false;
    entry = it->second;
  }
  std::unique_lock<std::mutex> lock(entry->mu);
  entry->cv.wait_for(lock, timeout, [&] { return entry->ready || entry->ended; });
  return entry->ready && !entry->ended;
}

int runningWatchers() {
  return gRunning.load();
}

bool waitWatchersEnded(std::chrono::milliseconds timeout) {
  auto end = SteadyClock::now() + timeout;
  while (gRunning.load() > 0) {
    if (SteadyClock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

ReindexResult indexRecordFor(const std::string& abs, const std::string& rel) {
  ReindexResult out;
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) {
    out.status = Status::error("read " + rel + ": " + std::strerror(errno));
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.status = Status::error("read " + rel + ": not a regular file");
    return out;
  }
  // The path was resolved inside the root already; links are followed.
  auto content = readFileContent(abs);
  if (!content) {
    out.status = Status::error("read " + rel + ": " + content.message());
    return out;
  }
  std::string lang = parsers::detectLanguage(abs);
  out.manifest = content->complete ? parsers::parseFileSource(abs, lang, content->data)
                                   : parsers::hashOnlyManifest(abs, lang, {});
  out.manifest.sourceHash = content->hash;
  FileRecord& r = out.record;
  r.Path = rel;
  r.Language = out.manifest.language;
  r.Hash = out.manifest.sourceHash;
  r.IndexedAt = nowTime();
  r.ModTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  r.Size = static_cast<int64_t>(st.st_size);
  r.Symbols.reserve(out.manifest.symbols.size());
  for (const auto& s : out.manifest.symbols)
    r.Symbols.push_back(parsers::enrichSymbol(s));
  r.Imports = out.manifest.imports;
  return out;
}

ReindexResult reindexOneFile(const std::string& root, const std::string& relIn,
                             const StorePtr& store) {
  ReindexResult out;
  std::string rel = platform::pathKey(relIn);
  struct stat rs;
  if (::stat(root.c_str(), &rs) != 0 || !S_ISDIR(rs.st_mode)) {
    out.status = Status::error("project root not reachable: " + root);
    return out;
  }
  auto abs = readablePath(root, rel);
  if (!abs) {
    // Refused by the path guard (also a link whose real place is refused): a
    // skip, and a record left from before goes.
    if (store && store->cachedFile(rel))
      logIfFailed("watch: remove record", store->deleteFile(rel));
    return out;
  }
  Status cfgErr;
  Settings s = loadConfig(root, &cfgErr);
  std::vector<std::string> excludes;
  if (cfgErr) excludes = s.Exclude;
  if (!indexSkipReason(root, rel, *abs, excludes).empty()) return out;
  out = indexRecordFor(*abs, rel);
  if (!out.status) {
    out.record = FileRecord{};
    return out;
  }
  if (!store) {
    out.status = Status::error("no index store");
    return out;
  }
  std::vector<FileRecord> one{out.record};
  out.status = store->replaceFiles(one);
  out.record = std::move(one.front());
  return out;
}

void reindexAfterWrite(const std::string& root, const std::string& rel, const StorePtr& store) {
  if (!store) return;
  ReindexResult r = reindexOneFile(root, rel, store);
  if (!r.status)
    idxLogR(root, "SYNC   reindex-after-write failed  {}: {}", rel, r.status.message());
}

}  // namespace zv::index
