// The candidate scan against a reference: the one-thread walk as it was
// before the scan was split into tasks (each path's skip rules asked through
// the per-path helpers, each log line written on its own), kept here. Both run
// over a table of small generated trees under several deny-hook setups; the
// candidate lists (every field, in order), the unreadable lists, the errors
// and the index-log messages must be the same, byte for byte.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "base/pathguard.h"
#include "base/settings.h"
#include "base/text.h"
#include "index/candidates.h"
#include "index/indexlog.h"
#include "index/seams.h"
#include "index/testing/env.h"
#include "parsers/parse.h"
#include "platform/paths.h"

namespace zv::index {
namespace {

using testing::IndexEnv;
using testing::indexLogMessages;
using testing::makeDirs;
using testing::writeFile;

// ---- the reference walk --------------------------------------------------------

bool refIsBinaryExt(std::string_view name) {
  static const std::set<std::string, std::less<>> exts = {
      ".dll",   ".exe",  ".pdb",   ".so",     ".dylib",   ".a",     ".lib",  ".o",
      ".bin",   ".dat",  ".db",    ".sqlite", ".sqlite3", ".ldb",   ".mdb",  ".png",
      ".jpg",   ".jpeg", ".gif",   ".bmp",    ".ico",     ".webp",  ".tiff", ".woff",
      ".woff2", ".ttf",  ".eot",   ".otf",    ".zip",     ".7z",    ".rar",  ".gz",
      ".tar",   ".xz",   ".pdf",   ".doc",    ".docx",    ".xls",   ".xlsx", ".ppt",
      ".pptx",  ".mp3",  ".mp4",   ".wav",    ".avi",     ".mov",   ".mkv",  ".wasm",
      ".pyc",   ".pyd",  ".class", ".jar",    ".war",     ".nupkg", ".suo",  ".cache"};
  size_t i = name.find_last_of("/\\");
  std::string base(i == std::string_view::npos ? name : name.substr(i + 1));
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  return exts.count(asciiLower(std::string_view(base).substr(dot))) > 0;
}

bool refShouldSkip(std::string_view path) {
  size_t i = path.find_last_of("/\\");
  std::string base = asciiLower(i == std::string_view::npos ? path : path.substr(i + 1));
  for (const char* lock : {"go.sum", "yarn.lock", "cargo.lock", "composer.lock", "pnpm-lock.yaml",
                           "package-lock.json"}) {
    if (base == lock) return true;
  }
  if (base.find(".min.") != std::string::npos) return true;
  if (hasSuffix(base, ".map")) return true;
  return refIsBinaryExt(base);
}

std::string refFileSkipReason(const std::string& root, const std::string& rel,
                              std::string_view diskPath, const std::vector<std::string>& excludes) {
  if (indexingDeniedIn(root, rel)) return kSkipFloor;
  if (refShouldSkip(diskPath)) return kSkipBinary;
  if (matchesExclude(excludes, rel)) return kSkipExcluded;
  if (parsers::detectLanguage(diskPath).empty()) return kSkipUnknownExt;
  return {};
}

std::string refDirSkipReason(const std::string& root, const std::string& rel,
                             const std::vector<std::string>& excludes) {
  if (indexingDeniedIn(root, rel)) return kSkipFloor;
  if (matchesExclude(excludes, rel)) return kSkipExcluded;
  if (isWorktreesFolder(rel)) return kSkipWorktree;
  return {};
}

int64_t refMtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

std::string refChildRel(const std::string& rel, const std::string& name) {
  return rel == "." || rel.empty() ? name : rel + "/" + name;
}

struct RefWalker {
  const std::string& root;
  const std::vector<std::string>& excludes;
  std::set<std::string>& listed;
  CandidateList& out;

  void file(const std::string& abs, const std::string& rel, const struct stat& lst) {
    struct stat st = lst;
    if (S_ISLNK(lst.st_mode)) {
      std::string why = linkSkipReason(root, rel);
      if (!why.empty()) {
        idxLogR(root, "SKIP   {}  {}", why, rel);
        return;
      }
      if (::stat(abs.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) out.unreadable.push_back(rel);
        return;
      }
    }
    if (!S_ISREG(st.st_mode)) return;
    std::string reason = refFileSkipReason(root, rel, abs, excludes);
    if (!reason.empty()) {
      idxLogR(root, "SKIP   {}  {}", reason, rel);
      return;
    }
    if (!listed.insert(rel).second) return;
    out.files.push_back(IndexCandidate{rel, abs, static_cast<int64_t>(st.st_size), refMtimeNs(st)});
  }

  void folder(const std::string& abs, const std::string& rel, bool isWalkFolder) {
    DIR* d = ::opendir(abs.c_str());
    if (!d) {
      if (isWalkFolder) {
        out.err = Status::error("list " + abs + ": " + std::strerror(errno));
      } else if (errno != ENOENT) {
        out.unreadable.push_back(rel);
      }
      return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      names.push_back(std::move(n));
    }
    bool readFailed = errno != 0;
    int dfd = ::dirfd(d);
    std::sort(names.begin(), names.end());
    struct Entry {
      std::string name;
      struct stat st;
    };
    std::vector<Entry> entries;
    for (auto& n : names) {
      Entry e{std::move(n), {}};
      if (::fstatat(dfd, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) out.unreadable.push_back(refChildRel(rel, e.name));
        continue;
      }
      entries.push_back(std::move(e));
    }
    ::closedir(d);
    if (readFailed) {
      if (isWalkFolder) {
        out.err = Status::error("list " + abs + ": read failed");
      } else {
        out.unreadable.push_back(rel);
      }
    }
    for (const auto& e : entries) {
      std::string cabs = abs == "/" ? "/" + e.name : abs + "/" + e.name;
      std::string crel = refChildRel(rel, e.name);
      if (S_ISDIR(e.st.st_mode)) {
        std::string reason = refDirSkipReason(root, crel, excludes);
        if (!reason.empty()) {
          idxLogR(root, "SKIP   {} dir  {}", reason, crel);
          continue;
        }
        folder(cabs, crel, false);
      } else {
        file(cabs, crel, e.st);
      }
    }
  }
};

CandidateList refListCandidates(const std::string& root) {
  CandidateList out;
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
  std::set<std::string> listed;
  RefWalker w{root, excludes, listed, out};
  for (const auto& dir : includeFolders(root, include, false)) {
    idxLogR(root, "SCAN   dir  {}", dir);
    auto rel = relWithin(croot, dir);
    if (!rel) continue;
    auto real = evalRealPath(dir);
    if (real && !pathWithin(realRootPath, *real)) continue;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      out.err = Status::error("walk folder not reachable: " + dir + ": " + std::strerror(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      w.folder(dir, *rel, true);
    } else {
      struct stat lst;
      if (::lstat(dir.c_str(), &lst) == 0) w.file(dir, *rel, lst);
    }
  }
  return out;
}

// ---- fixtures ---------------------------------------------------------------------

// Permission checks for this thread (and the threads it starts) even when
// running as root: CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH leave the
// effective set while alive. active() is false when nothing could be dropped.
class PermissionChecks {
 public:
  PermissionChecks() {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &hdr_, saved_) != 0) return;
    __user_cap_data_struct now[2] = {saved_[0], saved_[1]};
    now[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &hdr_, now) == 0;
  }
  ~PermissionChecks() {
    if (active_) ::syscall(SYS_capset, &hdr_, saved_);
  }
  bool active() const { return active_ || ::geteuid() != 0; }

 private:
  __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool active_ = false;
};

void link(const std::string& target, const std::string& at) {
  makeDirs(at.substr(0, at.rfind('/')));
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

void files(const std::string& root, std::initializer_list<const char*> rels) {
  for (const char* rel : rels)
    writeFile(root + "/" + rel, std::string("// ") + rel + "\n");
}

struct Tree {
  const char* name;
  const char* settings;  // settings.json, or nullptr for the defaults
  // Builds the tree under root (outside: a folder beside it); the folders
  // named in closed get the modes given once built (and back to 0755 after).
  std::function<void(const std::string& root, const std::string& outside)> build;
  std::vector<std::pair<std::string, mode_t>> closed;
};

const std::vector<Tree>& trees() {
  static const std::vector<Tree> t = {
      {"names that sort around the separator",
       nullptr,
       [](const std::string& r, const std::string&) {
         files(r, {"a/x.go",
                   "a-b/x.go",
                   "a.b/x.go",
                   "a b/x.go",
                   "a!/x.go",
                   "a0/x.go",
                   "a/b/c.go",
                   "a/b-c/d.go",
                   "a/b.c/d.go",
                   "a/b/c/d.go",
                   "ab.go",
                   "a.go",
                   "\xC3\xA4/\xC3\xB6.go",
                   "\xE6\x97\xA5\xE6\x9C\xAC/\xE8\xAA\x9E.py",
                   "Zeta.GO",
                   "x.TS",
                   "notes.MD",
                   "weird\\name.go",
                   "tab\tname.go",
                   "line\nbreak.py",
                   "bad\xFFname.go",
                   ".hidden.go",
                   "..double.go",
                   "...",
                   "-dash.go"});
       },
       {}},
      {"skipped names",
       nullptr,
       [](const std::string& r, const std::string&) {
         files(r, {"go.sum",
                   "GO.SUM",
                   "Cargo.lock",
                   "sub/package-lock.json",
                   "yarn.lock",
                   "pnpm-lock.yaml",
                   "composer.lock",
                   "app.min.js",
                   "APP.MIN.CSS",
                   "x.js.map",
                   "x.MAP",
                   "img.PNG",
                   "data.sqlite3",
                   "archive.tar.gz",
                   "a.Class",
                   "Makefile",
                   "LICENSE",
                   "logo.svg",
                   "noext",
                   "trailingdot.",
                   "x.verylongextensionnameabcdefghij",
                   "min.js",
                   "a.min",
                   "map",
                   "main.go",
                   "lib.rs",
                   "s.sql",
                   "page.vue",
                   "c.h"});
       },
       {}},
      {"deep folders",
       nullptr,
       [](const std::string& r, const std::string&) {
         std::string p = r;
         for (int i = 0; i < 14; ++i) {
           p += "/d" + std::to_string(i);
           writeFile(p + "/f" + std::to_string(i) + ".go", "package x\n");
           writeFile(p + "-side/s.py", "x = 1\n");
           writeFile(p + "/z.bin", "b");
         }
       },
       {}},
      {"wide folders",
       nullptr,
       [](const std::string& r, const std::string&) {
         for (int i = 0; i < 24; ++i) {
           std::string d =
               r + "/pkg" + std::to_string(i % 7) + (i % 3 ? "-x" : "") + "/m" + std::to_string(i);
           for (int j = 0; j < 24; ++j) {  // more skip lines than one log append takes
             const char* ext = j % 4 == 0 ? ".go" : j % 4 == 1 ? ".png" : j % 4 == 2 ? ".ts" : "";
             writeFile(d + "/f" + std::to_string(j) + ext, "x\n");
           }
           writeFile(d + "/sub/leaf.md", "# x\n");
         }
       },
       {}},
      {"excludes, includes and overlapping walk folders",
       R"({"include":["*","src","lib/one.go","missing","../outside","src/gen"],
           "exclude":["gen","*.test.js","docs/**/*.md","/build/","Vendor","a/*/deep",
                      "[x-z]*.py","  spaced  ","**/tmp/**","[bad","src\\keep\\no"]})",
       [](const std::string& r, const std::string& o) {
         files(r, {"src/a.go",       "src/gen/x.go",  "src/keep/no/n.go",   "src/keep/yes.go",
                   "lib/one.go",     "lib/two.go",    "docs/a/b/readme.md", "docs/readme.md",
                   "docs/guide.txt", "build/out.go",  "x/build/in.go",      "vendor/v.go",
                   "VENDOR/w.go",    "a/b/deep/c.go", "a/deep/d.go",        "y.py",
                   "b.py",           "spaced/s.go",   "t/tmp/u.go",         "t/tmpx/u.go",
                   "w.test.js",      "w.js",          "[bad/f.go"});
         files(o, {"o.go"});
       },
       {}},
      {"excluded include folder",
       R"({"include":["vendor"],"exclude":["vendor"]})",
       [](const std::string& r, const std::string&) {
         files(r, {"vendor/a.go", "vendor/sub/b.go", "other.go"});
       },
       {}},
      {"unparsable settings",
       "{not json",
       [](const std::string& r, const std::string&) {
         files(r, {"node_modules/m.js", "a.min.js", ".git/config.go", "src/x.go"});
       },
       {}},
      {"links inside and outside the root",
       nullptr,
       [](const std::string& r, const std::string& o) {
         files(r,
               {"real.go", "sub/inner.py", "node_modules/m/index.js", ".git/config", "data.csv"});
         writeFile(r + "/.env", "SECRET=1\n");
         files(o, {"secret.go", "dir/x.go"});
         link("real.go", r + "/in.go");
         link("sub", r + "/dirlink");
         link("in.go", r + "/chain.go");
         link(o + "/secret.go", r + "/out.go");
         link(o + "/dir", r + "/outdir");
         link(".env", r + "/conf.py");
         link("../.env", r + "/sub/deep.py");
         link(".git/config", r + "/gitcfg.py");
         link("node_modules/m/index.js", r + "/mod.js");
         link("nowhere.go", r + "/dangling.go");
         link("loop.go", r + "/loop.go");
         link("real.go/x", r + "/notdir.go");
         ASSERT_EQ(::mkfifo((r + "/pipe.go").c_str(), 0644), 0);
         link("pipe.go", r + "/pipelink.go");
       },
       {}},
      {"protected places and agents' worktrees",
       nullptr,
       [](const std::string& r, const std::string&) {
         files(r, {".git/HEAD.go", ".zorvane/x.go", ".env.go", "id_rsa.go", "keys/server.pem",
                   ".claude/worktrees/w1/a.go", ".claude/notes.md", "web/.claude/worktrees/w2/b.go",
                   "web/x/.claude/worktrees/w3/c.go", "private/p.go", "private-not/q.go",
                   "src/secret_thing.go", "src/fine.go", "ok.go"});
       },
       {}},
      {"unreadable folders",
       nullptr,
       [](const std::string& r, const std::string&) {
         files(r, {"a.go", "closed/x.go", "listonly/y.go", "listonly/z.png", "listonly/sub/w.go",
                   "searchonly/v.go", "z.go"});
       },
       {{"closed", 0}, {"listonly", 0444}, {"searchonly", 0111}}},
      {"unreadable walk folder",
       R"({"include":["closed","open"],"exclude":[]})",
       [](const std::string& r, const std::string&) {
         files(r, {"closed/x.go", "open/y.go"});
       },
       {{"closed", 0}}},
  };
  return t;
}

// A deny-hook setup: installs its hooks (and policy) while alive.
struct HookSetup {
  const char* name;
  std::function<void()> install;
};

bool deniedByTest(const std::string& rel) {
  return rel.find("secret") != std::string::npos || rel == "private" ||
         rel.rfind("private/", 0) == 0;
}

const std::vector<HookSetup>& hookSetups() {
  static const std::vector<HookSetup> h = {
      {"built-in rules", [] {}},
      {"built-in rules and a policy",
       [] {
         setPolicyDeniedReason([](const std::string&, const std::string& rel) {
           return deniedByTest(rel) ? std::string("[protected_path] test") : std::string();
         });
       }},
      {"a per-path deny hook",
       [] {
         IndexHooks hooks = indexHooks();
         hooks.indexingDeniedIn = [](const std::string&, const std::string& rel) {
           return indexingDenied(rel) || deniedByTest(rel);
         };
         setIndexHooks(hooks);
       }},
      {"a per-path deny hook and its walk form",
       [] {
         IndexHooks hooks = indexHooks();
         hooks.indexingDeniedIn = [](const std::string&, const std::string& rel) {
           return indexingDenied(rel) || deniedByTest(rel);
         };
         hooks.indexingDenyTestFor = [](const std::string&) {
           return [](const std::string& rel) { return indexingDenied(rel) || deniedByTest(rel); };
         };
         setIndexHooks(hooks);
       }},
  };
  return h;
}

struct Scan {
  CandidateList list;
  std::vector<std::string> log;
};

Scan scanWith(const std::function<CandidateList(const std::string&)>& list,
              const std::string& root) {
  size_t before = indexLogMessages(root).size();
  Scan s;
  s.list = list(root);
  std::vector<std::string> all = indexLogMessages(root);
  s.log.assign(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
  return s;
}

void expectSame(const Scan& want, const Scan& got, const std::string& what) {
  ASSERT_EQ(got.list.files.size(), want.list.files.size()) << what;
  for (size_t i = 0; i < want.list.files.size(); ++i) {
    const IndexCandidate& w = want.list.files[i];
    const IndexCandidate& g = got.list.files[i];
    EXPECT_EQ(g.Rel, w.Rel) << what << " file " << i;
    EXPECT_EQ(g.Abs, w.Abs) << what << " file " << i;
    EXPECT_EQ(g.Size, w.Size) << what << " " << w.Rel;
    EXPECT_EQ(g.ModTime, w.ModTime) << what << " " << w.Rel;
  }
  EXPECT_EQ(got.list.unreadable, want.list.unreadable) << what;
  EXPECT_EQ(got.list.err.isOk(), want.list.err.isOk()) << what;
  EXPECT_EQ(got.list.err.message(), want.list.err.message()) << what;
  EXPECT_EQ(got.log, want.log) << what;
}

TEST(CandidateScan, AnswersAsTheOneThreadWalk) {
  for (const HookSetup& hooks : hookSetups()) {
    for (const Tree& tree : trees()) {
      std::string what = std::string(tree.name) + " / " + hooks.name;
      IndexEnv env;
      hooks.install();
      const std::string& r = env.root();
      std::string outside = env.makeDir("outside");
      tree.build(r, outside);
      if (tree.settings) writeFile(r + "/.zorvane/settings.json", tree.settings);
      (void)loadConfig(r);  // the defaults written before either walk
      {
        PermissionChecks checks;
        bool closed = false;
        for (const auto& [dir, mode] : tree.closed) {
          ASSERT_EQ(::chmod((r + "/" + dir).c_str(), mode), 0);
          closed = true;
        }
        if (!closed || checks.active()) {
          Scan want = scanWith(refListCandidates, r);
          Scan got = scanWith(listIndexCandidates, r);
          expectSame(want, got, what);
          // The closed folders are met as such.
          if (closed) {
            EXPECT_TRUE(!want.list.unreadable.empty() || !want.list.err.isOk()) << what;
          }
          // A second scan over the same tree answers the same.
          expectSame(want, scanWith(listIndexCandidates, r), what + " (again)");
        }
        for (const auto& [dir, mode] : tree.closed)
          ::chmod((r + "/" + dir).c_str(), 0755);
      }
      setPolicyDeniedReason(nullptr);
    }
  }
}

// The allocation-free name rules against the reference forms.
TEST(CandidateScan, NameRulesAnswerAsTheReference) {
  for (const char* name : {"a.go",
                           "A.PNG",
                           "x/y/img.Png",
                           "x\\y\\z.DLL",
                           "noext",
                           ".png",
                           "png",
                           "a.",
                           "a..png",
                           "lib.so.1",
                           "lib.so",
                           "go.sum",
                           "Go.Sum",
                           "x/go.sum",
                           "go.sum.txt",
                           "Yarn.Lock",
                           "PNPM-LOCK.YAML",
                           "package-lock.json",
                           "sub\\composer.lock",
                           "a.min.js",
                           "A.MIN.JS",
                           "min.js",
                           ".min.",
                           "x.min",
                           "a.map",
                           "A.MAP",
                           "map",
                           ".map",
                           "x.mapx",
                           "data.SQLITE3",
                           "a.verylongextensionthatisnotlisted",
                           "dir.png/file",
                           "dir.png/",
                           "",
                           "/",
                           "\xC3\x84.PNG",
                           "a.tar.gz",
                           "a.woff2",
                           "a.cache",
                           "CLASS",
                           "x.class"}) {
    EXPECT_EQ(shouldSkip(name), refShouldSkip(name)) << name;
    EXPECT_EQ(isBinaryExt(name), refIsBinaryExt(name)) << name;
  }
}

}  // namespace
}  // namespace zv::index
