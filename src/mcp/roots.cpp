#include "mcp/roots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "base/brand.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "mcp/agentident.h"
#include "mcp/catalogue.h"
#include "platform/paths.h"
#include "projects/movedroots.h"
#include "projects/registry.h"

namespace zv::mcp {

namespace {

const std::string kDataDir(brand::kDataDir);

bool holdsDataDir(const std::string& folder) {
  if (!platform::isAbsPath(folder)) return false;
  struct stat st;
  return ::lstat(platform::joinPath(folder, kDataDir).c_str(), &st) == 0;
}

bool under(const std::string& key, const std::string& p) {
  if (key == p) return true;
  std::string prefix = p.ends_with('/') ? p : p + "/";
  return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

Status checkDBFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Status::ok();  // opened (created) by us later
  if (!S_ISREG(st.st_mode)) return Status::error(path + ": not a regular file");
  if (st.st_uid != ::geteuid()) return Status::error(path + ": not owned by the current user");
  return Status::ok();
}

constexpr const char* kIndexDB = "index.db";
constexpr const char* kSessionDBs[] = {"sessions.db", "knowledge.db", "writes.db", "logs.db"};

}  // namespace

RootResolution resolveRoot(const std::string& path) {
  const std::string p = platform::pathKey(path);
  // Moved projects.
  if (auto target = projects::movedRootTarget(p, nowTime())) {
    std::string reg = projects::registeredProjectRoot(*target);
    if (!reg.empty()) return {platform::pathKey(reg), {}};
  }
  if (holdsDataDir(p)) return {p, {}};

  std::vector<std::string> cands;
  std::set<std::string> seen;
  std::vector<AppProject> projects = projectsSnapshot();
  for (const AppProject& pr : projects) {
    std::string k = platform::pathKey(pr.Path);
    if (!under(k, p) || !holdsDataDir(k)) continue;
    if (seen.insert(k).second) cands.push_back(k);
  }
  if (platform::isAbsPath(p)) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      if (it->is_directory(ec2)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      std::string sub = platform::joinPath(p, n);
      if (!holdsDataDir(sub)) continue;
      if (seen.insert(sub).second) cands.push_back(sub);
    }
  }
  if (cands.size() == 1) return {cands[0], {}};
  if (cands.size() > 1)
    return {{},
            "root " + quoteQ(path) + " matches multiple indexed sub-projects: " +
                join(cands, ", ") + " \xE2\x80\x94 please pass one of these as root"};
  std::vector<std::string> paths;
  for (const AppProject& pr : projects)
    paths.push_back(pr.Path);
  return {{},
          "root " + quoteQ(path) +
              " is not indexed and no indexed sub-projects found. Registered projects: " +
              (paths.empty() ? std::string("(none)") : join(paths, ", "))};
}

Status checkProjectDBFiles(const std::string& root) {
  std::string dir = platform::joinPath(root, kDataDir);
  ZV_RETURN_IF_ERROR(checkDBFile(platform::joinPath(dir, kIndexDB)));
  for (const char* f : kSessionDBs)
    ZV_RETURN_IF_ERROR(checkDBFile(platform::joinPath(dir, f)));
  return Status::ok();
}

StoreForResult storeFor(const std::string& rootArg, StorePtr store, SessionsDBPtr sdb,
                        const std::string& defaultRoot) {
  if (rootArg.empty()) return {std::move(store), std::move(sdb), defaultRoot};
  RootResolution rr = resolveRoot(rootArg);
  if (rr.root.empty())
    return {nullptr, nullptr, "ERROR:" + rr.reason, Status::invalidArgument(rr.reason)};
  const std::string& root = rr.root;
  auto indexErr = [&](const std::string& err) {
    std::string msg = "index for " + root + " unavailable: " + err;
    return StoreForResult{nullptr, nullptr, "INDEXERR:" + msg, Status::ioError(msg)};
  };
  if (Status s = checkDBFile(platform::joinPath(platform::joinPath(root, kDataDir), kIndexDB));
      !s.isOk())
    return indexErr(s.message());
  auto st = projects::registryGet(root);
  if (!st) return indexErr(st.message());
  SessionsDBPtr sd;
  if (Status s = checkProjectDBFiles(root); s.isOk()) {
    sd = projects::sessionsDBFor(root);
  } else {
    logLine("sessions.db open error: " + s.message());
  }
  return {*st, std::move(sd), root};
}

std::string wrongRootParamRefusal(std::string_view tool, std::string_view rawArgs) {
  if (!toolTakesRoot(tool)) return {};
  std::optional<Json> args = argsObject(rawArgs);
  return wrongRootParamRefusal(tool, args ? &*args : nullptr);
}

std::string wrongRootParamRefusal(std::string_view tool, const Json* args) {
  if (!toolTakesRoot(tool)) return {};
  if (!args || args->empty()) return {};
  if (const std::string* root = argString(*args, "root"); root && !trimSpace(*root).empty())
    return {};
  static constexpr std::string_view kLookAlikes[] = {
      "project", "project_id", "projectId", "projectid", "project_path", "project_root",
      "proj",    "folder",     "directory", "workspace", "workdir",      "cwd"};
  for (std::string_view n : kLookAlikes) {
    const Json* v = findKey(*args, n);
    if (v == nullptr) continue;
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
    if (!a) return {};
    if (const std::string* root = argString(*a, "root"); root && !trimSpace(*root).empty())
      return {};
  }
  if (ta == "null") rawArgs.clear();
  if (!wrongRootParamRefusal(*name, rawArgs).empty()) return {};
  std::vector<AppProject> enabled = enabledProjects();
  if (enabled.size() == 1) {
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
