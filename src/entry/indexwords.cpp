#include "entry/indexwords.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/config.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "entry/apiclient.h"
#include "entry/clientflags.h"
#include "entry/instancelock.h"
#include "entry/wiring.h"
#include "index/commands.h"
#include "index/flow.h"
#include "index/flowcmd.h"
#include "projects/registry.h"

namespace zv::entry {
namespace {

void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// The services the index words need when they open the store themselves; a
// refused registration is told, not fatal (they serve no route).
void wireForLocalRun() {
  if (Status wired = wireServices(); !wired.isOk())
    consolePrint(std::string(brand::kLogPrefix) + " " + wired.message() + "\n");
}

// The daemon that holds the indexes, when one runs: its pid, else 0.
int runningDaemon() {
  InstanceInfo info = readInstanceInfo();
  return info.valid ? info.pid : 0;
}

// The root folder the words work on and its project id ("" when the root is
// not a registered project).
struct RootProject {
  std::string root, id;
};
RootProject rootProject() {
  logIfFailed("projects", loadProjectList());
  loadLocalConfig();
  RootProject p;
  p.root = registeredRootFolder();
  p.id = projects::projectIDForRoot(p.root);
  return p;
}

std::string bin() {
  return std::string(brand::kBinary);
}

}  // namespace

std::string daemonHoldsIndexLine(int pid, std::string_view root, std::string_view what) {
  return std::string(brand::kLogPrefix) + " the running daemon (pid " + std::to_string(pid) +
         ") holds the index of " + std::string(root) + ": " + std::string(what) + "\n";
}

int cmdStatusWord(std::string_view word, const std::vector<std::string>& args) {
  const int pid = runningDaemon();
  if (pid == 0) {
    wireForLocalRun();
    return index::cmdStatus(word, args);
  }
  RootProject p = rootProject();
  if (p.id.empty()) {
    consolePrint(daemonHoldsIndexLine(
        pid, p.root,
        "ask it with '" + bin() + " stats <projectid>' ('" + bin() + " projects' lists them)"));
    return 1;
  }
  APIAnswer a = apiReq("GET", cliProjectPath(p.id, "stats"));
  if (a.status == 0) return 1;
  if (a.status == 404 || a.status == 501) {
    // The daemon has no statistics route to ask.
    consolePrint(daemonHoldsIndexLine(pid, p.root,
                                      "its files and symbols are on the dashboard's Index page, "
                                      "its files in '" +
                                          bin() + " files " + p.id + " --agent=<codename>'"));
    return 1;
  }
  return cliPrintAnswer(a);
}

int cmdFlowWord(std::string_view word, const std::vector<std::string>& argsIn) {
  // The identity flags, as the client words take them: the codename goes
  // with the request to the daemon.
  std::vector<std::string> all = {std::string(brand::kBinary), std::string(word)};
  all.insert(all.end(), argsIn.begin(), argsIn.end());
  all = cliTakeAgentFlagArgs(all);
  const std::vector<std::string> args(all.begin() + std::min<size_t>(2, all.size()), all.end());
  const int pid = runningDaemon();
  if (pid == 0 || args.empty()) {
    wireForLocalRun();
    return index::cmdFlow(word, args);
  }
  RootProject p = rootProject();
  if (p.id.empty()) {
    consolePrint(daemonHoldsIndexLine(
        pid, p.root, "register the folder, then ask '" + bin() + " tree <projectid> <symbol>'"));
    return 1;
  }
  QueryValues q;
  q["name"] = {args[0]};
  if (args.size() > 1)
    q["depth"] = {std::to_string(index::flowDepthArg(args[1], index::kFlowDefaultDepth))};
  APIAnswer a = apiReq("GET", cliProjectPath(p.id, "flow") + "?" + encodeQueryValues(q));
  if (a.status == 0) return 1;
  Result<Json> j = parseJSON(a.body);
  const Json* text = j && j->is_object() ? findKey(*j, "text") : nullptr;
  if (a.status < 400 && text && text->is_string()) {
    out(text->get<std::string>() + "\n");
    return 0;
  }
  if (a.status < 400) {
    consolePrint(std::string(brand::kLogPrefix) + " flow: the answer holds no flow text\n");
    return 1;
  }
  return cliPrintAnswer(a);
}

int cmdBootstrapWord(std::string_view word, const std::vector<std::string>& args) {
  const int pid = runningDaemon();
  if (pid == 0) {
    wireForLocalRun();
    return index::cmdBootstrap(word, args);
  }
  RootProject p = rootProject();
  const std::string id = p.id.empty() ? std::string("<projectid>") : p.id;
  consolePrint(daemonHoldsIndexLine(
      pid, p.root,
      "rebuild it with '" + bin() + " reindex " + id + "' or the dashboard's Index page"));
  return 1;
}

}  // namespace zv::entry
