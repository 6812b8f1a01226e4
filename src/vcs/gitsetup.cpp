/*
 * Answers the two requests of a project's git setup: one reads branch, identity and upstream, the
 * other writes remote, identity and upstream and reports each action as a step. Blank fields of
 * the write request leave their setting alone, except that a blank remote name means origin. Its
 * order is needed: the remote must be set before the fetch, and the fetch must run before the
 * remote branch is looked up and tracked. An unacceptable value ends the request with 400, while a
 * failing git command becomes a step with ok false and the later steps still run.
 */
#include "vcs/gitsetup.h"

#include <optional>

#include <nlohmann/json.hpp>
#include <vector>

#include <re2/re2.h>

#include "base/http_iface.h"
#include "base/json.h"
#include "base/localuser.h"
#include "base/settings.h"
#include "base/text.h"
#include "vcs/gitrun.h"
#include "web/guards.h"

namespace zv::vcs {

namespace {

struct SetupReq {
  std::string remote, url, userName, userEmail;
  bool setUpstream = false;
};

// False means a wrong type. An absent or null key returns true and leaves out untouched, so
// {"url": null} decodes and {"url": 5} does not.
bool text(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<SetupReq> decodeReq(std::string_view body) {
  Result<Json> j = parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  SetupReq q;
  if (!text(*j, "remote", q.remote) || !text(*j, "url", q.url) ||
      !text(*j, "user_name", q.userName) || !text(*j, "user_email", q.userEmail))
    return std::nullopt;
  auto it = j->find("set_upstream");
  if (it != j->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    q.setUpstream = it->get<bool>();
  }
  return q;
}

// Reads without --local, so a value from the user's global configuration counts too, whereas the
// POST handler writes with --local. An unset key makes git fail and gives "".
std::string configValue(const std::string& root, const char* key) {
  GitOut out = gitRun(root, {"config", "--get", key});
  return out.ok() ? std::string(trimSpace(out.output)) : std::string();
}

// Git cannot resolve @{u} when the current branch tracks nothing, so the exit status is the
// answer.
bool hasUpstream(const std::string& root) {
  return gitRun(root, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"}).ok();
}

Json step(const char* name, const GitOut& out) {
  Json s = {{"step", name}, {"ok", out.ok()}};
  if (!out.ok()) s["error"] = out.err.message();
  return s;
}

Json failedStep(const char* name, std::string error) {
  return Json{{"step", name}, {"ok", false}, {"error", std::move(error)}};
}

// The length 3 is explicit because the set would otherwise end before its NUL. A tab is not in it,
// which is why the email check looks for tabs itself.
bool hasControl(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// Trims before checking, so the limit counts the trimmed bytes and " -x" fails as "-x", which git
// would read as an option. The trimmed text comes back even when the flag is false.
std::pair<std::string, bool> gitSetupCleanValue(std::string_view value, size_t limit) {
  std::string v(trimSpace(value));
  bool ok = !v.empty() && v.size() <= limit && v.front() != '-' && !hasControl(v);
  return {v, ok};
}

bool gitSetupBadURL(std::string_view url) {
  if (url.empty() || url.front() == '-' || hasControl(url)) return true;
  size_t dc = url.find("::");
  if (dc == std::string_view::npos) return false;
  return url.substr(0, dc).find('[') == std::string_view::npos;
}

// One to 64 characters, the first a letter or digit, so the name cannot look like an option.
// Without a slash it also stays a single level in refs/remotes/.
bool gitSetupRemoteNameOK(std::string_view name) {
  static const RE2 kPattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kPattern);
}

// Empty in two cases: rev-parse fails while the repository has no commit, and a detached HEAD is
// printed as the word "HEAD".
std::string gitSetupCurrentBranch(const std::string& root) {
  GitOut out = gitRun(root, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!out.ok()) return "";
  std::string b(trimSpace(out.output));
  return b == "HEAD" ? std::string() : b;
}

void apiGitSetupGet(web::Response& w, web::Request&, const web::ProjectRouteArgs& a) {
  std::optional<AppProject> p = projectByID(a.project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  const std::string& root = p->Path;
  LocalIdentity me = localIdentity();
  std::string accountEmail(trimSpace(me.email));
  std::string accountName(trimSpace(me.name));
  if (accountName.empty()) accountName = accountEmail;
  // Outside a repository git would find an enclosing one: its branch and
  // upstream are not this project's.
  const bool repo = gitIsRepo(root);
  Json j = Json::object();
  j["is_repo"] = repo;
  j["branch"] = repo ? gitSetupCurrentBranch(root) : std::string();
  j["user_name"] = configValue(root, "user.name");
  j["user_email"] = configValue(root, "user.email");
  j["account_email"] = accountEmail;
  j["account_name"] = accountName;
  j["has_upstream"] = repo && hasUpstream(root);
  j["upstream_error"] = "";
  writeJSON(w, j);
}

void apiGitSetupPost(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
  if (!web::requireWebAuth(w, r)) return;
  std::optional<AppProject> p = projectByID(a.project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  web::BodyRead body = r.readBody(kGitSetupBodyLimit);
  if (body.busy) {
    writeErr(w, 503, web::kBodyBusyText);
    return;
  }
  if (body.tooLarge) {
    writeErr(w, 413, "request body too large");
    return;
  }
  std::optional<SetupReq> q;
  // A failed read leaves q empty and so shares the "bad json" answer.
  if (!body.failed) q = decodeReq(body.bytes);
  if (!q) {
    writeErr(w, 400, "bad json");
    return;
  }
  const std::string& root = p->Path;
  if (!gitIsRepo(root)) {
    writeErr(w, 400, "not a git repository");
    return;
  }
  std::string remote(trimSpace(q->remote));
  // Needed even without a URL, since the upstream step and the closing answer use the name.
  if (remote.empty()) remote = "origin";
  if (!gitSetupRemoteNameOK(remote)) {
    writeErr(w, 400, "invalid remote name");
    return;
  }
  Json steps = Json::array();
  if (!trimSpace(q->url).empty()) {
    auto [url, ok] = gitSetupCleanValue(q->url, kGitSetupURLMax);
    if (!ok || gitSetupBadURL(url)) {
      writeErr(w, 400, "invalid repository URL");
      return;
    }
    GitOut cur = gitRun(root, {"remote", "get-url", remote});
    // `set-url` fails for an unknown remote and `add` for an existing one, so the lookup chooses
    // between them.
    const bool exists = cur.ok() && !trimSpace(cur.output).empty();
    steps.push_back(step("remote", exists ? gitRun(root, {"remote", "set-url", remote, url})
                                          : gitRun(root, {"remote", "add", remote, url})));
  }
  if (!trimSpace(q->userName).empty()) {
    auto [name, ok] = gitSetupCleanValue(q->userName, kGitSetupNameMax);
    if (!ok) {
      writeErr(w, 400, "invalid user name");
      return;
    }
    steps.push_back(step("user.name", gitRun(root, {"config", "--local", "user.name", name})));
  }
  if (!trimSpace(q->userEmail).empty()) {
    auto [email, ok] = gitSetupCleanValue(q->userEmail, kGitSetupEmailMax);
    if (!ok || email.find('@') == std::string::npos ||
        email.find_first_of(" \t") != std::string::npos) {
      writeErr(w, 400, "invalid user email");
      return;
    }
    steps.push_back(step("user.email", gitRun(root, {"config", "--local", "user.email", email})));
  }
  const std::string branch = gitSetupCurrentBranch(root);
  bool upstreamSet = false;
  if (q->setUpstream) {
    if (branch.empty()) {
      steps.push_back(
          failedStep("upstream", "the current branch has no commit yet — commit once, then push"));
    } else {
      ignoreError(gitRun(root, {"fetch", remote}).err, "the check below tells what arrived");
      // Asks for the fetched ref, not for the fetch's success: a ref left by an earlier fetch is
      // enough. The full name keeps a local branch or tag of the same name from matching.
      if (!gitRun(root, {"rev-parse", "--verify", "refs/remotes/" + remote + "/" + branch}).ok()) {
        steps.push_back(failedStep("upstream", "the branch " + branch + " does not exist on " +
                                                   remote +
                                                   " yet — the first push creates it and sets "
                                                   "the tracking"));
      } else {
        GitOut set = gitRun(root, {"branch", "--set-upstream-to=" + remote + "/" + branch, branch});
        upstreamSet = set.ok();
        steps.push_back(step("upstream", set));
      }
    }
  }
  // Read back from git, so the answer shows what is stored, even when no URL was sent or setting
  // it failed.
  GitOut url = gitRun(root, {"remote", "get-url", remote});
  Json j = Json::object();
  j["steps"] = steps;
  j["remote"] = remote;
  j["url"] = url.ok() ? std::string(trimSpace(url.output)) : std::string();
  j["branch"] = branch;
  j["upstream_set"] = upstreamSet;
  // May be true while upstream_set is false, when the branch already had an upstream before this
  // request.
  j["has_upstream"] = hasUpstream(root);
  writeJSON(w, j);
}

}  // namespace zv::vcs
