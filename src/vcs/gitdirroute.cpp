/*
 * Serves the git folder setting of a project and looks for folders that could be chosen. A PUT
 * passes the session check, the bounded body read and the check on disk before the settings are
 * written; then the caches are dropped and the reply is built from the stored value, as for GET.
 * The search is one recursive walk whose limits and results live in a Search object.
 * validateGitDir decides both what may be stored and what is offered.
 */
#include "vcs/gitdirroute.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/files.h"
#include "base/http_iface.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "base/text.h"
#include "vcs/gitdir.h"
#include "vcs/gitrun.h"
#include "vcs/lfs.h"
#include "web/guards.h"

namespace zv::vcs {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Entries must be in lower case, because gitDirSkipped lowers the name before it compares. The
// array size must follow the list: a larger one would add empty names.
constexpr std::array<std::string_view, 20> kSkipDirs = {
    "node_modules", ".claude", "worktrees", ".worktrees", "vendor", "bin",         "obj",
    "target",       "dist",    "build",     "venv",       ".venv",  "__pycache__", ".cache",
    ".gradle",      ".idea",   ".vs",       ".vscode",    ".next",  ".nuxt"};

// Changes only ASCII letters, so the bytes of UTF-8 names pass through and the locale plays no
// part.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Search {
  std::string root;
  std::vector<std::string> excludes;
  std::function<Clock::time_point()> now;
  Clock::time_point deadline;
  std::vector<std::string> found;
  size_t visited = 0;
  // Stops the outer levels of the recursion too, once a limit is reached inside a nested call.
  bool ended = false;

  bool full() { return found.size() >= kGitDirMaxCandidates || now() >= deadline; }

  // level is the depth of the folders listed here, starting at 1 below the root. With a maximum of
  // 3, a/b/c is still examined, but its children are not. A folder that cannot be opened is passed
  // over and the walk goes on.
  void read(const std::string& abs, const std::string& rel, int level) {
    if (level > kGitDirMaxLevel || ended || full()) return;
    std::error_code ec;
    fs::directory_iterator it(abs, ec), end;
    if (ec) return;
    for (; it != end && !ended; it.increment(ec)) {
      if (ec) return;
      std::error_code sec;
      // Links are passed over: only real folders count.
      fs::file_status st = it->symlink_status(sec);
      if (sec || !fs::is_directory(st)) continue;
      const std::string name = it->path().filename().string();
      if (gitDirSkipped(name)) continue;
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      if (matchesExclude(excludes, childRel)) continue;
      // Skipped and excluded folders have already been left out, so they do not use up the visit
      // limit. The 4001st counted folder ends the walk.
      ++visited;
      if (visited > kGitDirMaxVisited || full()) {
        ended = true;
        return;
      }
      const std::string childAbs = abs + "/" + name;
      if (!pathExists(childAbs + "/.git")) {
        read(childAbs, childRel, level + 1);
      } else if (Result<std::string> ok = validateGitDir(root, childRel); ok) {
        found.push_back(*ok);
      }
    }
  }
};

void writePayload(web::Response& w, const std::string& root) {
  writeJSON(w, gitDirPayload(root));
}

}  // namespace

bool gitDirSkipped(std::string_view name) {
  const std::string l = lower(name);
  if (l == ".git" || l == lower(brand::kDataDir)) return true;
  return std::find(kSkipDirs.begin(), kSkipDirs.end(), l) != kSkipDirs.end();
}

std::vector<std::string> gitDirCandidates(const std::string& root,
                                          const std::function<Clock::time_point()>& now) {
  Search s;
  s.root = root;
  s.excludes = projectReadExcludes(root);
  s.now = now ? now : [] { return Clock::now(); };
  // The first clock reading sets the deadline; later readings are compared with it.
  s.deadline = s.now() + kGitDirBudget;
  s.read(root, "", 1);
  // Directory order is not fixed, so sorting keeps the reply stable. If a limit ended the walk,
  // which folders were found still depends on that order.
  std::sort(s.found.begin(), s.found.end());
  return s.found;
}

Json gitDirPayload(const std::string& root) {
  const std::string raw = gitDirRaw(root);
  Result<std::string> valid = validateGitDir(root, raw);
  Json j = Json::object();
  // A refused value is given as stored, only trimmed, so the page can show what the error is
  // about.
  j["git_dir"] = valid ? *valid : std::string(trimSpace(raw));
  j["valid"] = valid.isOk();
  j["is_repo"] = gitIsRepo(root);
  Json c = Json::array();
  for (const std::string& d : gitDirCandidates(root))
    c.push_back(d);
  j["candidates"] = c;
  if (!valid) j["error"] = valid.message();
  return j;
}

void apiGitDir(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
  std::optional<AppProject> p = projectByID(a.project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  const std::string& root = p->Path;
  if (r.method == "GET") {
    writePayload(w, root);
    return;
  }
  if (r.method != "PUT") {
    web::plainError(w, "404 page not found", 404);
    return;
  }
  // Checked before the body is read. On failure the reply has already been written.
  if (!web::requireWebAuth(w, r)) return;
  web::BodyRead body = r.readBody(kGitDirBodyLimit);
  if (body.busy) {
    writeErr(w, 503, web::kBodyBusyText);
    return;
  }
  // A longer body is read only up to the limit, and a cut text does not
  // decode.
  std::optional<std::string> value;
  if (body.ok()) {
    Result<Json> j = parseJSON(body.bytes);
    if (j && j->is_object()) {
      auto it = j->find("git_dir");
      if (it != j->end() && it->is_string()) value = it->get<std::string>();
    }
  }
  if (!value) {
    writeErr(w, 400, "bad json");
    return;
  }
  Result<std::string> clean = validateGitDir(root, *value);
  if (!clean) {
    writeErr(w, 400, clean.message());
    return;
  }
  Status loaded;
  // Only the status matters here: settings that fail to load end in a 500 before anything is
  // written.
  loadConfig(root, &loaded);
  if (!loaded.isOk()) {
    writeErr(w, 500, loaded.message());
    return;
  }
  if (Status st = updateSettingsFields(root, Json{{"git_dir", *clean}}); !st.isOk()) {
    writeErr(w, 500, st.message());
    return;
  }
  // Must come after the write, or a read in between could cache the old value again, and before
  // the payload, which reads through this cache.
  gitDirForget(root);
  lfsForget(root);
  writePayload(w, root);
}

}  // namespace zv::vcs
