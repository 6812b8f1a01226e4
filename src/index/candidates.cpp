#include "index/candidates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/brand.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "base/text.h"
#include "index/indexlog.h"
#include "index/seams.h"
#include "parsers/parse.h"
#include "platform/machine.h"
#include "platform/paths.h"

namespace zv::index {
namespace {

const std::set<std::string, std::less<>>& binaryExtensions() {
  static const auto* s = new std::set<std::string, std::less<>>{
      ".dll",   ".exe",  ".pdb",   ".so",     ".dylib",   ".a",     ".lib",  ".o",
      ".bin",   ".dat",  ".db",    ".sqlite", ".sqlite3", ".ldb",   ".mdb",  ".png",
      ".jpg",   ".jpeg", ".gif",   ".bmp",    ".ico",     ".webp",  ".tiff", ".woff",
      ".woff2", ".ttf",  ".eot",   ".otf",    ".zip",     ".7z",    ".rar",  ".gz",
      ".tar",   ".xz",   ".pdf",   ".doc",    ".docx",    ".xls",   ".xlsx", ".ppt",
      ".pptx",  ".mp3",  ".mp4",   ".wav",    ".avi",     ".mov",   ".mkv",  ".wasm",
      ".pyc",   ".pyd",  ".class", ".jar",    ".war",     ".nupkg", ".suo",  ".cache"};
  return *s;
}

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

std::string childRel(const std::string& rel, const std::string& name) {
  return rel == "." || rel.empty() ? name : rel + "/" + name;
}

// The reason a file is not indexed (nullptr: it is), by the deny and exclude
// tests given: the built-in and policy denials, binary/lock/minified names,
// the excludes, then an extension without a language.
template <class Denied, class Excluded>
const char* fileSkip(const std::string& rel, std::string_view diskPath, const Denied& denied,
                     const Excluded& excluded) {
  if (denied(rel)) return kSkipFloor;
  if (shouldSkip(diskPath)) return kSkipBinary;
  if (excluded(rel)) return kSkipExcluded;
  if (parsers::languageOf(diskPath).empty()) return kSkipUnknownExt;
  return nullptr;
}

// Files of an indexed language below a dropped folder, not following links
// and not entering the folders the default list names (installed
// dependencies below a package), up to `cap`.
int64_t countIndexable(const std::string& abs, int64_t cap) {
  static const std::set<std::string, std::less<>> kSkipped = [] {
    std::set<std::string, std::less<>> t;
    for (const std::string& n : defaultExcludes())
      t.insert(n);
    return t;
  }();
  int64_t n = 0;
  walkTree(abs, ".", [&](const WalkEntry& e) {
    if (n >= cap) return false;
    if (e.isDir) return kSkipped.count(platform::baseName(e.rel)) == 0;
    if (e.isRegular && !shouldSkip(e.abs) && !parsers::languageOf(e.abs).empty()) ++n;
    return true;
  });
  return n;
}

// The reason a folder is not walked (nullptr: it is).
template <class Denied, class Excluded>
const char* folderSkip(const std::string& rel, const Denied& denied, const Excluded& excluded) {
  if (denied(rel)) return kSkipFloor;
  if (excluded(rel)) return kSkipExcluded;
  if (isWorktreesFolder(rel)) return kSkipWorktree;
  return nullptr;
}

// What the walk of one folder found, in the order a depth-first walk meets
// it: log lines, candidates, unreadable entries, walk-folder errors and the
// parts of the sub-folders walked. Each part is filled by one task; the parts
// are read, in order, only once every task has ended.
struct Found;
struct Part {
  std::vector<Found> found;
};
struct Found {
  enum class Kind : uint8_t { Log, File, Unreadable, Error, Folder, Dropped };
  Kind kind;
  PreparedLogLine line;  // Log: the line; Unreadable: line.text the path; Error: the message
  IndexCandidate file;   // File; Dropped: Rel the folder name, Size the file count
  std::unique_ptr<Part> folder;  // Folder
};

void addLog(Part& p, std::string_view message) {
  p.found.push_back(Found{Found::Kind::Log, prepareLogLine(message), {}, nullptr});
}
void addUnreadable(Part& p, std::string rel) {
  p.found.push_back(
      Found{Found::Kind::Unreadable, PreparedLogLine{std::move(rel), {}}, {}, nullptr});
}
void addError(Part& p, std::string message) {
  p.found.push_back(
      Found{Found::Kind::Error, PreparedLogLine{std::move(message), {}}, {}, nullptr});
}

// One folder to walk into its part.
struct FolderTask {
  Part* part;
  std::string abs;
  std::string rel;
  bool isWalkFolder;
};

// The walk's rules (read once, shared read-only by its tasks) and its queue
// of folders: the calling thread and up to `helpers` threads of its own take
// folders from the queue, and each folder's walk queues its sub-folders. A
// task that throws stops the walk; run() rethrows its exception once every
// thread has stopped.
class Walk {
 public:
  Walk(const std::string& root, const std::vector<std::string>& excludes, size_t helpers)
      : root_(root),
        excludeList_(excludes),
        excludes_(excludes),
        denied_(indexingDenyTestFor(root)),
        helpers_(helpers) {}
  // After run() nothing is left to do; otherwise (the caller is leaving on an
  // exception) no task starts any more and the running ones are waited for.
  ~Walk() {
    {
      std::unique_lock<std::mutex> lk(mu_);
      failed_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return busy_ == 0; });
    }
    threads_.clear();
  }

  // A file entry met by the walk (lstat information in lst).
  void file(Part& part, const std::string& abs, const std::string& rel, const struct stat& lst) {
    struct stat st = lst;
    if (S_ISLNK(lst.st_mode)) {
      // A link counts only when it lands on a regular file inside the root
      // that could be read where it really is.
      std::string why = linkSkipReason(root_, rel);
      if (!why.empty()) {
        addLog(part, "SKIP   " + why + "  " + rel);
        return;
      }
      if (::stat(abs.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) addUnreadable(part, rel);
        return;
      }
    }
    if (!S_ISREG(st.st_mode)) return;
    if (const char* reason = fileSkip(rel, abs, denied_, excluded())) {
      addLog(part, std::string("SKIP   ") + reason + "  " + rel);
      return;
    }
    part.found.push_back(
        Found{Found::Kind::File,
              {},
              IndexCandidate{rel, abs, static_cast<int64_t>(st.st_size), mtimeNs(st)},
              nullptr});
  }

  void queue(FolderTask t) {
    std::lock_guard<std::mutex> lk(mu_);
    tasks_.push_back(std::move(t));
    if (idle_ > 0) {
      cv_.notify_one();
    } else if (threads_.size() < helpers_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (...) {
        helpers_ = threads_.size();  // the threads there are do the rest
      }
    }
  }

  // Walks the queued folders (and all below them) on this thread and the
  // helpers; returns once all are walked.
  void run() {
    work();
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return busy_ == 0 && (tasks_.empty() || failed_); });
    }
    threads_.clear();
    if (first_) std::rethrow_exception(first_);
  }

 private:
  struct Excluded {
    const ExcludeMatcher& m;
    bool operator()(const std::string& rel) const { return m.matches(rel); }
  };
  Excluded excluded() const { return Excluded{excludes_}; }

  void work() {
    std::unique_lock<std::mutex> lk(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lk, [&] { return failed_ || !tasks_.empty() || busy_ == 0; });
      --idle_;
      if (failed_ || tasks_.empty()) {
        cv_.notify_all();
        return;
      }
      FolderTask t = std::move(tasks_.back());
      tasks_.pop_back();
      ++busy_;
      lk.unlock();
      try {
        folder(*t.part, t.abs, t.rel, t.isWalkFolder);
      } catch (...) {
        lk.lock();
        if (!first_) first_ = std::current_exception();
        failed_ = true;
        --busy_;
        cv_.notify_all();
        continue;
      }
      lk.lock();
      if (--busy_ == 0 && tasks_.empty()) cv_.notify_all();
    }
  }

  // Walks a folder's entries (the folder itself already accepted) into its
  // part; the sub-folders to walk are queued, each with a part of its own
  // placed where the folder's entries meet it.
  void folder(Part& part, const std::string& abs, const std::string& rel, bool isWalkFolder) {
    DIR* d = ::opendir(abs.c_str());
    if (!d) {
      if (isWalkFolder) {
        addError(part, "list " + abs + ": " + std::strerror(errno));
      } else if (errno != ENOENT) {
        addUnreadable(part, rel);
      }
      return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      names.emplace_back(n);
    }
    bool readFailed = errno != 0;
    int dfd = ::dirfd(d);
    std::sort(names.begin(), names.end());
    struct Entry {
      std::string name;
      struct stat st;
    };
    std::vector<Entry> entries;
    entries.reserve(names.size());
    for (auto& n : names) {
      Entry e{std::move(n), {}};
      if (::fstatat(dfd, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) addUnreadable(part, childRel(rel, e.name));
        continue;
      }
      entries.push_back(std::move(e));
    }
    ::closedir(d);
    if (readFailed) {
      if (isWalkFolder) {
        addError(part, "list " + abs + ": read failed");
      } else {
        addUnreadable(part, rel);
      }
    }
    for (const auto& e : entries) {
      std::string cabs = abs == "/" ? "/" + e.name : abs + "/" + e.name;
      std::string crel = childRel(rel, e.name);
      if (S_ISDIR(e.st.st_mode)) {
        if (const char* reason = folderSkip(crel, denied_, excluded())) {
          addLog(part, std::string("SKIP   ") + reason + " dir  " + crel);
          if (reason == kSkipExcluded) dropped(part, cabs, e.name);
          continue;
        }
        auto sub = std::make_unique<Part>();
        Part* at = sub.get();
        part.found.push_back(Found{Found::Kind::Folder, {}, {}, std::move(sub)});
        queue(FolderTask{at, std::move(cabs), std::move(crel), false});
      } else {
        file(part, cabs, crel, e.st);
      }
    }
  }

  // An excluded folder of a name that may hold the project's own sources:
  // its indexable files are counted for the run's summary.
  void dropped(Part& part, const std::string& abs, const std::string& name) {
    const std::vector<std::string>& names = droppedSourceNames();
    if (std::find(names.begin(), names.end(), name) == names.end()) return;
    if (std::find(excludeList_.begin(), excludeList_.end(), name) == excludeList_.end()) return;
    const int64_t n = countIndexable(abs, kDroppedCountCap);
    if (n == 0) return;
    IndexCandidate c;
    c.Rel = name;
    c.Size = n;
    part.found.push_back(Found{Found::Kind::Dropped, {}, std::move(c), nullptr});
  }

  const std::string& root_;
  const std::vector<std::string> excludeList_;
  const ExcludeMatcher excludes_;
  const std::function<bool(const std::string&)> denied_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FolderTask> tasks_;      // guarded by mu_, taken last first
  size_t idle_ = 0;                    // threads waiting for a task; guarded by mu_
  size_t busy_ = 0;                    // tasks running; guarded by mu_
  bool failed_ = false;                // guarded by mu_
  std::exception_ptr first_;           // guarded by mu_
  size_t helpers_;                     // guarded by mu_
  std::vector<std::jthread> threads_;  // added under mu_; cleared once all have ended
};

// The parts' findings in walk order: lines to the log list, candidates (each
// relative path once, the first met, when several walk folders overlap),
// unreadable paths and the last walk-folder error to the list.
void collect(Part& part, CandidateList& out, std::vector<PreparedLogLine>& lines,
             std::set<std::string>* listed) {
  for (Found& f : part.found) {
    switch (f.kind) {
      case Found::Kind::Log:
        lines.push_back(std::move(f.line));
        break;
      case Found::Kind::File:
        if (listed && !listed->insert(f.file.Rel).second) break;
        out.files.push_back(std::move(f.file));
        break;
      case Found::Kind::Unreadable:
        out.unreadable.push_back(std::move(f.line.text));
        break;
      case Found::Kind::Error:
        out.err = Status::error(std::move(f.line.text));
        break;
      case Found::Kind::Folder:
        collect(*f.folder, out, lines, listed);
        break;
      case Found::Kind::Dropped: {
        auto it = std::find_if(out.dropped.begin(), out.dropped.end(),
                               [&](const DroppedFolders& d) { return d.name == f.file.Rel; });
        if (it == out.dropped.end())
          it = out.dropped.insert(out.dropped.end(), DroppedFolders{f.file.Rel, 0, 0});
        it->folders += 1;
        it->files = std::min(kDroppedCountCap, it->files + f.file.Size);
        break;
      }
    }
  }
}

// Writes the walk's lines to the root's log, a few hundred to an append, as
// one write per line would have: a line for which the log cannot be had is
// dropped (and the failure reported) as idxLogLine drops it, and the rest go
// to the log once it can be had. The system log's flusher is woken for each
// append, so it takes the lines while the next ones are written.
void writeWalkLog(const std::string& root, const std::vector<PreparedLogLine>& lines) {
  constexpr size_t kAppend = 256;
  std::vector<PreparedLogLine> chunk;
  for (size_t i = 0; i < lines.size();) {
    IndexLoggerPtr lg = idxLogFor(root);
    if (!lg) {
      ++i;
      continue;
    }
    size_t end = std::min(lines.size(), i + kAppend);
    chunk.assign(lines.begin() + static_cast<std::ptrdiff_t>(i),
                 lines.begin() + static_cast<std::ptrdiff_t>(end));
    lg->writePrepared(std::move(chunk));
    i = end;
  }
}

// Threads of one walk besides the caller's.
size_t walkHelpers() {
  return std::min<size_t>(platform::usableProcessors(), 8) - 1;
}

}  // namespace

std::string linkSkipReason(const std::string& root, const std::string& rel) {
  std::string why = linkedPlaceDeniedReason(root, rel);
  if (why.empty()) return {};
  return why == kLinkOutsideReason ? kSkipLinkOutside : kSkipLinkProtected;
}

bool isWorktreesFolder(std::string_view rel) {
  constexpr std::string_view kTail = ".claude/worktrees";
  if (rel == kTail) return true;
  if (rel.size() <= kTail.size() + 1 || rel.substr(rel.size() - kTail.size()) != kTail)
    return false;
  std::string_view base = rel.substr(0, rel.size() - kTail.size());
  if (base.back() != '/') return false;
  base.remove_suffix(1);
  return base.find('/') == std::string_view::npos;  // a direct sub-folder of the root
}

bool isBinaryExt(std::string_view name) {
  std::string_view base = lastPathElement(name);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = base.substr(dot);
  if (ext.size() > 16) return false;  // longer than every listed extension
  return binaryExtensions().count(AsciiLowered<16>(ext).view) > 0;
}

bool shouldSkip(std::string_view path) {
  // The name in lower case (ASCII letters), on the stack for every name a
  // file system gives.
  const AsciiLowered<256> lowered(lastPathElement(path));
  const std::string_view base = lowered.view;
  for (std::string_view lock : {"go.sum", "yarn.lock", "cargo.lock", "composer.lock",
                                "pnpm-lock.yaml", "package-lock.json"}) {
    if (base == lock) return true;
  }
  if (base.find(".min.") != std::string_view::npos) return true;
  if (base.ends_with(".map")) return true;
  return isBinaryExt(base);
}

std::string indexSkipReason(const std::string& root, const std::string& rel,
                            std::string_view diskPath, const std::vector<std::string>& excludes) {
  const char* reason = fileSkip(
      rel, diskPath, [&](const std::string& r) { return indexingDeniedIn(root, r); },
      [&](const std::string& r) { return matchesExclude(excludes, r); });
  return reason ? reason : "";
}

std::string indexDirSkipReason(const std::string& root, const std::string& rel,
                               const std::vector<std::string>& excludes) {
  const char* reason = folderSkip(
      rel, [&](const std::string& r) { return indexingDeniedIn(root, r); },
      [&](const std::string& r) { return matchesExclude(excludes, r); });
  return reason ? reason : "";
}

std::vector<std::string> includeFolders(const std::string& root,
                                        const std::vector<std::string>& include, bool keepMissing) {
  std::string croot = platform::cleanPath(root);
  std::vector<std::string> out;
  for (const auto& inc : include) {
    if (inc == "*") {
      out.push_back(croot);
      continue;
    }
    std::string dir = platform::cleanPath(croot + "/" + inc);
    if (!platform::pathIsUnder(dir, croot)) continue;  // never outside the project
    struct stat st;
    if (!keepMissing && ::stat(dir.c_str(), &st) != 0) continue;
    out.push_back(dir);
  }
  if (out.empty()) out.push_back(croot);
  return out;
}

CandidateList listIndexCandidates(const std::string& root) {
  CandidateList out;
  // Checked before the settings are read: reading them writes the defaults,
  // which would create the folders of a root that is not there.
  std::string croot = platform::cleanPath(root);
  struct stat rs;
  if (root.empty() || ::stat(croot.c_str(), &rs) != 0 || !S_ISDIR(rs.st_mode)) {
    out.err = Status::error("project root not reachable: " + croot +
                            (root.empty() ? "" : std::string(": ") + std::strerror(errno)));
    return out;
  }
  Status cfgErr;
  Settings s = loadConfig(root, &cfgErr);
  std::vector<std::string> include, excludes;
  if (cfgErr) {
    include = s.Include;
    excludes = s.Exclude;
  }
  std::string realRootPath = realRoot(croot);
  std::vector<std::string> folders = includeFolders(root, include, false);
  // Every folder is walked by a task of its own into a part of its own; the
  // parts are read in walk order at the end, so the list and the log are
  // those of one depth-first walk.
  Part top;
  {
    Walk w(root, excludes, walkHelpers());
    for (const auto& dir : folders) {
      addLog(top, "SCAN   dir  " + dir);
      auto rel = relWithin(croot, dir);
      if (!rel) continue;
      // An include folder reached through a link must still lie inside the root.
      auto real = evalRealPath(dir);
      if (real && !pathWithin(realRootPath, *real)) continue;
      struct stat st;
      if (::stat(dir.c_str(), &st) != 0) {
        addError(top, "walk folder not reachable: " + dir + ": " + std::strerror(errno));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        auto sub = std::make_unique<Part>();
        Part* at = sub.get();
        top.found.push_back(Found{Found::Kind::Folder, {}, {}, std::move(sub)});
        w.queue(FolderTask{at, dir, *rel, true});
      } else {
        struct stat lst;
        if (::lstat(dir.c_str(), &lst) == 0) w.file(top, dir, *rel, lst);
      }
    }
    w.run();
  }
  // Overlapping walk folders meet files twice: each is listed once.
  std::set<std::string> listed;
  std::vector<PreparedLogLine> lines;
  collect(top, out, lines, folders.size() > 1 ? &listed : nullptr);
  const std::vector<std::string>& names = droppedSourceNames();
  auto rank = [&](const DroppedFolders& d) {
    return std::find(names.begin(), names.end(), d.name) - names.begin();
  };
  std::stable_sort(
      out.dropped.begin(), out.dropped.end(),
      [&](const DroppedFolders& a, const DroppedFolders& b) { return rank(a) < rank(b); });
  writeWalkLog(root, lines);
  return out;
}

const std::vector<std::string>& droppedSourceNames() {
  static const std::vector<std::string> kNames = {"packages", "vendor", "bin", "build"};
  return kNames;
}

std::string droppedFoldersLine(const std::vector<DroppedFolders>& dropped) {
  std::string list;
  for (const DroppedFolders& d : dropped) {
    if (d.files == 0) continue;
    if (!list.empty()) list += ", ";
    list += d.name + "/ (";
    if (d.folders > 1) list += std::to_string(d.folders) + " folders, ";
    list += (d.files >= kDroppedCountCap ? "over " : "") + std::to_string(d.files) +
            (d.files == 1 ? " file" : " files") + ")";
  }
  if (list.empty()) return "";
  return "Left out by the default excludes: " + list +
         " \xE2\x80\x94 take a name out of \"exclude\" in " + std::string(brand::kDataDir) +
         "/settings.json to index them";
}

void walkTree(const std::string& startAbs, const std::string& startRel,
              const std::function<bool(const WalkEntry&)>& fn) {
  DIR* d = ::opendir(startAbs.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  int dfd = ::dirfd(d);
  std::sort(names.begin(), names.end());
  std::vector<WalkEntry> entries;
  entries.reserve(names.size());
  for (const auto& n : names) {
    struct stat st;
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    WalkEntry e;
    e.abs = startAbs == "/" ? "/" + n : startAbs + "/" + n;
    e.rel = childRel(startRel, n);
    e.isDir = S_ISDIR(st.st_mode);
    e.isLink = S_ISLNK(st.st_mode);
    e.isRegular = S_ISREG(st.st_mode);
    e.size = static_cast<int64_t>(st.st_size);
    e.modTime = mtimeNs(st);
    entries.push_back(std::move(e));
  }
  ::closedir(d);
  for (const auto& e : entries) {
    bool descend = fn(e);
    if (e.isDir && descend) walkTree(e.abs, e.rel, fn);
  }
}

bool underAny(std::string_view rel, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (p == "." || p.empty()) return true;
    if (rel.size() >= p.size() && rel.substr(0, p.size()) == p &&
        (rel.size() == p.size() || rel[p.size()] == '/'))
      return true;
  }
  return false;
}

}  // namespace zv::index
