/*
 * Keeps an in-memory map from root-plus-path keys to the agent holding a file and the time that
 * hold ends. The single-file operations build their key through fileLeaseKey, so different
 * spellings of one path meet in one entry. No timer clears the map: holder, release and forRoot
 * drop the expired entries they come across, and acquire does so through holder. The free
 * functions forward to the table in the services object, while the helpers at the end word
 * refusals and reduce paths to their project-relative form.
 */
#include "writes/lease.h"

#include <fmt/format.h>

#include "base/agentname.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "platform/paths.h"
#include "projects/services.h"
#include "writes/lockkey.h"

namespace zv::writes {

namespace {

// A root made only of separators, such as "/", becomes empty, so its keys start with the zero
// byte.
std::string_view rootPart(std::string_view root) {
  while (!root.empty() && (root.back() == '/' || root.back() == '\\'))
    root.remove_suffix(1);
  return root;
}

}  // namespace

std::string fileLeaseKey(std::string_view root, std::string_view path) {
  std::string key(rootPart(root));
  // The zero byte marks where the root ends, so forRoot can match by prefix: "/work/app" plus the
  // byte does not begin a key of "/work/app2".
  key.push_back('\0');
  key += normalizeLockKey(path);
  return key;
}

FileLeaseTable::FileLeaseTable(WallClockFn now) : now_(std::move(now)) {}

SysTime FileLeaseTable::now() const {
  return now_ ? now_() : nowTime();
}

LeaseHolder FileLeaseTable::holder(std::string_view root, std::string_view path,
                                   std::string_view agent) {
  const std::string key = fileLeaseKey(root, path);
  // The clock may be a caller's function, so it is read before the mutex is taken.
  const SysTime t = now();
  std::lock_guard lk(mu_);
  auto it = leases_.find(key);
  if (it == leases_.end()) return {};
  // The end time itself counts as expired: a lease until second 120 is gone at second 120.
  if (it->second.until <= t) {
    leases_.erase(it);
    return {};
  }
  if (it->second.agent == agent) return {};
  return {true, it->second.agent, it->second.until};
}

LeaseAcquire FileLeaseTable::acquire(std::string_view root, std::string_view path,
                                     std::string_view agent, std::chrono::nanoseconds duration) {
  // holder reports nothing for the agent's own lease, so a renewal passes this check like a free
  // file does.
  if (LeaseHolder h = holder(root, path, agent); h.held) return {false, h.agent, h.until};
  const std::string key = fileLeaseKey(root, path);
  const SysTime until = now() + duration;
  std::lock_guard lk(mu_);
  // A renewal replaces the end time and does not extend it: 120 s taken with 60 s left gives 120
  // s, not 180 s.
  leases_[key] = FileLease{std::string(agent), until};
  return {true, "", until};
}

bool FileLeaseTable::release(std::string_view root, std::string_view path, std::string_view agent) {
  const std::string key = fileLeaseKey(root, path);
  const SysTime t = now();
  std::lock_guard lk(mu_);
  auto it = leases_.find(key);
  if (it == leases_.end()) return false;
  // Ownership counts only while the lease is live; once expired, any agent may remove it.
  if (it->second.agent != agent && it->second.until > t) return false;
  leases_.erase(it);
  return true;
}

std::map<std::string, std::string> FileLeaseTable::forRoot(std::string_view root) {
  std::string prefix(rootPart(root));
  prefix.push_back('\0');
  const SysTime t = now();
  std::map<std::string, std::string> out;
  std::lock_guard lk(mu_);
  for (auto it = leases_.begin(); it != leases_.end();) {
    // The map is unordered, so leases of one root are not adjacent and the whole table is walked.
    if (!hasPrefix(it->first, prefix)) {
      ++it;
      continue;
    }
    if (it->second.until <= t) {
      it = leases_.erase(it);
      continue;
    }
    out.emplace(it->first.substr(prefix.size()), it->second.agent);
    ++it;
  }
  return out;
}

size_t FileLeaseTable::size() const {
  std::lock_guard lk(mu_);
  return leases_.size();
}

FileLeaseTable& fileLeases() {
  return projects::services().state<FileLeaseTable>();
}

LeaseHolder fileLeaseHolder(std::string_view root, std::string_view path, std::string_view agent) {
  return fileLeases().holder(root, path, agent);
}

LeaseAcquire acquireFileLease(std::string_view root, std::string_view path, std::string_view agent,
                              std::chrono::nanoseconds duration) {
  return fileLeases().acquire(root, path, agent, duration);
}

bool releaseFileLease(std::string_view root, std::string_view path, std::string_view agent) {
  return fileLeases().release(root, path, agent);
}

std::map<std::string, std::string> fileLeasesForRoot(std::string_view root) {
  return fileLeases().forRoot(root);
}

std::string fileLeaseRefusal(std::string_view holder, std::string_view path, SysTime until,
                             SysTime now) {
  // The cast drops fractions of a second, so 89.3 s left is told as 89.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(until - now).count();
  if (left < 0) left = 0;
  return fmt::format(
      "refused: {} is editing {}, expires in {} s — wait for the release or pick another file.",
      agentDisplayName(holder), path, left);
}

std::string fileLeaseRefusal(std::string_view holder, std::string_view path, SysTime until) {
  return fileLeaseRefusal(holder, path, until, fileLeases().now());
}

std::optional<std::string> teamLockRelPath(std::string_view root, std::string_view path) {
  std::string_view p = trimSpace(path);
  std::string_view r = trimSpace(root);
  if (p.empty() || r.empty()) return std::nullopt;
  const std::string cleanRoot = platform::cleanPath(r);
  const std::string full = platform::joinPath(cleanRoot, p);
  if (!pathWithin(cleanRoot, full)) return std::nullopt;
  auto rel = relWithin(cleanRoot, full);
  // A path that cleans to the root itself, such as "sub/..", names no file.
  if (!rel || *rel == ".") return std::nullopt;
  return platform::toSlash(*rel);
}

std::string editEventRel(std::string_view root, std::string_view path) {
  if (auto rel = teamLockRelPath(root, path)) return *rel;
  return platform::toSlash(trimSpace(path));
}

}  // namespace zv::writes
