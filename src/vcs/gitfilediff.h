// The change of one file for the dashboard, when the dashboard does not know
// whether the file is modified, new or unchanged: the uncommitted change, else
// the whole content of a new untracked file as an all-added patch, else the
// change made by the file's last commit (or by the oldest of its last 60
// commits at or after a given moment), and which of these it is.
//
// Patches are cut at a line end past 600 KiB; a new file is shown up to
// 512 KiB. Every git failure moves on to the next source; only the five
// refusals (no_git, invalid_file, outside_project, outside_git, denied) are
// errors. "denied": the file may not be shown (vcs/gitdeny.h: by its name, or
// a private key in the text any source would answer), whatever the source.
//
// Thread-safety: no state; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zv::vcs {

inline constexpr size_t kGitFileDiffMaxBytes = 614400;  // 600 KiB
inline constexpr size_t kGitNewFileMaxBytes = 524288;   // 512 KiB
inline constexpr int kGitFileDiffHistory = 60;

struct GitFileDiff {
  std::string diff;
  std::string source;  // "working", "new", "commit" or "none"
  std::string commit;
  std::string shortHash;
  std::string subject;
  int64_t commitTS = 0;
  bool truncated = false;
  std::string reason;  // source "none": "not_found", "too_large", "not_text" or ""
};

// A refusal: its machine reason and its text.
struct GitFileDiffError {
  std::string reason;
  std::string msg;
};

struct GitFileDiffResult {
  std::optional<GitFileDiffError> error;
  GitFileDiff answer;
};

// file: project-relative (either slash); moment: Unix seconds, optional.
GitFileDiffResult gitFileDiff(const std::string& root, const std::string& file,
                              std::optional<int64_t> moment);

// The all-added patch of a new file; nullopt when the file cannot be shown.
std::optional<std::string> gitNewFilePatch(const std::string& absPath, const std::string& rel);
// Why a new file cannot be shown ("not_found", "too_large", "not_text", or ""
// for an empty file).
std::string gitNewFileReason(const std::string& absPath);
// "not_found" when the file cannot be examined, else "".
std::string gitMissingReason(const std::string& absPath);
// The patch cut just before the last line feed within its first 600 KiB.
struct CutPatch {
  std::string patch;
  bool cut = false;
};
CutPatch gitFileDiffCut(std::string patch);

// JSON with the optional keys left out when empty, zero or false.
Json toJSON(const GitFileDiff& d);

}  // namespace zv::vcs
