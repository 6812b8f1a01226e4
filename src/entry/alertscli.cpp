/*
 * Turns the words after `alerts` into one request: no positional word reads the list, an action
 * with one key posts it, and other words give the usage. alertsCLIPlan only builds the plan, which
 * runCLIPlan then prints or sends.
 */
#include "entry/alertscli.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace zv::entry {

const char* const kAlertsUsage =
    "usage:\n"
    "  zorvane alerts [--fresh] [--project=<id>]\n"
    "  zorvane alerts snooze|dismiss|restore <key> [--project=<id>]\n";

CLIPlan alertsCLIPlan(const CommandArgs& words) {
  const CLIPlan usage = cliRefusal(kAlertsUsage);
  const QueryFlagWords f = cliTakeQueryFlags(words, {"fresh", "project"});
  auto flag = [&](const char* name) -> std::string {
    // A flag given twice counts with its first value, and "--project=" with nothing behind it
    // counts as no project.
    auto it = f.flags.find(name);
    return it == f.flags.end() || it->second.empty() ? "" : it->second.front();
  };
  const std::string project = flag("project");
  const std::string base =
      project.empty() ? "/api/alerts" : "/api/project/" + escapePathSegment(project) + "/alerts";
  const std::vector<std::string>& pos = f.positional;
  if (pos.empty()) {
    QueryValues q;
    if (f.flags.count("fresh")) q["fresh"] = {"1"};
    return cliRequest("GET", base, q, std::nullopt);
  }
  const std::string& op = pos[0];
  // An unknown "--" word stays positional, so a mistyped flag ends in the usage and is not
  // silently dropped.
  if ((op == "snooze" || op == "dismiss" || op == "restore") && pos.size() == 2) {
    Json body{{"key", pos[1]}, {"op", op}};
    return cliRequest("POST", base + "/dismiss", {}, std::optional<std::string>(encodeJSON(body)));
  }
  return usage;
}

int cmdAlertsCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(alertsCLIPlan(words));
}

}  // namespace zv::entry
