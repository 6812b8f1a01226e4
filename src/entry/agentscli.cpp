/*
 * Plans and runs the request for the usage report of one task, or for the reports of one project
 * or of all. Word combinations that fit none of these forms become the usage text, and
 * cmdAgentsCLI passes either result to runCLIPlan.
 */
#include "entry/agentscli.h"

#include "base/text.h"

namespace zv::entry {

const char* const kAgentsUsage =
    "usage:\n"
    "  zorvane agents report <task|session> [--format=csv]      a task's usage report\n"
    "  zorvane agents reports <project> [--format=csv]          every task's report of a "
    "project\n"
    "  zorvane agents reports --all [--format=csv]              of every project\n";

CLIPlan agentsCLIPlan(const CommandArgs& words) {
  QueryFlagWords w = cliTakeQueryFlags(words, {"format", "all"});
  QueryValues query;
  if (auto f = w.flags.find("format"); f != w.flags.end() && !f->second.empty()) {
    if (f->second.front() != "csv" && f->second.front() != "json") return cliRefusal(kAgentsUsage);
    // json is accepted but adds nothing to the query, so it asks the same as no --format at all.
    if (f->second.front() == "csv") query["format"] = {"csv"};
  }
  const bool all = w.flags.count("all") > 0;
  if (w.positional.empty()) return cliRefusal(kAgentsUsage);
  const std::string& op = w.positional[0];
  // A blank task is refused, since it would leave an empty segment in the path.
  if (op == "report" && w.positional.size() == 2 && !all && !trimSpace(w.positional[1]).empty())
    return cliRequest(
        "GET", "/api/agents/tasks/" + escapePathSegment(trimSpace(w.positional[1])) + "/report",
        query);
  if (op == "reports" && w.positional.size() == 2 && !all) {
    query["project"] = {std::string(trimSpace(w.positional[1]))};
    return cliRequest("GET", "/api/agents/reports", query);
  }
  if (op == "reports" && w.positional.size() == 1 && all) {
    query["all"] = {"1"};
    return cliRequest("GET", "/api/agents/reports", query);
  }
  return cliRefusal(kAgentsUsage);
}

int cmdAgentsCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(agentsCLIPlan(words));
}

}  // namespace zv::entry
