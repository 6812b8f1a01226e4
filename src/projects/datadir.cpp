#include "projects/datadir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/brand.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "platform/errtext.h"
#include "platform/paths.h"
#include "platform/secure.h"
#include "projects/services.h"
#include "projects/teamstub.h"

namespace zv::projects {

namespace {

// Process-wide: the instance lock is held by the process, not by a run.
std::atomic<bool> gHoldsInstanceLock{false};

struct DataDirState {
  std::mutex mu;
  std::map<std::string, std::string> cache;  // root key -> data folder
  std::set<std::string> gitignoreHandled;    // data folders
  std::set<std::string> released;            // root keys
};

DataDirState& state() {
  return services().state<DataDirState>();
}

using platform::errnoText;

// The root as given, "/" separators and cleaned, for building paths below it.
std::string rootPath(const std::string& root) {
  return platform::pathKey(trimSpace(root));
}

std::string inTreeDir(const std::string& root) {
  return platform::joinPath(rootPath(root), brand::kDataDir);
}

bool statPath(const std::string& p, struct stat* st) {
  return ::lstat(p.c_str(), st) == 0;
}

// Modification time in nanoseconds (0 when unreadable).
int64_t mtimeNanos(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

Status makeDir(const std::string& dir, unsigned mode) {
  return statedir_detail::makeDirs(dir, mode);
}

std::string stampNow() {
  return formatLocal(nowTime(), "%Y%m%d-%H%M%S");
}

// Moves a file into a parking folder under its own name; logs failures.
bool parkFile(const std::string& file, const std::string& parkDir, const std::string& name) {
  Status s = makeDir(parkDir, 0700);
  if (!s.isOk()) {
    logf("shared folder: cannot create {}: {}", parkDir, s.message());
    return false;
  }
  Status m = moveFileAcrossVolumes(file, platform::joinPath(parkDir, name));
  if (!m.isOk()) {
    logf("shared folder: could not park {} in {}: {}", file, parkDir, m.message());
    return false;
  }
  return true;
}

bool registeredRootMissing(const std::string& key) {
  for (const AppProject& p : projectsSnapshot()) {
    if (projectRootKey(p.Path) == key) return true;
  }
  return false;
}

}  // namespace

int copyFileData(int in, int out, bool* readFailed) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (readFailed) *readFailed = true;
      return e;
    }
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        break;
      }
      off += w;
    }
    if (off < n) {
      int e = errno;
      if (readFailed) *readFailed = false;
      return e;
    }
  }
}

std::string projectRootKey(std::string_view root) {
  std::string t(trimSpace(root));
  if (t.empty()) return "";
  t = platform::toSlash(t);
  Result<std::string> real = evalRealPath(t);
  std::string p = real.isOk() ? real.value() : t;
  if (!platform::isAbsPath(p)) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) p = platform::joinPath(buf, p);
  }
  return platform::pathKey(p);
}

std::string projectRootHash(std::string_view root) {
  return hashString(projectRootKey(root));
}

const std::vector<std::string>& perMachineDataFiles() {
  static const std::vector<std::string> names = {"index.db",     "sessions.db", "knowledge.db",
                                                 "writes.db",    "logs.db",     "index.log",
                                                 "index.log.old"};
  return names;
}

bool projectSharedFolderMode(const std::string& root) {
  if (trimSpace(root).empty()) return false;
  Result<std::string> raw = readFileCapped(settingsPath(rootPath(root)), 16u << 20);
  if (raw.isOk()) {
    std::string_view text = raw.value();
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    Result<Json> j = parseJSON(text);
    if (j.isOk() && j->is_object()) {
      auto it = j->find("share_mode");
      if (it != j->end() && it->is_string()) {
        const std::string& mode = it->get_ref<const std::string&>();
        if (!mode.empty()) return mode == "save";
      }
    }
  }
  if (std::optional<std::string> mode = teamShareModeForRoot(root)) return *mode == "save";
  return false;
}

std::string projectOutOfTreeDir(const std::string& root) {
  return stateDir() + "/projects/" + projectRootHash(root);
}

std::string projectDataDir(const std::string& root) {
  if (trimSpace(root).empty()) return std::string(brand::kDataDir);
  std::string key = projectRootKey(root);
  {
    std::lock_guard<std::mutex> lk(state().mu);
    auto it = state().cache.find(key);
    if (it != state().cache.end()) return it->second;
  }
  std::string dir;
  if (projectSharedFolderMode(root)) {
    dir = projectOutOfTreeDir(root);
    migrateProjectDataDir(root, dir);
  } else {
    dir = inTreeDir(root);
  }
  std::lock_guard<std::mutex> lk(state().mu);
  state().cache[key] = dir;
  return dir;
}

void projectDataDirInvalidate(const std::string& root) {
  std::string key = projectRootKey(root);
  std::lock_guard<std::mutex> lk(state().mu);
  state().cache.erase(key);
}

Status ensureDataDir(const std::string& root, const std::string& dir) {
  if (!trimSpace(root).empty()) {
    std::string key = projectRootKey(root);
    if (rootReleased(root)) {
      return Status::error("data folder: " + rootPath(root) + " was released; not re-created");
    }
    if (!dirExists(rootPath(root)) && registeredRootMissing(key)) {
      return Status::error("data folder: project folder " + rootPath(root) + " is missing");
    }
  }
  Status s = makeDir(dir, 0700);
  if (!s.isOk()) return s;
  ensureDataDirGitignore(projectDataDir(root));
  return Status::ok();
}

Status ensureProjectDataDir(const std::string& root) {
  return ensureDataDir(root, projectDataDir(root));
}

const std::string& dataDirGitignoreText() {
  static const std::string text = [] {
    std::string name(brand::kName);
    std::string t;
    t += "# Written by " + name + ".\n";
    t += "#\n";
    t += "# Everything in this folder is THIS MACHINE's working data for the project:\n";
    t += "# symbol indexes, session and knowledge databases, logs, task state, backup\n";
    t += "# zips. It is large, binary, rewritten constantly and meaningless on another\n";
    t += "# machine, so it must never be committed.\n";
    t += "#\n";
    t += "# The \"*\" below ignores this folder entirely \xE2\x80\x94 including this very file "
         "\xE2\x80\x94 so\n";
    t += "# your project's own .gitignore stays untouched and `git status` stays clean.\n";
    t += "# Delete the folder and nothing of " + name + " is left in the repository.\n";
    t += "*\n";
    return t;
  }();
  return text;
}

void ensureDataDirGitignore(const std::string& dir) {
  if (dir.empty()) return;
  {
    std::lock_guard<std::mutex> lk(state().mu);
    if (!state().gitignoreHandled.insert(dir).second) return;
  }
  std::string path = platform::joinPath(dir, ".gitignore");
  struct stat st {};
  if (statPath(path, &st)) return;  // an existing file is never changed
  // O_EXCL: a file that appeared meanwhile is left alone as well.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int err = 0;
  if (fd < 0) {
    err = errno;
    if (err == EEXIST) return;
  } else {
    ::fchmod(fd, 0600);
    const std::string& text = dataDirGitignoreText();
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      off += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) ::unlink(path.c_str());
  }
  if (err != 0) {
    logf("cannot write {} ({}) \xE2\x80\x94 {}'s databases will show up in git status", path,
         errnoText(err), brand::kName);
    std::lock_guard<std::mutex> lk(state().mu);
    state().gitignoreHandled.erase(dir);
  }
}

void markProjectPushPeriod(const std::string& root) {
  std::string out = projectOutOfTreeDir(root);
  Status s = makeDir(out, 0700);
  if (s.isOk()) {
    std::string line = formatRFC3339(nowTime()) + " " + root + "\n";
    s = writeFileAtomic(platform::joinPath(out, "push-period"), line, 0600);
  }
  if (!s.isOk()) {
    logf(
        "shared folder {}: cannot record the push period ({}) \xE2\x80\x94 databases created now "
        "will stay in the folder when share mode returns to save",
        root, s.message());
  }
}

void migrateProjectDataDir(const std::string& root, const std::string& out) {
  // Renaming files that a running daemon holds open would move its live
  // databases away; only the instance holder moves data files.
  if (!holdsInstanceLock()) return;
  std::string in = inTreeDir(root);
  if (!dirExists(in)) return;
  std::string marker = platform::joinPath(out, "push-period");
  bool hasMarker = fileExists(marker);
  bool anyOut = false;
  for (const std::string& name : perMachineDataFiles()) {
    struct stat st {};
    if (statPath(platform::joinPath(out, name), &st)) {
      anyOut = true;
      break;
    }
  }
  if (anyOut && !hasMarker) return;

  std::string stamp = stampNow();
  std::string inPark = platform::joinPath(in, "stale-" + stamp);
  std::string outPark = platform::joinPath(out, "stale-" + stamp);
  int moved = 0, older = 0, newer = 0, failures = 0;
  for (const std::string& name : perMachineDataFiles()) {
    std::string src = platform::joinPath(in, name);
    struct stat st {};
    if (!statPath(src, &st)) continue;
    Status mk = makeDir(out, 0700);
    if (!mk.isOk()) {
      logf("shared folder: cannot create {}: {}", out, mk.message());
      return;
    }
    std::string dst = platform::joinPath(out, name);
    struct stat dstSt {};
    bool dstExists = statPath(dst, &dstSt);
    if (dstExists) {
      if (mtimeNanos(src) <= mtimeNanos(dst)) {
        if (parkFile(src, inPark, name)) {
          ++older;
        } else {
          ++failures;
        }
        continue;
      }
      if (!parkFile(dst, outPark, name)) {
        ++failures;
        continue;
      }
      ++newer;
    }
    Status m = moveFileAcrossVolumes(src, dst);
    if (!m.isOk()) {
      logf("shared folder: could not move {} out of the shared folder: {}", src, m.message());
      ++failures;
      continue;
    }
    ++moved;
  }
  if (moved > 0) {
    logf(
        "shared folder {}: {} per-machine file(s) moved to {} (a shared folder cannot hold one "
        "machine's databases)",
        root, moved, out);
  }
  if (older > 0) {
    logf(
        "shared folder {}: {} database(s) from the push period were older than the ones kept "
        "here \xE2\x80\x94 parked in {}, not deleted",
        root, older, inPark);
  }
  if (newer > 0) {
    logf(
        "shared folder {}: {} database(s) from the push period were newer and are now the live "
        "ones \xE2\x80\x94 the earlier ones are parked in {}, not deleted",
        root, newer, outPark);
  }
  if (hasMarker && failures == 0) ::unlink(marker.c_str());
}

Status moveFileAcrossVolumes(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return Status::ok();
  std::string tmp = dst + ".tmp";
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Status::error("move " + src + ": " + errnoText(errno));
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Status::error("move " + src + ": create " + tmp + ": " + errnoText(e));
  }
  Status first;
  bool readFailed = false;
  if (int e = copyFileData(in, out, &readFailed); e != 0) {
    first = readFailed ? Status::error("move " + src + ": read: " + errnoText(e))
                       : Status::error("move " + src + ": write " + tmp + ": " + errnoText(e));
  }
  ::close(in);
  if (::fsync(out) != 0 && first.isOk()) {
    first = Status::error("move " + src + ": sync " + tmp + ": " + errnoText(errno));
  }
  if (::close(out) != 0 && first.isOk()) {
    first = Status::error("move " + src + ": close " + tmp + ": " + errnoText(errno));
  }
  if (!first.isOk()) {
    ::unlink(tmp.c_str());
    return first;
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Status::error("move " + src + ": rename " + tmp + ": " + errnoText(e));
  }
  if (::unlink(src.c_str()) != 0) {
    return Status::error("move " + src + ": remove source: " + errnoText(errno));
  }
  return Status::ok();
}

void setHoldsInstanceLock(bool held) {
  gHoldsInstanceLock.store(held);
}
bool holdsInstanceLock() {
  return gHoldsInstanceLock.load();
}

void markRootReleased(const std::string& root) {
  std::string key = projectRootKey(root);
  if (key.empty()) return;
  std::lock_guard<std::mutex> lk(state().mu);
  state().released.insert(key);
}

void clearRootReleased(const std::string& root) {
  std::string key = projectRootKey(root);
  std::lock_guard<std::mutex> lk(state().mu);
  state().released.erase(key);
}

bool rootReleased(const std::string& root) {
  std::string key = projectRootKey(root);
  if (key.empty()) return false;
  std::lock_guard<std::mutex> lk(state().mu);
  return state().released.count(key) > 0;
}

void tightenPrivateFolders(const std::vector<std::string>& roots) {
  auto leftover = [](std::string_view name) {
    return name.find(".zip.tmp-") != std::string_view::npos;
  };
  platform::TightenCounts all;
  auto add = [&](const std::string& dir) {
    if (dir.empty()) return;
    platform::TightenCounts n = platform::tightenTree(dir, leftover);
    all.changed += n.changed;
    all.removed += n.removed;
  };
  std::set<std::string> seen;
  for (const std::string& root : roots) {
    if (trimSpace(root).empty()) continue;
    for (const std::string& dir : {projectDataDir(root), projectOutOfTreeDir(root)})
      if (seen.insert(dir).second) add(dir);
  }
  if (stateDirSecured()) add(stateDir());
  if (all.changed != 0 || all.removed != 0)
    logf("private folders: {} mode(s) tightened, {} left-over backup file(s) removed", all.changed,
         all.removed);
}

}  // namespace zv::projects
