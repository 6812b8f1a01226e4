/*
 * Registers a project's git folder in the global safe.directory list once the session and project
 * checks have passed, and reports git's outcome as JSON.
 */
#include "vcs/gitsafedir.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "base/http_iface.h"
#include "base/json.h"
#include "platform/paths.h"
#include "vcs/gitdir.h"
#include "vcs/gitrun.h"
#include "web/codeviews.h"
#include "web/guards.h"

namespace zv::vcs {

void apiGitSafeDir(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
  if (!web::requireWebAuth(w, r)) return;
  std::optional<std::string> root = web::listedProjectFolder(a.project);
  if (!root) {
    writeErr(w, 404, "project not found");
    return;
  }
  Result<std::string> dir = gitRepoDir(*root);
  // When gitRepoDir fails, the project folder itself is registered.
  const std::string folder = platform::cleanPath(platform::toSlash(dir ? *dir : *root));
  // --add appends, so entries for other folders stay; repeating the request adds the same entry
  // again.
  GitOut out = gitRun(*root, {"config", "--global", "--add", "safe.directory", folder});
  Json answer = Json::object();
  answer["output"] = out.output;
  answer["error"] = out.ok() ? std::string() : out.err.message();
  writeJSON(w, answer);
}

}  // namespace zv::vcs
