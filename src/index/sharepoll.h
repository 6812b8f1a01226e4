// Polling on network shares: for projects on a network drive and projects in
// share mode "save", the watcher also walks the project's folders at a fixed
// interval, compares modification times and sizes with the previous walk,
// queues changed files in its pending queue and removes the records of
// vanished files. The interval comes from ZORVANE_SHARE_POLL_SECONDS (whole
// seconds, 2 to 300; 12 by default).
//
// Thread-safety: everything runs on the watcher's thread; the pending queue
// and the scans belong to it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/settings.h"
#include "index/store.h"

namespace zv::index {

using SteadyTime = std::chrono::steady_clock::time_point;
// The watcher's pending queue: relative path → time of the last change.
using PendingQueue = std::unordered_map<std::string, SteadyTime>;
// One walk: relative path → modification time and size.
using PollScan = std::map<std::string, FileStamp>;
// One standard-error line: logPrefix, a blank and the text.
using NoticeFn = std::function<void(const std::string& text)>;

inline constexpr const char* kSharePollEnv = "ZORVANE_SHARE_POLL_SECONDS";

std::chrono::seconds sharePollInterval();
// "network share (network)", "shared folder (share_mode save)" or "".
std::string sharePollReason(const std::string& root, const std::string& shareMode);

struct SharePoll {
  bool active = false;
  std::chrono::seconds interval{0};
};
// Decides whether the project is polled and announces it (notice and index log).
SharePoll sharePollStart(const std::string& root, const NoticeFn& notice, const Settings& settings);
// Walks the include folders; files the skip rules keep are recorded.
PollScan sharePollScan(const std::string& root, const Settings& settings);
// The first poll's comparison with the store: paths without a record, with no
// indexed time, or modified after they were indexed.
std::vector<std::string> sharePollFirstPass(const PollScan& scan, const StorePtr& store);
// One poll; returns the new scan. Changed files enter the queue already due
// (dueAge before now); removed ones leave the queue and the index.
PollScan sharePollTick(const std::string& root, const StorePtr& store,
                       const std::optional<PollScan>& prev, PendingQueue& pending,
                       const NoticeFn& notice, const Settings& settings, SteadyTime now,
                       std::chrono::milliseconds dueAge = std::chrono::seconds(3));

}  // namespace zv::index
