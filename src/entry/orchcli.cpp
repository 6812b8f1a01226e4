/*
 * Maps the words of the orch command to one GET request or to a refusal carrying the usage text.
 * Planning is kept apart from running, so the mapping can be tested without a daemon; cmdOrchCLI
 * passes the plan on to runCLIPlan.
 */
#include "entry/orchcli.h"

#include "base/text.h"

namespace zv::entry {

const char* const kOrchUsage =
    "usage:\n"
    "  zorvane orch <projectid> [view] [--from=<ms>] [--to=<ms>]   conversations and agents of "
    "a window\n"
    "  zorvane orch <projectid> events <conversation> [--after=<n>] [--branch=<tool id>]\n"
    "  zorvane orch <projectid> agent <session code>   a session's steps, files and task\n"
    "  zorvane orch <projectid> hooks                  the hooks status\n"
    "  (starting, prompting and stopping a conversation is done on the dashboard's Agents "
    "page)\n";

CLIPlan orchCLIPlan(const CommandArgs& words) {
  QueryFlagWords w = cliTakeQueryFlags(words, {"from", "to", "after", "branch"});
  const std::vector<std::string>& pos = w.positional;
  // A first word still starting with "--" is refused, not taken as a project id.
  if (pos.empty() || hasPrefix(pos[0], "--")) return cliRefusal(kOrchUsage);
  const std::string& project = pos[0];
  // A lone project id means view, hence the "<= 2" below.
  const std::string op = pos.size() > 1 ? pos[1] : "view";
  auto has = [&](const char* name) { return w.flags.count(name) != 0; };
  QueryValues q;
  // Copies a flag only if it was given: at() would throw on a missing one, and the query gets no
  // empty key.
  auto take = [&](const char* name) {
    if (has(name)) q[name] = w.flags.at(name);
  };
  // Flags of another operation match no branch and end at the usage, so "shop view --after=3" is
  // refused, not sent with the flag dropped.
  if (op == "view" && pos.size() <= 2 && !has("after") && !has("branch")) {
    take("from");
    take("to");
    return cliRequest("GET", cliProjectPath(project, "orch/view"), std::move(q));
  }
  if (op == "events" && pos.size() == 3 && !has("from") && !has("to")) {
    take("after");
    take("branch");
    return cliRequest("GET", cliProjectPath(project, "orch/" + pos[2] + "/events"), std::move(q));
  }
  if (op == "agent" && pos.size() == 3 && w.flags.empty()) {
    q["session"] = {pos[2]};
    return cliRequest("GET", cliProjectPath(project, "orch/agent"), std::move(q));
  }
  if (op == "hooks" && pos.size() == 2 && w.flags.empty())
    return cliRequest("GET", cliProjectPath(project, "orch/hooks"));
  return cliRefusal(kOrchUsage);
}

int cmdOrchCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(orchCLIPlan(words));
}

}  // namespace zv::entry
