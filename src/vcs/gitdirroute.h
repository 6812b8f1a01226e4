// The project's git folder on the Git page: the endpoint git-dir under
// /api/project/{id}/ and the search for folders that could serve as the git
// folder.
//
//   GET  {"git_dir", "valid", "is_repo", "candidates", "error" (only when not
//        valid)}
//   PUT  {"git_dir": text} (dashboard session, body read up to 4096 bytes):
//        validated (400 with the validation message), then written into
//        settings.json (created with its defaults when missing, every other
//        key kept); the root's git-folder cache entry and its Git LFS
//        lock-owner cache are dropped; the answer is the GET form.
//   other methods: the plain-text "404 page not found".
//
// The candidate search walks one to three folders below the root, depth
// first in listing order, never entering links, the data folder, ".git", the
// settings' excluded paths or the dependency, build, cache, editor and agent
// folders of gitDirSkipDirs (compared in lower case). A folder holding a
// ".git" entry is offered when validateGitDir accepts it, and is never
// entered. It ends at 20 candidates, 4000 visited folders or 3 s.
//
// Thread-safety: no state; the search runs in the caller's thread with no
// lock. Safe from any request thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "web/projectrouter.h"

namespace zv::vcs {

inline constexpr size_t kGitDirBodyLimit = 4096;
inline constexpr size_t kGitDirMaxCandidates = 20;
inline constexpr size_t kGitDirMaxVisited = 4000;
inline constexpr int kGitDirMaxLevel = 3;
inline constexpr std::chrono::milliseconds kGitDirBudget{3000};

// True for a folder name (any case) the search never enters or offers.
bool gitDirSkipped(std::string_view name);

// The clean relative folders, sorted. `now` is the clock of the time budget
// (steady clock when empty).
std::vector<std::string> gitDirCandidates(
    const std::string& root,
    const std::function<std::chrono::steady_clock::time_point()>& now = {});

Json gitDirPayload(const std::string& root);

void apiGitDir(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a);

}  // namespace zv::vcs
