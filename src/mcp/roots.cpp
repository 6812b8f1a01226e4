/*
 * Settles which project a tool call works on, and words the refusal when that cannot be told. The
 * HTTP step works on the request text before any store is involved: it fills in a root, refuses,
 * or leaves the request as it came. The look-alike check serves both as a refusal of its own and
 * as a test inside the HTTP step. Opening the stores comes last, from the root argument or, when
 * that is empty, from what the caller already holds.
 */
#include "mcp/roots.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "base/brand.h"
#include "base/settings.h"
#include "base/text.h"
#include "mcp/agentident.h"
#include "mcp/catalogue.h"
#include "projects/roots.h"

namespace zv::mcp {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

StoreForResult storeFor(const std::string& rootArg, StorePtr store, SessionsDBPtr sdb,
                        const std::string& defaultRoot) {
  // Only a truly empty root keeps the caller's stores. A blank one such as "  " goes on to
  // openRoot and is refused there as a root that names nothing.
  if (rootArg.empty()) return {std::move(store), std::move(sdb), defaultRoot};
  projects::OpenedRoot o = projects::openRoot(rootArg);
  switch (o.refusal) {
    case projects::RootRefusal::None:
      return {std::move(o.store), std::move(o.sdb), std::move(o.root)};
    case projects::RootRefusal::NotAProject:
      return {nullptr, nullptr, "", o.status};
    case projects::RootRefusal::IndexUnavailable:
      break;
  }
  return {nullptr, nullptr, "", o.status};
}

std::string wrongRootParamRefusal(std::string_view tool, std::string_view rawArgs) {
  if (!toolTakesRoot(tool)) return {};
  std::optional<Json> args = argsObject(rawArgs);
  return wrongRootParamRefusal(tool, args ? &*args : nullptr);
}

std::string wrongRootParamRefusal(std::string_view tool, const Json* args) {
  if (!toolTakesRoot(tool)) return {};
  if (!args || args->empty()) return {};
  // A root that is not blank settles the matter, even beside a look-alike; a blank one counts as
  // missing.
  if (const std::string* root = argString(*args, "root"); root && !trimSpace(*root).empty())
    return {};
  static constexpr std::string_view kLookAlikes[] = {
      "project", "project_id", "projectId", "projectid", "project_path", "project_root",
      "proj",    "folder",     "directory", "workspace", "workdir",      "cwd"};
  // The order of this table, not of the arguments, picks the name to report:
  // {"cwd":"x","project":"y"} is refused for "project".
  for (std::string_view n : kLookAlikes) {
    const Json* v = findKey(*args, n);
    if (v == nullptr) continue;
    // A value that is not a string, as in {"cwd":5}, stays empty here, skips the project match and
    // gets the list of paths instead.
    std::string value = v->is_string() ? std::string(trimSpace(v->get<std::string>())) : "";
    std::string out = "\"" + std::string(n) + "\" is not a parameter of " + std::string(tool) +
                      ". The project is named by \"root\": the ABSOLUTE PATH of its folder, "
                      "never its id or its name.";
    std::vector<AppProject> projects = projectsSnapshot();
    if (!value.empty()) {
      for (const AppProject& p : projects) {
        if (equalFold(p.ID, value) || equalFold(p.Name, value) || equalFold(p.Path, value))
          return out + " Retry with root=\"" + p.Path + "\".";
      }
    }
    if (!projects.empty()) {
      std::vector<std::string> paths;
      for (const AppProject& p : projects)
        paths.push_back(p.Path);
      return out + " Registered project paths: " + join(paths, " \xC2\xB7 ") + ".";
    }
    return out +
           " No project is registered on this daemon yet \xE2\x80\x94 add one from the "
           "dashboard, then pass its path.";
  }
  return {};
}

// An empty result does not tell whether the root was filled in or the request was left alone; only
// req.params shows it.
std::string httpCallRoot(McpReq& req) {
  if (req.method != "tools/call") return {};
  auto params = argsObject(req.params);
  if (!params || trimSpace(req.params).empty()) return {};
  const std::string* name = argString(*params, "name");
  if (name == nullptr || !toolTakesRoot(*name)) return {};
  std::string rawArgs;
  if (auto raw = parseObjectRaw(req.params)) {
    for (const auto& [k, v] : *raw)
      if (k == "arguments") rawArgs = v;
  }
  std::string_view ta = trimSpace(rawArgs);
  if (!ta.empty() && ta != "null") {
    auto a = argsObject(rawArgs);
    // Arguments that are no JSON object are passed on untouched, without a refusal from here.
    if (!a) return {};
    if (const std::string* root = argString(*a, "root"); root && !trimSpace(*root).empty())
      return {};
  }
  // Treats "arguments":null like a missing member, so both end up as an object holding just the
  // root.
  if (ta == "null") rawArgs.clear();
  // The refusal text is dropped and the request left unchanged on purpose: once a root were filled
  // in, wrongRootParamRefusal would return nothing and the look-alike would go unnoticed.
  if (!wrongRootParamRefusal(*name, rawArgs).empty()) return {};
  std::vector<AppProject> enabled = enabledProjects();
  if (enabled.size() == 1) {
    // Rewrites from the inside out: root into the arguments, then the arguments into the params.
    // req.params is assigned only after both succeed, so a failure leaves the request as it
    // arrived.
    auto args = rewriteArg(rawArgs, "root", Json(enabled[0].Path));
    if (!args) return {};
    auto p = rewriteArg(req.params, "arguments", rawJSON(*args));
    if (!p) return {};
    req.params = *p;
    return {};
  }
  std::vector<std::string> paths;
  for (const AppProject& p : enabled)
    paths.push_back(p.Path);
  if (enabled.size() > 1)
    return "\"root\" is required over HTTP when more than one project is registered "
           "\xE2\x80\x94 without it " +
           *name +
           " would answer from a project you did not choose. Pass the ABSOLUTE PATH of the "
           "project folder, one of: " +
           join(paths, " \xC2\xB7 ") + ".";
  return "\"root\" is required: pass the ABSOLUTE PATH of the project folder. No project is "
         "registered on this " +
         std::string(brand::kName) +
         " yet \xE2\x80\x94 add one from the dashboard, then pass its path as root.";
}

}  // namespace zv::mcp
