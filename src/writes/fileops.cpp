/*
 * Carries out an agent's delete, move or copy of project files, or refuses with a text saying why.
 * fileOpViaPipeline is the entry: team gate, agent name, path guard, opGates, the team locks of
 * OpTeamHolds, one run function, then the hand-back of the locks and the audit records. A run
 * function takes the path locks, examines the paths, backs up what it will remove or replace, and
 * then touches the disk; index and verification follow. Throughout, an empty refusal or reason
 * means "go on".
 */
#include "writes/fileops.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/agentname.h"
#include "base/brand.h"
#include "base/files.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "index/indexlog.h"
#include "index/watcher.h"
#include "platform/errtext.h"
#include "platform/paths.h"
#include "platform/secure.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "vcs/lfs.h"
#include "vcs/p4gate.h"
#include "writes/audit.h"
#include "writes/backup.h"
#include "writes/editrequest.h"
#include "writes/lease.h"
#include "writes/lockevent.h"
#include "writes/lockkey.h"
#include "writes/pipeline.h"
#include "writes/refusal.h"
#include "writes/review.h"
#include "writes/snapshots.h"
#include "writes/testing/fileops.h"
#include "writes/verify.h"

namespace zv::writes {

namespace {

// The rename step of one run, in its services object.
struct RenameSeam {
  std::mutex mu;
  RenameFn fn;  // guarded by mu
};

RenameSeam& renameSeam() {
  return projects::services().state<RenameSeam>();
}

// Copies the function under the mutex and calls it after letting go, so a slow rename holds up
// nobody and a function that installs another one does not deadlock. With none installed the
// system's rename runs. runFileMove reads errno after a non-zero result, so an installed function
// has to set it.
int doRename(const std::string& from, const std::string& to) {
  RenameFn fn;
  {
    RenameSeam& seam = renameSeam();
    std::lock_guard lk(seam.mu);
    fn = seam.fn;
  }
  return fn ? fn(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
}

const std::string kName(brand::kName);

FileOpResult refuse(std::string text) {
  FileOpResult r;
  r.answer = std::move(text);
  return r;
}

// The root joined with a relative path (cleaned), for the audit's spelling.
std::string joinOrSelf(const std::string& root, std::string_view rel) {
  return platform::joinPath(root, platform::toSlash(trimSpace(rel)));
}

// The path of a folder entry relative to the root, "/" separators.
struct Walk {
  // A reference, so the root string must outlive the walk.
  const std::string& root;
  // Relative to the root and in walk order; collectDeleteTargets sorts them as whole paths.
  std::vector<std::string> files;
  std::string reason;

  // False once the walk stopped (reason set).
  bool enter(const std::string& dirAbs) {
    DIR* d = ::opendir(dirAbs.c_str());
    if (!d) {
      reason = "open " + relSlash(root, dirAbs) + ": " + platform::errnoText(errno);
      return false;
    }
    // The names are read into memory and the folder is closed before any recursion, so a deep tree
    // does not keep one folder open per level.
    std::vector<std::string> names;
    // readdir returns null at the end and on failure alike; errno, cleared first, is what tells
    // them apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    // Saved here because closedir may change errno.
    int readErr = errno;
    ::closedir(d);
    if (readErr != 0) {
      reason = "read " + relSlash(root, dirAbs) + ": " + platform::errnoText(readErr);
      return false;
    }
    // Sorted so that the obstacle met first, and with it the reason given, does not depend on the
    // order the file system lists names in.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const std::string abs = dirAbs + "/" + n;
      const std::string rel = relSlash(root, abs);
      struct stat st {};
      // lstat shows a link as a link; following it could lead the walk out of the folder or round
      // in a loop.
      if (::lstat(abs.c_str(), &st) != 0) {
        reason = "stat " + rel + ": " + platform::errnoText(errno);
        return false;
      }
      if (S_ISLNK(st.st_mode)) {
        reason = "symlink: " + rel;
        return false;
      }
      if (S_ISDIR(st.st_mode)) {
        // A subfolder is entered but not listed. Empty folders therefore add nothing to the file
        // count, though they go when the tree is removed.
        if (!enter(abs)) return false;
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file: " + rel;
        return false;
      }
      if (!containedPath(root, rel)) {
        reason = "path escapes the project: " + rel;
        return false;
      }
      // Asked for each file, because the check on the folder's own path does not cover what lies
      // inside it.
      if (std::string p = protectedWriteRefusal(root, rel); !p.empty()) {
        reason = "it contains " + rel + ", which is protected: " + p;
        return false;
      }
      // A file that reads refuse may not go with its folder either (a .env
      // file, a policy-protected path); data-excluded files may.
      if (!writeDeniedAsUnreadable("file_delete", root, rel, true).empty()) {
        reason = "it contains " + rel + ", which is protected: " + readDeniedReason(root, rel);
        return false;
      }
      // Tested before adding: a folder with exactly kDeleteMaxFiles files is accepted and one more
      // file stops the walk.
      if (files.size() == kDeleteMaxFiles) {
        reason = fmt::format("more than {} files", kDeleteMaxFiles);
        return false;
      }
      files.push_back(rel);
    }
    return true;
  }
};

// Examines a path without following a link: 0 and the status, else errno.
int lstatOf(const std::string& abs, struct stat* st) {
  return ::lstat(abs.c_str(), st) == 0 ? 0 : errno;
}

// The source and destination of a move or copy, checked and backed up.
struct TwoPaths {
  std::string srcAbs, dstAbs, srcRel, dstRel;
  mode_t srcMode = 0;
  std::string refusal;
};

// Finishes the checks before the backups, so an operation refused by a check leaves no backup
// behind. The callers take the locks on both paths first. The destination is backed up for a move
// and a copy, the source for a move alone, since a copy leaves it as it is.
TwoPaths prepareTwoPathOp(std::string_view op, const std::string& root, const std::string& runID,
                          const std::string& owner, const FileOpRequest& req) {
  TwoPaths t;
  const std::string o(op);
  GuardedPath from = guardOpPath(op, root, req.from, "'from'", false);
  // The assignment binds tighter than the comma, so this sets the refusal and returns t in one
  // statement; the refusals below use the same form.
  if (!from.refusal.empty()) return t.refusal = from.refusal, t;
  const std::string fromText(trimSpace(req.from));
  // The operation would put the content under another name, where the rule that keeps this path
  // from being read might not apply.
  if (std::string why = readDeniedReason(root, fromText); !why.empty())
    return t.refusal = o + ": " + fromText + " is not readable through " + kName +
                       " \xE2\x80\x94 it is " + why + " \xE2\x80\x94 nothing was changed.",
           t;
  GuardedPath to = guardOpPath(op, root, req.to, "'to'", false);
  if (!to.refusal.empty()) return t.refusal = to.refusal, t;
  t.srcAbs = from.abs;
  t.dstAbs = to.abs;
  t.srcRel = relSlash(root, from.abs);
  t.dstRel = relSlash(root, to.abs);
  // Compared relative to the root and not as typed, so a difference in blanks around the text does
  // not hide that both are one path.
  if (t.srcRel == t.dstRel)
    return t.refusal = o + ": 'from' and 'to' are the same path (" + t.srcRel +
                       ") \xE2\x80\x94 nothing was changed.",
           t;
  struct stat st {};
  if (int e = lstatOf(t.srcAbs, &st); e != 0) {
    // ENOTDIR means that a parent is a plain file, as in "a.txt/b" where a.txt is a file. Nothing
    // can exist there, so the answer is the same as for a missing file.
    if (e == ENOENT || e == ENOTDIR)
      return t.refusal = o + ": " + t.srcRel + " does not exist \xE2\x80\x94 nothing was changed.",
             t;
    return t.refusal = o + ": cannot inspect " + t.srcRel + ": " + platform::errnoText(e), t;
  }
  if (S_ISLNK(st.st_mode))
    return t.refusal = o + ": " + t.srcRel +
                       " is a symbolic link \xE2\x80\x94 refused, because moving or copying a link "
                       "does something different from moving or copying the file it points at.",
           t;
  if (S_ISDIR(st.st_mode))
    return t.refusal =
               o + ": " + t.srcRel +
               " is a directory \xE2\x80\x94 these tools operate on ONE file per call. Move "
               "or copy the files individually (and delete the empty directory with "
               "file_delete recursive:true if you no longer need it).",
           t;
  t.srcMode = st.st_mode;
  struct stat dst {};
  int de = lstatOf(t.dstAbs, &dst);
  // A missing destination is the normal case. ENOTDIR is an error on this side, because no file
  // can be created below a plain file.
  if (de != 0 && de != ENOENT)
    return t.refusal = o + ": cannot inspect " + t.dstRel + ": " + platform::errnoText(de), t;
  // lstat also finds a link whose target is gone, so such a destination counts as existing.
  if (de == 0 && !req.overwrite)
    return t.refusal =
               o + ": " + t.dstRel +
               " already exists \xE2\x80\x94 nothing was changed. Read it first (file_read) "
               "and, if you really mean to replace it, resend with overwrite:true \xE2\x80\x94 "
               "the file it replaces is backed up and comes back with the run's Revert.",
           t;
  // Both backups come before any change on disk, so a failure of either one can truthfully say
  // that nothing was changed.
  if (Status b = backupBeforeWrite(root, runID, owner, t.dstRel); !b.isOk())
    return t.refusal = fmt::format(
               "{}: could not back up the destination {} ({}) \xE2\x80\x94 nothing "
               "was changed.",
               o, t.dstRel, b.message()),
           t;
  if (op == "file_move") {
    if (Status b = backupBeforeWrite(root, runID, owner, t.srcRel); !b.isOk())
      return t.refusal = fmt::format(
                 "{}: could not back up the source {} ({}) \xE2\x80\x94 nothing "
                 "was changed.",
                 o, t.srcRel, b.message()),
             t;
  }
  return t;
}

}  // namespace

// An empty function brings the system's rename back. A rename already under way keeps the copy it
// took.
void setFileOpRename(RenameFn fn) {
  RenameSeam& seam = renameSeam();
  std::lock_guard lk(seam.mu);
  seam.fn = std::move(fn);
}

// Both sides are turned into path keys first, so they are compared in the same form. A path
// outside the root is no error here: it comes back whole with "/" separators, so a caller that
// needs a relative path has to check containment first.
std::string relSlash(std::string_view root, std::string_view path) {
  if (auto rel = relWithin(platform::pathKey(root), platform::pathKey(path))) return *rel;
  return platform::toSlash(path);
}

// Fills either abs or refusal. Containment is tested first because the later checks work on the
// resolved path, and the first check that objects supplies the text. An operation passes through
// here twice, in changedPaths before the gates and again in its run function, so a path that
// changed in between is judged anew. probe adds the folder check that deletes need.
GuardedPath guardOpPath(std::string_view op, const std::string& root, std::string_view path,
                        std::string_view label, bool probe) {
  GuardedPath g;
  const std::string o(op);
  const std::string p(trimSpace(path));
  if (p.empty()) {
    g.refusal = o + ": " + std::string(label) + " is required \xE2\x80\x94 nothing was changed.";
    return g;
  }
  std::optional<std::string> abs = containedPath(root, p);
  if (!abs) {
    g.refusal =
        o + ": " + std::string(label) + " " + p +
        " is not inside the project \xE2\x80\x94 nothing was changed. Paths are RELATIVE to "
        "the project root: no absolute path, no '..', no drive letter, and no path that "
        "lands outside the project once symlinks and junctions are resolved. Re-read the "
        "path and retry.";
    return g;
  }
  if (std::string r = protectedWriteRefusal(root, p); !r.empty()) {
    g.refusal = std::move(r);
    return g;
  }
  if (std::string r = writeDeniedAsUnreadable(op, root, p, fileExists(*abs)); !r.empty()) {
    g.refusal = std::move(r);
    return g;
  }
  if (std::string r = projects::teamScopeRefusal(root, relSlash(root, *abs)); !r.empty()) {
    g.refusal = o + ": " + r;
    return g;
  }
  if (probe) {
    // Asks the file rule about an invented entry below the path: "x/dir/" becomes "x/dir/probe". A
    // folder whose files are protected is caught this way even when the rule says nothing about
    // the folder's own name.
    auto probeReason = [](std::string rel) {
      rel = platform::toSlash(rel);
      while (!rel.empty() && rel.back() == '/')
        rel.pop_back();
      return protectedFileReason(rel + "/probe");
    };
    std::string reason = probeReason(p);
    // First the path as given, then the place it physically lies at: a path that reaches a
    // protected folder through a link shows that in the second form only.
    if (reason.empty())
      if (auto phys = physicalProjectRel(root, p)) reason = probeReason(*phys);
    if (!reason.empty()) {
      g.refusal = "REFUSED: " + kName + " will not delete " + p + " \xE2\x80\x94 it is " + reason +
                  ". Files like this are executed by build tools and git, so removing or moving "
                  "one is a way back to running arbitrary code. If it genuinely has to change, ask "
                  "the human to do it directly and tell them exactly what and why.";
      return g;
    }
  }
  // Set last, so a filled abs means that the checks above all passed.
  g.abs = std::move(*abs);
  return g;
}

// When the walk stops, the reason is set and paths stays empty, so a partial list cannot pass for
// the folder's content.
DeleteTargets collectDeleteTargets(const std::string& root, const std::string& folderAbs) {
  Walk w{root, {}, {}};
  DeleteTargets out;
  if (!w.enter(folderAbs)) {
    out.reason = std::move(w.reason);
    return out;
  }
  // The walk sorts names folder by folder, which is not the order of whole paths: it yields "a/x"
  // before "a.txt", while "a.txt" sorts first because "." comes before "/".
  std::sort(w.files.begin(), w.files.end());
  out.paths = std::move(w.files);
  return out;
}

// Runs after the files have left the disk, so a failed purge is logged and does not turn the
// operation into a failure. Without a store there is nothing to do, and paths the index does not
// hold are skipped.
void purgeIndexPaths(const std::string& root, const index::StorePtr& store,
                     const std::vector<std::string>& rels) {
  if (!store) return;
  for (const std::string& rel : rels) {
    if (!store->cachedFile(rel)) continue;
    Status st = store->deleteFile(rel);
    if (!st.isOk()) index::idxLogR(root, "SYNC   index purge failed  {}: {}", rel, st.message());
  }
}

// Goes through guard, lock, examination, backup, a second listing for folders, and removal. A
// single file becomes a list of one, so backup, purge and answer treat both cases alike. For a
// folder the list holds its files, and an empty folder gives an empty list.
FileOpResult runFileDelete(const std::string& root, const index::StorePtr& store,
                           const FileOpRequest& req, const std::string& runID,
                           const std::string& owner) {
  const std::string& op = req.op;
  GuardedPath g = guardOpPath(op, root, req.path, "'path'", true);
  if (!g.refusal.empty()) return refuse(g.refusal);
  const std::string rel = relSlash(root, g.abs);
  // Kept in a named variable until the function returns, so the examination, the backup and the
  // removal share the same locks.
  OpLocks locks = lockOpPaths(root, {rel});

  struct stat st {};
  if (int e = lstatOf(g.abs, &st); e != 0) {
    if (e == ENOENT || e == ENOTDIR)
      return refuse("file_delete: " + rel +
                    " does not exist \xE2\x80\x94 nothing was deleted. Check the path with "
                    "code_files or file_read before deleting.");
    return refuse("file_delete: cannot inspect " + rel + ": " + platform::errnoText(e));
  }
  if (S_ISLNK(st.st_mode))
    return refuse("file_delete: " + rel + " is a symbolic link \xE2\x80\x94 refused. " + kName +
                  " does not remove links, because unlinking one is not the same operation as "
                  "deleting the file it points at. Ask the human to remove it.");
  const bool folder = S_ISDIR(st.st_mode);
  std::vector<std::string> list;
  if (folder) {
    if (!req.recursive)
      return refuse("file_delete: " + rel +
                    " is a directory \xE2\x80\x94 pass recursive:true to delete it and everything "
                    "under it. Nothing was deleted.");
    DeleteTargets t = collectDeleteTargets(root, g.abs);
    if (!t.reason.empty())
      return refuse("file_delete: refusing to delete " + rel + " \xE2\x80\x94 " + t.reason +
                    ". Nothing was deleted.");
    const size_t n = t.paths.size();
    // Above the threshold the count sent has to equal the count found now. A missing or different
    // number is refused with the current one in the text, so a folder that grew since the last
    // call is asked about again.
    if (n > kDeleteConfirmThreshold &&
        !(req.confirmCount && *req.confirmCount == static_cast<int64_t>(n)))
      return refuse(fmt::format(
          "{}: {} holds {} files, over the {}-file threshold \xE2\x80\x94 nothing was deleted. "
          "Resend the SAME call with confirm_count:{} to confirm you mean to remove exactly that "
          "many files. If that number surprises you, you are pointing at the wrong directory.",
          op, rel, n, kDeleteConfirmThreshold, n));
    list = std::move(t.paths);
  } else {
    list = {rel};
  }

  if (Status b = backupBeforeWriteBatch(root, runID, owner, list); !b.isOk())
    return refuse(fmt::format(
        "{}: could not back up {} before deleting ({}) \xE2\x80\x94 NOTHING was deleted. A delete "
        "{} cannot snapshot is a delete nobody can revert, so it is refused rather than "
        "performed.",
        op, rel, b.message(), kName));

  if (folder) {
    // The tree is walked once more because files can appear while the backup runs. A link or a
    // protected file that turned up in the meantime stops the delete here too.
    DeleteTargets again = collectDeleteTargets(root, g.abs);
    if (!again.reason.empty())
      return refuse(fmt::format("{}: refusing to delete {} \xE2\x80\x94 {}. Nothing was deleted.",
                                op, rel, again.reason));
    if (again.paths.size() != list.size())
      return refuse(fmt::format(
          "{}: the directory changed while preparing the delete ({} \xE2\x86\x92 {} files) "
          "\xE2\x80\x94 retry. Nothing was deleted.",
          op, list.size(), again.paths.size()));
  }

  // With an error code the library reports failure in ec and does not throw for it, so the agent
  // gets an answer.
  std::error_code ec;
  if (folder)
    std::filesystem::remove_all(g.abs, ec);
  else
    std::filesystem::remove(g.abs, ec);
  if (ec)
    return refuse(
        fmt::format("{}: delete of {} failed: {}. The files were backed up but are still on disk.",
                    op, rel, ec.message()));

  purgeIndexPaths(root, store, list);
  scheduleVerify(root);
  const std::string label = folder ? fmt::format("{}/ and its {} file(s)", rel, list.size()) : rel;
  FileOpResult r;
  r.ok = true;
  r.answer = fmt::format(
      "\xE2\x9C\x85 deleted {} (as '{}'). Every removed file was snapshotted BEFORE the delete "
      "\xE2\x80\x94 revert the whole run from the {} dashboard (the run's Revert button) to bring "
      "them back. Index records purged: {}.",
      label, std::string(trimSpace(req.agent)), kName, list.size());
  // Moved out last, because the label and the answer above still read its size.
  r.paths = std::move(list);
  return r;
}

// Both files exist in the backup before the rename, and the index and the credit follow only once
// the file has moved.
FileOpResult runFileMove(const std::string& root, const index::StorePtr& store,
                         const FileOpRequest& req, const std::string& runID,
                         const std::string& owner) {
  // Locked before the paths are checked, so no other holder of these locks can change them between
  // the check for an existing destination and the rename.
  OpLocks locks =
      lockOpPaths(root, {std::string(trimSpace(req.from)), std::string(trimSpace(req.to))});
  TwoPaths t = prepareTwoPathOp("file_move", root, runID, owner, req);
  if (!t.refusal.empty()) return refuse(t.refusal);

  std::string failedAt;
  // rename does not create parent folders, so missing ones are made first.
  if (int e = platform::makeFolderChain(platform::dirName(t.dstAbs), 0755, &failedAt); e != 0)
    return refuse("file_move: cannot create the destination directory: " + failedAt + ": " +
                  platform::errnoText(e));

  const std::string o = "file_move";
  // A rename replaces an existing file in one step, so the first try normally serves overwrite
  // too. The second try, with the destination unlinked beforehand, is reached only when overwrite
  // was asked for, the destination exists and the error is not EXDEV.
  if (doRename(t.srcAbs, t.dstAbs) != 0) {
    // Saved at once: the calls below may set errno again, and the refusal has to name the first
    // failure.
    const int first = errno;
    struct stat dst {};
    // A rename across file systems fails the same way after the destination
    // is removed: the destination stays.
    if (first != EXDEV && req.overwrite && lstatOf(t.dstAbs, &dst) == 0 &&
        ::unlink(t.dstAbs.c_str()) == 0) {
      if (doRename(t.srcAbs, t.dstAbs) != 0) {
        const int second = errno;
        // On this way out the destination is already gone, so the text says where each of the two
        // files can be found.
        return refuse(fmt::format(
            "{}: move of {} to {} failed after removing the existing destination: {}. The "
            "destination was removed and is in the run's backup; the source is untouched at {}. "
            "Revert from the {} dashboard to restore {}.",
            o, t.srcRel, t.dstRel, platform::errnoText(second), t.srcRel, kName, t.dstRel));
      }
    } else {
      return refuse(fmt::format("{}: move of {} to {} failed: {}. Nothing moved.", o, t.srcRel,
                                t.dstRel, platform::errnoText(first)));
    }
  }

  purgeIndexPaths(root, store, {t.srcRel});
  reindexAndCredit(root, t.dstRel, store, std::string(trimSpace(req.agent)));
  scheduleVerify(root);
  FileOpResult r;
  r.ok = true;
  r.answer = fmt::format(
      "\xE2\x9C\x85 moved {} \xE2\x86\x92 {} (as '{}', both paths backed up, index updated). Do "
      "NOT "
      "run `git mv` afterwards: git detects the rename by content on its own at the next `git "
      "add`/`git_status`. Anything that imported the old path still points at it \xE2\x80\x94 "
      "search for {} and fix the references.",
      t.srcRel, t.dstRel, std::string(trimSpace(req.agent)), t.srcRel);
  // The order matters: fileOpViaPipeline files the audit record under the first path and names the
  // second as the target.
  r.paths = {t.srcRel, t.dstRel};
  return r;
}

// Reads the source and writes it as a new project file; the source keeps its content, its index
// record and its credit.
FileOpResult runFileCopy(const std::string& root, const index::StorePtr& store,
                         const FileOpRequest& req, const std::string& runID,
                         const std::string& owner) {
  OpLocks locks =
      lockOpPaths(root, {std::string(trimSpace(req.from)), std::string(trimSpace(req.to))});
  TwoPaths t = prepareTwoPathOp("file_copy", root, runID, owner, req);
  if (!t.refusal.empty()) return refuse(t.refusal);

  // The whole content is held in memory, with kCopyMaxBytes as the cap. A larger source is refused
  // before the destination is written.
  Result<std::string> content = readRegularFile(t.srcAbs, kCopyMaxBytes);
  if (!content) return refuse("file_copy: cannot read " + t.srcRel + ": " + content.message());
  ProjectWriteOps ops;
  // Keeps the nine permission bits and drops the file type and the special bits: 0100755 becomes
  // 0755.
  ops.mode = static_cast<unsigned>(t.srcMode & 0777);
  if (Status w = writeProjectFile(root, t.dstRel, *content, &ops); !w.isOk())
    return refuse(fmt::format("file_copy: copy of {} to {} failed: {}. Nothing was written.",
                              t.srcRel, t.dstRel, w.message()));

  reindexAndCredit(root, t.dstRel, store, std::string(trimSpace(req.agent)));
  scheduleVerify(root);
  FileOpResult r;
  r.ok = true;
  r.answer = fmt::format(
      "\xE2\x9C\x85 copied {} \xE2\x86\x92 {} (as '{}', destination backed up, indexed). The copy "
      "is a real second file: edit it with file_edit like any other.",
      t.srcRel, t.dstRel, std::string(trimSpace(req.agent)));
  // Names the destination alone, because the source did not change.
  r.paths = {t.dstRel};
  return r;
}

namespace {

// The paths an operation changes, as the request names them: the deleted
// path, the source and destination of a move, the destination of a copy.
// None when the path guard refuses one (the operation answers that itself).
std::optional<std::vector<std::string>> changedPaths(const std::string& root,
                                                     const FileOpRequest& req) {
  if (req.op == "file_delete") {
    // No value is not a refusal by itself: the pipeline then skips gates and team locks, and the
    // run function makes the same guard call and answers with its text.
    if (!guardOpPath(req.op, root, req.path, "'path'", true).refusal.empty()) return std::nullopt;
    return std::vector<std::string>{std::string(trimSpace(req.path))};
  }
  if (!guardOpPath(req.op, root, req.from, "'from'", false).refusal.empty() ||
      !guardOpPath(req.op, root, req.to, "'to'", false).refusal.empty())
    return std::nullopt;
  std::vector<std::string> changed = {std::string(trimSpace(req.to))};
  // The source goes in front, so the path that is written stays last; opGates relies on that to
  // pick the Perforce gate.
  if (req.op == "file_move") changed.insert(changed.begin(), std::string(trimSpace(req.from)));
  return changed;
}

// The gates every agent write meets, for the paths an operation changes: another
// agent's lease, the Git LFS lock, the Perforce checks, then review (which may
// hold the operation as a review item of its own).
// The Perforce gate of the path written (a copy's or move's destination) is
// kept in dest for its steps.
std::string opGates(const std::string& root, const FileOpRequest& req, const std::string& agent,
                    const std::vector<std::string>& changed, vcs::P4Gate& dest) {
  const bool del = req.op == "file_delete";
  // Each path meets the whole row of gates before the next one is looked at, and the first refusal
  // ends the check. No team lock has been taken yet, so there is none to give back.
  for (const std::string& p : changed) {
    const std::string rel = editEventRel(root, p);
    if (LeaseHolder h = fileLeaseHolder(root, rel, agent); h.held) {
      // Each refusal is also sent out as an event. The lease knows its holder and end time; the
      // other gates pass an empty holder and a default time with their own text and code.
      emitLockRefused(root, rel, agent, h.agent, h.until, {});
      return fileLeaseRefusal(h.agent, p, h.until);
    }
    if (vcs::LfsWriteGate l = vcs::lfsWriteGate(root, p); !l.text.empty()) {
      emitLockRefused(root, rel, agent, "", SysTime{}, {l.text, l.code, "", {}});
      return l.text;
    }
    vcs::P4Gate g = vcs::p4WriteGate(root, p);
    if (!g.refusal.empty()) {
      emitLockRefused(root, rel, agent, "", SysTime{},
                      {g.refusal, std::string(kP4LockedCode), "", {}});
      return g.refusal;
    }
    // Compares addresses and not texts, so exactly the last element matches. A delete writes no
    // path, so its dest stays as the caller made it.
    if (!del && &p == &changed.back()) dest = std::move(g);
  }
  // Review comes last, so an operation that another gate refuses is not held as an item waiting
  // for a person.
  PendingReview item;
  item.Kind = std::string(del ? kReviewDelete : req.op == "file_move" ? kReviewMove : kReviewCopy);
  item.Agent = agent;
  // Path carries the deleted path or the source. fileOpOfReview reads the item back by the same
  // rule, so the two have to change together.
  item.Path = std::string(trimSpace(del ? req.path : req.from));
  item.To = del ? std::string() : std::string(trimSpace(req.to));
  item.Recursive = del && req.recursive;
  item.Overwrite = !del && req.overwrite;
  item.ConfirmCount = del ? req.confirmCount : std::nullopt;
  if (ReviewGate g = reviewOpGate(root, item); g.held) {
    emitLockRefused(root, editEventRel(root, changed.front()), agent, "", SysTime{},
                    {g.text, std::string(kReviewRequiredCode), "", {}});
    return g.text;
  }
  return "";
}

// The cooperative team lock on every changed path, taken after every other
// gate let the operation through and handed back when it ends; and the
// Perforce steps of the path written (a copy's or move's destination: opened
// for edit before, added after).
class OpTeamHolds {
 public:
  OpTeamHolds(const std::string& root, std::string agent) : root_(root), agent_(std::move(agent)) {}
  // Gives back what is still held after a refusal or a failed operation. After done() the list is
  // empty and nothing happens here. A failed release is logged, since a destructor has no result
  // to return.
  ~OpTeamHolds() {
    for (const std::string& rel : held_)
      logIfFailed("team lock release", projects::teamReleaseMyLock(root_, rel));
  }
  // A copy would release the same locks a second time.
  OpTeamHolds(const OpTeamHolds&) = delete;
  OpTeamHolds& operator=(const OpTeamHolds&) = delete;

  // The refusal, or "" with every lock held.
  std::string take(const FileOpRequest& req, const std::vector<std::string>& changed,
                   vcs::P4Gate dest) {
    if (projects::teamLockingActive(root_)) {
      for (const std::string& p : changed) {
        const std::string rel = editEventRel(root_, p);
        projects::TeamLockTry t = projects::teamTryLock(root_, rel);
        // An error means that the lock could not be tried; a lock that is not held without an
        // error belongs to someone else, who is named in the refusal.
        if (!t.error.empty()) return req.op + ": " + t.error + " \xE2\x80\x94 nothing was changed.";
        if (!t.held) return coopLockRefusal(t.holder, p, t.expiry);
        // Noted right after each success: when the second path of a move is refused, the
        // destructor still returns the lock of the first.
        held_.push_back(rel);
      }
    }
    // Stored even when team locking is off, because the Perforce steps do not depend on it.
    dest_ = std::move(dest);
    if (req.op != "file_delete") {
      // Runs with the team locks already held; if it refuses, they go back through the destructor.
      if (std::string t = dest_.runBeforeWrite(); !t.empty()) {
        emitLockRefused(root_, editEventRel(root_, req.to), agent_, "", SysTime{},
                        {t, std::string(kP4LockedCode), "", {}});
        return t;
      }
    }
    return "";
  }

  // The operation succeeded: the destination is added where Perforce lacks it
  // and the locks go back the way a written file's do.
  void done() {
    dest_.runAfterWrite();
    for (const std::string& rel : held_)
      projects::teamReleaseAfterWrite(root_, rel);
    // Emptied so that the destructor does not release these locks again.
    held_.clear();
  }

 private:
  // A reference, so the string has to outlive this object.
  const std::string& root_;
  std::string agent_;
  std::vector<std::string> held_;
  vcs::P4Gate dest_;
};

}  // namespace

// The inverse of the item built in opGates. A kind that is neither delete nor move is taken as a
// copy. The item carries no run id, so the backup goes to the agent's run of the day on which the
// operation is carried out.
FileOpRequest fileOpOfReview(const PendingReview& item) {
  FileOpRequest req;
  req.op = item.Kind == kReviewDelete ? "file_delete"
           : item.Kind == kReviewMove ? "file_move"
                                      : "file_copy";
  if (item.Kind == kReviewDelete) {
    req.path = item.Path;
  } else {
    req.from = item.Path;
    req.to = item.To;
  }
  req.agent = item.Agent;
  req.recursive = item.Recursive;
  req.overwrite = item.Overwrite;
  req.confirmCount = item.ConfirmCount;
  return req;
}

FileOpResult fileOpViaPipeline(const std::string& root, const index::StorePtr& store,
                               const FileOpRequest& req) {
  if (std::optional<projects::TeamWriteRefusal> gate = projects::teamWriteGate(root)) {
    // The text is read before the gate is moved into the result. The value travels along so that
    // the answer can be built from its fields.
    FileOpResult r = refuse(gate->text());
    r.team = std::move(gate);
    return r;
  }
  const std::string agent(trimSpace(req.agent));
  if (agent.empty()) return refuse(agentRequiredText(req.op));
  // Has to come before changedPaths, which treats whatever is not a delete as an operation with a
  // source and a destination.
  if (req.op != "file_copy" && req.op != "file_move" && req.op != "file_delete")
    return refuse("unknown file operation: " + req.op);
  std::optional<std::vector<std::string>> changed = changedPaths(root, req);
  // Declared outside the block below so that the team locks last through the run function and the
  // audit.
  OpTeamHolds locks(root, agent);
  if (changed) {
    vcs::P4Gate dest;
    if (std::string t = opGates(root, req, agent, *changed, dest); !t.empty()) return refuse(t);
    if (std::string t = locks.take(req, *changed, std::move(dest)); !t.empty()) return refuse(t);
  }
  // A blank run id files the backup under the agent and the day, such as agent-otter-20261215 for
  // "otter", so such operations of one day share a run.
  BackupRun run = resolveBackupRun(req.runID, agent);
  FileOpResult r;
  if (req.op == "file_copy")
    r = runFileCopy(root, store, req, run.runID, run.owner);
  else if (req.op == "file_move")
    r = runFileMove(root, store, req, run.runID, run.owner);
  else
    r = runFileDelete(root, store, req, run.runID, run.owner);
  // A failed run skips done(): the destructor returns the locks, and no change is recorded.
  if (!r.ok) return r;
  locks.done();
  if (req.op == "file_copy") {
    recordAgentChange(root, r.paths[0], "copy", agent,
                      "from " + relSlash(root, joinOrSelf(root, req.from)));
  } else if (req.op == "file_move") {
    recordAgentChange(root, r.paths[0], "move", agent, "to " + r.paths[1]);
  } else {
    // One record per removed file, so deleting a folder with three files writes three.
    for (const std::string& p : r.paths)
      recordAgentChange(root, p, "delete", agent, "");
  }
  return r;
}

}  // namespace zv::writes
