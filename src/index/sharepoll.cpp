/*
 * Finds changed and vanished files by walking a project's folders and comparing each file's time
 * and size with an earlier state. sharePollStart decides whether and how often to poll; the caller
 * then runs sharePollTick and hands each returned scan back as prev. The first tick has no prev
 * and measures the walk against the store's records instead. Changed paths only enter the caller's
 * pending queue, nothing is indexed here, while removed paths leave the queue and the store at
 * once.
 */
#include "index/sharepoll.h"

#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "base/cloud.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "index/candidates.h"
#include "index/indexlog.h"
#include "platform/disk.h"
#include "platform/paths.h"

namespace zv::index {

// Text that is not a whole number gives the default, but a number out of range is clamped: "-5"
// gives 2, "1000" gives 300, "2.5" gives 12.
std::chrono::seconds sharePollInterval() {
  const char* v = std::getenv(kSharePollEnv);
  if (!v) return std::chrono::seconds(12);
  std::string_view t = trimSpace(v);
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    neg = t[i] == '-';
    ++i;
  }
  if (i >= t.size()) return std::chrono::seconds(12);
  int64_t n = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::chrono::seconds(12);
    // Stops growing at seven digits, so a long number cannot overflow and still ends at the limit,
    // while the loop goes on checking the remaining characters.
    if (n < 1000000) n = n * 10 + (t[i] - '0');
  }
  if (neg) n = -n;
  if (n < 2) n = 2;
  if (n > 300) n = 300;
  return std::chrono::seconds(n);
}

std::string sharePollReason(const std::string& root, const std::string& shareMode) {
  if (!root.empty() && zv::driveKind(root) == "network")
    return std::string("network share (") + platform::driveKindName(platform::DriveKind::Network) +
           ")";
  if (shareMode == "save") return "shared folder (share_mode save)";
  return {};
}

SharePoll sharePollStart(const std::string& root, const NoticeFn& notice,
                         const Settings& settings) {
  SharePoll p;
  std::string reason = sharePollReason(root, settings.ShareMode);
  if (reason.empty()) return p;
  p.active = true;
  p.interval = sharePollInterval();
  if (notice)
    notice(fmt::format("watch: network share detected: polling every {} s ({})", p.interval.count(),
                       reason));
  idxLogR(root, "WATCH  polling fallback every {}s \xE2\x80\x94 {}", p.interval.count(), reason);
  return p;
}

PollScan sharePollScan(const std::string& root, const Settings& settings) {
  PollScan scan;
  std::vector<std::string> include = settings.Include;
  if (include.empty()) include.push_back("*");
  std::string croot = platform::cleanPath(root);
  for (const auto& dir : includeFolders(root, include, false)) {
    auto rel = relWithin(croot, dir);
    if (!rel) continue;
    walkTree(dir, *rel, [&](const WalkEntry& e) {
      // For a folder the result says whether the skip rules keep it; files are recorded as a side
      // effect.
      if (e.isDir) return indexDirSkipReason(root, e.rel, settings.Exclude).empty();
      FileStamp stamp{e.modTime, e.size};
      if (e.isLink) {
        if (!linkSkipReason(root, e.rel).empty()) return false;
        // stat follows the link, so the stamp is the target's and a change of the target shows.
        struct stat st;
        if (::stat(e.abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        stamp =
            FileStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                      static_cast<int64_t>(st.st_size)};
      } else if (!e.isRegular) {
        return false;
      }
      if (!indexSkipReason(root, e.rel, e.abs, settings.Exclude).empty()) return false;
      scan.emplace(e.rel, stamp);
      return false;
    });
  }
  return scan;
}

std::vector<std::string> sharePollFirstPass(const PollScan& scan, const StorePtr& store) {
  std::vector<std::string> changed;
  if (!store) return changed;
  for (const auto& [path, stamp] : scan) {
    auto rec = store->cachedFile(path);
    // Only paths of the scan are looked at, so a first poll queues files but removes none.
    if (!rec || rec->IndexedAt == SysTime{} || stamp.modTime > unixNano(rec->IndexedAt))
      changed.push_back(path);
  }
  return changed;
}

PollScan sharePollTick(const std::string& root, const StorePtr& store,
                       const std::optional<PollScan>& prev, PendingQueue& pending,
                       const NoticeFn& notice, const Settings& settings, SteadyTime now,
                       std::chrono::milliseconds dueAge) {
  PollScan scan = sharePollScan(root, settings);
  std::vector<std::string> changed, removed;
  if (prev) {
    for (const auto& [path, stamp] : scan) {
      auto it = prev->find(path);
      // Any difference counts, not just a later time: a file restored with an older time is
      // changed too.
      if (it == prev->end() || it->second.modTime != stamp.modTime || it->second.size != stamp.size)
        changed.push_back(path);
    }
    for (const auto& [path, stamp] : *prev)
      if (!scan.count(path)) removed.push_back(path);
  } else {
    changed = sharePollFirstPass(scan, store);
  }
  // try_emplace leaves a path that already waits with its own time; only a new entry is dated
  // back.
  for (const auto& p : changed)
    pending.try_emplace(p, now - dueAge);
  for (const auto& p : removed) {
    pending.erase(p);
    if (store) logIfFailed("share poll: remove record", store->deleteFile(p));
    if (notice) notice("watch: removed " + p + " (share poll)");
    idxLogR(root, "POLL   removed  {}", p);
  }
  if ((!changed.empty() || !removed.empty()) && notice)
    notice(fmt::format("watch: share poll \xE2\x80\x94 {} changed, {} removed", changed.size(),
                       removed.size()));
  return scan;
}

}  // namespace zv::index
