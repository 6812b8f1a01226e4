/*
 * Answers the git requests of one project. routeProjectGit first hands git-dir, git-setup,
 * git-safe-dir and git-run to their own handlers, then resolves the project folder once and passes
 * it to the read routes. These call the git view functions and turn results or failures into JSON.
 * No state is kept here between requests.
 */
#include "vcs/gitroutes.h"

#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/http_iface.h"
#include "base/paging.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "vcs/gitdeny.h"
#include "vcs/gitdir.h"
#include "vcs/gitdirroute.h"
#include "vcs/gitfilediff.h"
#include "vcs/gitrunroute.h"
#include "vcs/gitsafedir.h"
#include "vcs/gitsetup.h"
#include "vcs/gitview.h"
#include "web/codeviews.h"

namespace zv::vcs {
namespace {

constexpr int kLogDefault = 150;
constexpr int kLogMax = 5000;

// A positive decimal integer (one beyond 64 bits saturates); nullopt otherwise.
std::optional<int64_t> positive(std::string_view s) {
  Result<int64_t> v = readCount(s, CountRule{.name = "n", .min = 1});
  // Whatever readCount makes of blank text does not matter here: a missing limit or cap counts as
  // not given.
  if (!v || trimSpace(s).empty()) return std::nullopt;
  return v.value();
}

void serveLog(web::Response& w, web::Request& r, const std::string& root) {
  std::string since(trimSpace(r.queryValue("since")));
  Result<std::vector<GitLogEntry>> log =
      gitLog(root, gitLogCount(since, r.queryValue("limit")), r.queryValue("branch"), since);
  Json j = Json::object();
  if (!log) {
    j["error"] = log.message();
    j["commits"] = Json::array();
  } else {
    j["commits"] = gitLogJSON(*log);
  }
  writeJSON(w, j);
}

void serveStatus(web::Response& w, web::Request& r, const std::string& root) {
  Result<GitStatus> st = gitStatus(root);
  // A folder without a repository is turned into an error, so that it leaves by the same has_git
  // false answer as a failed status.
  if (st && !st->hasGit) {
    // Say why the page has no repository: the unusable git folder, or none.
    Result<std::string> dir = gitRepoDir(root);
    st = Status::error(dir ? "not a git repository" : dir.message());
  }
  if (!st) {
    writeJSON(w, Json{{"has_git", false}, {"error", st.message()}});
    return;
  }
  // A cap that is missing, zero or not a number gives nullopt, and the lists go out whole.
  std::optional<int64_t> cap = positive(r.queryValue("cap"));
  if (!cap) {
    markDeniedFiles(root, st->staged);
    markDeniedFiles(root, st->unstaged);
    markDeniedFiles(root, st->untracked);
    writeJSON(w, toJSON(*st));
    return;
  }
  CappedStatus c = capGitStatus(*st, *cap);
  // Marked after the cut, so that files that are not sent are not checked.
  markDeniedFiles(root, c.status.staged);
  markDeniedFiles(root, c.status.unstaged);
  markDeniedFiles(root, c.status.untracked);
  Json j = Json::object();
  j["has_git"] = c.status.hasGit;
  j["branch"] = c.status.branch;
  j["ahead"] = c.status.ahead;
  j["behind"] = c.status.behind;
  j["staged"] = gitFilesJSON(c.status.staged);
  j["unstaged"] = gitFilesJSON(c.status.unstaged);
  j["untracked"] = gitFilesJSON(c.status.untracked);
  j["truncated"] = c.left;
  j["cap"] = *cap;
  writeJSON(w, j);
}

void serveFileDiff(web::Response& w, web::Request& r, const std::string& root) {
  std::optional<int64_t> moment;
  std::string at(trimSpace(r.queryValue("at")));
  if (!at.empty()) {
    // A moment that does not parse leaves it unset; the request is then answered as if "at" were
    // missing.
    if (Result<SysTime> t = parseRFC3339(at)) moment = unixSeconds(*t);
  }
  GitFileDiffResult res = gitFileDiff(root, r.queryValue("file"), moment);
  if (res.error) {
    writeJSON5(w, res.error->reason == "denied" ? 403 : 400,
               Json{{"error", res.error->msg}, {"reason", res.error->reason}});
    return;
  }
  writeJSON(w, toJSON(res.answer));
}

}  // namespace

int gitLogCount(const std::string& since, const std::string& limit) {
  // With no since, limit "20" gives 20 and "abc" gives 150; with a since and no limit it is 5000.
  int64_t n = since.empty() ? kLogDefault : kLogMax;
  if (std::optional<int64_t> l = positive(limit)) n = *l;
  // The bound is applied in 64 bits, before the cast: a saturated limit would not fit an int.
  return static_cast<int>(n > kLogMax ? kLogMax : n);
}

bool routeProjectGit(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
  const std::string& word = a.word;
  if (word == "git-dir") {
    apiGitDir(w, r, a);
    return true;
  }
  if (word == "git-setup" && (r.method == "GET" || r.method == "POST")) {
    (r.method == "GET" ? apiGitSetupGet : apiGitSetupPost)(w, r, a);
    return true;
  }
  if (word == "git-safe-dir" && r.method == "POST") {
    apiGitSafeDir(w, r, a);
    return true;
  }
  const bool get = r.method == "GET";
  const bool known =
      get ? (word == "git-log" || word == "git-status" || word == "git-branches" ||
             word == "git-diff" || word == "git-file-diff" || word == "git-commit-files")
          : (r.method == "POST" && word == "git-run");
  // Declined before the project lookup, so an unknown word goes back to the router and not out as
  // a 404.
  if (!known) return false;
  // Handed over before the lookup below: the handler takes the route arguments, not a folder.
  if (word == "git-run") {
    apiGitRun(w, r, a);
    return true;
  }
  std::optional<std::string> root = web::listedProjectFolder(a.project);
  if (!root) {
    writeErr(w, 404, "project not found");
    return true;
  }
  if (word == "git-log") {
    serveLog(w, r, *root);
  } else if (word == "git-status") {
    serveStatus(w, r, *root);
  } else if (word == "git-branches") {
    Result<std::vector<GitBranch>> b = gitBranches(*root);
    writeJSON(w, b ? gitBranchesJSON(*b) : Json::array());
  } else if (word == "git-diff") {
    Result<std::string> d = gitDiff(*root, r.queryValue("ref"), r.queryValue("file"));
    if (!d) {
      writeErr(w, d.code() == StatusCode::permissionDenied ? 403 : 500, d.message());
    } else {
      writeJSON(w, Json{{"diff", *d}});
    }
  } else if (word == "git-file-diff") {
    serveFileDiff(w, r, *root);
  } else {
    // git-commit-files is the one word left. A word added to the known list needs its own branch
    // above, or it is served from here as a commit.
    Result<std::vector<GitFile>> f = gitCommitFiles(*root, r.queryValue("hash"));
    if (!f) {
      writeErr(w, 500, f.message());
    } else {
      markDeniedFiles(*root, *f);
      writeJSON(w, gitFilesJSON(*f));
    }
  }
  return true;
}

Status installGitRoutes() {
  return web::setProjectRouter("routeProjectGit", routeProjectGit);
}

}  // namespace zv::vcs
