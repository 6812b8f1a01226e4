/*
 * Turns a POST body into an argument list, runs it through gitRunCmd in the project's folder and
 * writes the outcome as JSON. Session, project and body are checked in that order, and each
 * failure answers and returns, so git is reached only with a parsed list.
 */
#include "vcs/gitrunroute.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/http_iface.h"
#include "base/json.h"
#include "vcs/gitscreen.h"
#include "web/codeviews.h"
#include "web/guards.h"

namespace zv::vcs {

namespace {

// The "args" list of the body; nullopt when the body is not such an object.
std::optional<std::vector<std::string>> runArgs(std::string_view body) {
  Result<Json> parsed = parseJSON(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::vector<std::string> args;
  auto it = parsed->find("args");
  // A missing or null "args" counts as an empty list, so "{}" gets a 200 with "no command
  // provided" from gitRunCmd and not a 400.
  if (it == parsed->end() || it->is_null()) return args;
  if (!it->is_array()) return std::nullopt;
  for (const Json& v : *it) {
    if (!v.is_string()) return std::nullopt;
    args.push_back(v.get<std::string>());
  }
  return args;
}

}  // namespace

void apiGitRun(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
  if (!web::requireWebAuth(w, r)) return;
  std::optional<std::string> root = web::listedProjectFolder(a.project);
  if (!root) {
    writeErr(w, 404, "project not found");
    return;
  }
  web::BodyRead body = r.readBody(kGitRunBodyLimit);
  if (body.busy) {
    writeErr(w, 503, web::kBodyBusyText);
    return;
  }
  if (body.tooLarge) {
    writeErr(w, 413, "request body too large");
    return;
  }
  std::optional<std::vector<std::string>> args;
  // A failed read leaves args unset and so shares the 400 answer with unparsable text.
  if (!body.failed) args = runArgs(body.bytes);
  if (!args) {
    writeErr(w, 400, "bad json");
    return;
  }
  GitOut out = gitRunCmd(*root, *args);
  Json answer = Json::object();
  answer["output"] = out.output;
  answer["error"] = out.ok() ? std::string() : out.err.message();
  writeJSON(w, answer);
}

}  // namespace zv::vcs
