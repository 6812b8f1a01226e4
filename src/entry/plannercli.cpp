#include "entry/plannercli.h"

#include <charconv>
#include <map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace zv::entry {

const std::string_view kMyTasksUsage =
    "usage: zorvane mytasks <projectid> [--status=S]\n"
    "       zorvane mytasks <projectid> show <id|key>\n"
    "       zorvane mytasks <projectid> add \"<title>\" [--key=K] [--start=D] [--due=D] "
    "[--description=T]\n"
    "       zorvane mytasks <projectid> set <id> [--title=T] [--key=K] [--status=S] [--start=D] "
    "[--due=D] [--description=T]\n"
    "       zorvane mytasks <projectid> rm <id>\n"
    "       zorvane mytasks <projectid> progress <id|key> [--pct=N] [--health=H] [--note=T] "
    "[--status=S]\n"
    "       zorvane mytasks <projectid> live [--res=hour|min] [--from=D] [--to=D] [--idle=N] "
    "[--hours=H]\n"
    "       zorvane mytasks <projectid> proposal <id|key> confirm|merge <into>\n";
const std::string_view kPlanUsage =
    "usage: zorvane plan <projectid> send [assignee]\n"
    "       zorvane plan <projectid> confirm <id|key>\n"
    "       zorvane plan <projectid> send-back <id|key> \"<reason>\"\n"
    "       zorvane plan <projectid> progress <id|key> [--pct=N] [--health=H] [--note=T] "
    "[--status=S]\n"
    "       zorvane plan <projectid> live [--res=hour|min] [--from=D] [--to=D] [--idle=N] "
    "[--hours=H]\n"
    "       zorvane plan <projectid> proposal <id|key> confirm|merge <into>\n";
const std::string_view kManagerUsage =
    "usage: zorvane manager <projectid> [planner]\n"
    "       zorvane manager <projectid> standups [--member=M] [--day=YYYY-MM-DD] [--limit=N] "
    "[--kind=agent|all]\n"
    "       zorvane manager <projectid> generate [from [to]]\n"
    "       zorvane manager <projectid> reshare\n"
    "       zorvane manager <projectid> confirm <report id> <task id|key> [--pct=N]\n";

namespace {

// The words split into plain words and "--name=value" options; nullopt for
// an option not allowed or without its "=".
struct Words {
  std::vector<std::string> plain;
  std::map<std::string, std::string> options;
};
std::optional<Words> splitWords(const CommandArgs& words, size_t from,
                                const std::vector<std::string_view>& allowed) {
  Words out;
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!hasPrefix(w, "--")) {
      out.plain.push_back(w);
      continue;
    }
    size_t eq = w.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string name = w.substr(2, eq - 2);
    bool ok = false;
    for (std::string_view a : allowed)
      ok = ok || a == name;
    if (!ok) return std::nullopt;
    out.options[name] = w.substr(eq + 1);
  }
  return out;
}

// The progress body from --pct, --health, --note and --status.
std::optional<std::string> progressBody(const Words& w) {
  Json body = Json::object();
  if (auto it = w.options.find("pct"); it != w.options.end()) {
    int64_t n = 0;
    const std::string& v = it->second;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    body["pct"] = n;
  }
  for (const char* k : {"health", "note", "status"})
    if (auto it = w.options.find(k); it != w.options.end()) body[k] = it->second;
  return encodeJSON(body);
}

std::string segment(std::string_view id) {
  return escapePathSegment(id);
}

// The live view ("live" with the hours options) and the decision on a
// proposal ("proposal <id> confirm", "proposal <id> merge <into>") of the
// tasks under base; nullopt when the words are neither.
std::optional<CLIPlan> liveWords(const std::string& base, const Words& w) {
  const std::vector<std::string>& p = w.plain;
  if (p.empty()) return std::nullopt;
  if (p[0] == "live" && p.size() == 1) {
    static const std::vector<std::pair<const char*, const char*>> names = {
        {"res", "res"}, {"from", "from"}, {"to", "to"}, {"idle", "idle_min"}, {"hours", "hours"}};
    QueryValues q;
    for (const auto& [opt, key] : names)
      if (auto it = w.options.find(opt); it != w.options.end()) q[key] = {it->second};
    if (q.size() != w.options.size()) return std::nullopt;
    return cliRequest("GET", base + "/live", std::move(q));
  }
  if (p[0] != "proposal" || !w.options.empty()) return std::nullopt;
  const std::string path = base + "/" + (p.size() > 1 ? segment(p[1]) : "") + "/proposal";
  if (p.size() == 3 && p[2] == "confirm")
    return cliRequest("POST", path, {}, encodeJSON(Json{{"op", "confirm"}}));
  if (p.size() == 4 && p[2] == "merge")
    return cliRequest("POST", path, {}, encodeJSON(Json{{"op", "merge"}, {"into", p[3]}}));
  return std::nullopt;
}

}  // namespace

CLIPlan myTasksCLIPlan(const CommandArgs& words) {
  const CLIPlan usage = cliRefusal(std::string(kMyTasksUsage));
  if (words.empty() || hasPrefix(words[0], "--")) return usage;
  const std::string base = cliProjectPath(words[0], "mytasks");
  std::optional<Words> w =
      splitWords(words, 1,
                 {"status", "key", "start", "due", "description", "title", "pct", "health", "note",
                  "res", "from", "to", "idle", "hours"});
  if (!w) return usage;
  if (std::optional<CLIPlan> live = liveWords(base, *w)) return *live;
  for (const char* k : {"res", "from", "to", "idle", "hours"})
    if (w->options.count(k)) return usage;
  const std::vector<std::string>& p = w->plain;
  auto opt = [&](const char* k) { return w->options.count(k) > 0; };
  if (p.empty()) {
    QueryValues q;
    if (opt("status")) q["status"] = {w->options["status"]};
    if (w->options.size() != q.size()) return usage;
    return cliRequest("GET", base, std::move(q));
  }
  const std::string& verb = p[0];
  auto fields = [&](Json& body) {
    static const std::vector<std::pair<const char*, const char*>> names = {
        {"title", "title"},      {"key", "key"},      {"status", "status"},
        {"start", "start_date"}, {"due", "due_date"}, {"description", "description"}};
    for (const auto& [opt, key] : names)
      if (auto it = w->options.find(opt); it != w->options.end()) body[key] = it->second;
  };
  if (verb == "show" && p.size() == 2 && w->options.empty())
    return cliRequest("GET", base + "/" + segment(p[1]));
  if (verb == "rm" && p.size() == 2 && w->options.empty())
    return cliRequest("DELETE", base + "/" + segment(p[1]));
  if (verb == "add" && p.size() == 2 && !opt("title") && !opt("pct") && !opt("health") &&
      !opt("note")) {
    Json body = Json::object();
    body["title"] = p[1];
    fields(body);
    return cliRequest("POST", base, {}, encodeJSON(body));
  }
  if (verb == "set" && p.size() == 2 && !w->options.empty() && !opt("pct") && !opt("health") &&
      !opt("note")) {
    Json body = Json::object();
    fields(body);
    return cliRequest("PATCH", base + "/" + segment(p[1]), {}, encodeJSON(body));
  }
  if (verb == "progress" && p.size() == 2) {
    for (const char* k : {"key", "start", "due", "description", "title"})
      if (opt(k)) return usage;
    std::optional<std::string> body = progressBody(*w);
    if (!body) return usage;
    return cliRequest("POST", base + "/" + segment(p[1]) + "/progress", {}, std::move(body));
  }
  return usage;
}

CLIPlan planCLIPlan(const CommandArgs& words) {
  const CLIPlan usage = cliRefusal(std::string(kPlanUsage));
  if (words.size() < 2 || hasPrefix(words[0], "--")) return usage;
  const std::string base = cliProjectPath(words[0], "tasks");
  std::optional<Words> w = splitWords(
      words, 1, {"pct", "health", "note", "status", "res", "from", "to", "idle", "hours"});
  if (!w || w->plain.empty()) return usage;
  if (std::optional<CLIPlan> live = liveWords(base, *w)) return *live;
  for (const char* k : {"res", "from", "to", "idle", "hours"})
    if (w->options.count(k)) return usage;
  const std::vector<std::string>& p = w->plain;
  const std::string& verb = p[0];
  const bool noOptions = w->options.empty();
  if (verb == "send" && p.size() <= 2 && noOptions) {
    Json body = Json::object();
    if (p.size() == 2) body["assignee"] = p[1];
    return cliRequest("POST", base + "/send", {}, encodeJSON(body));
  }
  if (verb == "confirm" && p.size() == 2 && noOptions)
    return cliRequest("POST", base + "/" + segment(p[1]) + "/confirm-done", {}, "{}");
  if (verb == "send-back" && p.size() == 3 && noOptions) {
    if (trimSpace(p[2]).empty()) return cliRefusal("a reason is required to send a task back\n");
    return cliRequest("POST", base + "/" + segment(p[1]) + "/send-back", {},
                      encodeJSON(Json{{"reason", p[2]}}));
  }
  if (verb == "progress" && p.size() == 2) {
    std::optional<std::string> body = progressBody(*w);
    if (!body) return usage;
    return cliRequest("POST", base + "/" + segment(p[1]) + "/progress", {}, std::move(body));
  }
  return usage;
}

CLIPlan managerCLIPlan(const CommandArgs& words) {
  if (words.empty() || hasPrefix(words[0], "--")) return cliRefusal(std::string(kManagerUsage));
  const std::string& project = words[0];
  std::optional<Words> w = splitWords(words, 1, {"member", "day", "limit", "kind", "pct"});
  if (!w) return cliRefusal(std::string(kManagerUsage));
  const std::vector<std::string>& p = w->plain;
  const std::string verb = p.empty() ? "planner" : p[0];
  auto only = [&](std::initializer_list<const char*> allowed) {
    for (const auto& [k, v] : w->options) {
      bool ok = false;
      for (const char* a : allowed)
        ok = ok || k == a;
      if (!ok) return false;
    }
    return true;
  };
  if (verb == "planner" && p.size() <= 1 && w->options.empty())
    return cliRequest("GET", cliProjectPath(project, "manager/planner"));
  if (verb == "standups" && p.size() == 1 && only({"member", "day", "limit", "kind"})) {
    QueryValues q;
    for (const auto& [k, v] : w->options)
      q[k] = {v};
    return cliRequest("GET", cliProjectPath(project, "manager/reports"), std::move(q));
  }
  if (verb == "generate" && p.size() <= 3 && w->options.empty()) {
    Json body = Json::object();
    if (p.size() > 1) body["from"] = p[1];
    if (p.size() > 2) body["to"] = p[2];
    return cliRequest("POST", cliProjectPath(project, "manager/reports/generate"), {},
                      encodeJSON(body));
  }
  if (verb == "reshare" && p.size() == 1 && w->options.empty())
    return cliRequest("POST", cliProjectPath(project, "manager/reports/reshare"), {}, "{}");
  if (verb == "confirm" && p.size() == 3 && only({"pct"})) {
    Json body{{"task_id", p[2]}};
    if (auto it = w->options.find("pct"); it != w->options.end()) {
      int64_t n = 0;
      const std::string& v = it->second;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || end != v.data() + v.size() || v.empty())
        return cliRefusal(std::string(kManagerUsage));
      body["pct"] = n;
    }
    return cliRequest("POST",
                      cliProjectPath(project, "manager/reports/" + segment(p[1]) + "/confirm"), {},
                      encodeJSON(body));
  }
  return cliRefusal(std::string(kManagerUsage));
}

int cmdMyTasksCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(myTasksCLIPlan(words));
}

int cmdPlanCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(planCLIPlan(words));
}

int cmdManagerCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(managerCLIPlan(words));
}

}  // namespace zv::entry
