// The read views of a project's git repository for the dashboard's Git page:
// the history with its lane graph, the working-tree state, the branches, the
// patch of a commit or of the working tree, and the files a commit touched.
//
// Each operation runs git through gitRun (10 s, never prompting, in the
// project's git folder) and turns git's text into records; the parsers are
// pure functions of that text so that they are tested without git. Paths that
// git prints relative to the git folder come back project-relative
// (gitPathToProject); paths a caller gives go the other way
// (gitPathFromProject).
//
// JSON: the records encode with their snake_case keys; a list without entries
// (the parents of a root commit, an empty file list, an empty branch list) is
// written as null.
//
// Thread-safety: no state; every function is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace zv::vcs {

// One commit of the history.
struct GitLogEntry {
  std::string hash;
  std::string shortHash;             // first 7 characters (all when shorter)
  std::vector<std::string> parents;  // first parent first; empty for a root commit
  std::string refs;                  // cleanRefs of git's decoration
  std::string subject;
  std::string author;
  std::string date;        // author date, strict ISO 8601 as git prints it
  int64_t ts = 0;          // author date in Unix seconds (0 when unreadable)
  int lane = 0;            // graph column of the commit
  int color = 0;           // colour index 0..7 of its lane
  std::vector<int> slots;  // per column after this commit: colour, or -1 when free
};

struct GitFile {
  std::string path;    // project-relative (git's quoted form kept when it quotes)
  std::string status;  // one character: git's status letter, "?" for untracked
  std::string denied;  // why its text is never shown (vcs/gitdeny.h); "" when it may be
};

struct GitStatus {
  std::string branch;
  int64_t ahead = 0;
  int64_t behind = 0;
  std::vector<GitFile> staged, unstaged, untracked;
  bool hasGit = false;
};

struct GitBranch {
  std::string name;
  bool current = false;
  bool remote = false;
  std::string hash;  // short hash
};

// The format of the log lines gitLog asks for (fields split by 0x1F).
inline constexpr const char* kGitLogFormat = "--format=%H%x1f%P%x1f%D%x1f%s%x1f%an%x1f%aI%x1f%at";

// "HEAD -> main, origin/main, tag: v2" -> "main, origin/main, v2".
std::string cleanRefs(std::string_view text);
// True when the since value has the accepted form: a date, optionally T or a
// blank and a time with or without seconds, and an optional zone (Z, +02:00,
// +0200).
bool gitSinceValid(std::string_view since);
// Fills lane, color and slots of the entries (newest first) in place.
void computeLanes(std::vector<GitLogEntry>& entries);

// A path as git printed it (relative to the git folder) made project-relative.
using GitPathMap = std::function<std::string(const std::string&)>;

// The parsers of git's output (lanes not computed by parseGitLog).
std::vector<GitLogEntry> parseGitLog(std::string_view out);
// The lists of "status --porcelain" (fills staged, unstaged and untracked).
void parseGitPorcelain(std::string_view out, const GitPathMap& toProject, GitStatus& st);
std::vector<GitBranch> parseGitBranches(std::string_view out);
std::vector<GitFile> parseGitCommitFiles(std::string_view out, const GitPathMap& toProject);

// At most n entries of each file list, and the number of entries cut from the
// three lists together; n <= 0 leaves the status unchanged (0 cut).
struct CappedStatus {
  GitStatus status;
  int64_t left = 0;
};
CappedStatus capGitStatus(const GitStatus& st, int64_t n);

// The operations. Errors carry the texts the routes show ("not a git
// repository", "invalid branch", "invalid since", "git log: exit status 128" …).
Result<std::vector<GitLogEntry>> gitLog(const std::string& root, int n, const std::string& branch,
                                        const std::string& since);
// Without git: hasGit false and nothing else. Fails only on an ownership
// refusal (its hint as the text).
Result<GitStatus> gitStatus(const std::string& root);
Result<std::vector<GitBranch>> gitBranches(const std::string& root);
// ref "" or "working": the working tree against HEAD; else the change made by
// that commit; of one file, or of every file when `file` is "". The section
// of a denied file is screened out (screenPatch of vcs/gitdeny.h), and a
// denied file asked for by name is refused (permission denied, with
// gitDeniedText). git's own message stands as the text when git fails.
Result<std::string> gitDiff(const std::string& root, const std::string& ref,
                            const std::string& file);
Result<std::vector<GitFile>> gitCommitFiles(const std::string& root, const std::string& hash);

// JSON forms (empty lists as null).
Json toJSON(const GitLogEntry& e);
Json toJSON(const GitFile& f);
Json toJSON(const GitBranch& b);
Json toJSON(const GitStatus& s);
Json gitFilesJSON(const std::vector<GitFile>& files);
Json gitBranchesJSON(const std::vector<GitBranch>& branches);
Json gitLogJSON(const std::vector<GitLogEntry>& entries);

}  // namespace zv::vcs
