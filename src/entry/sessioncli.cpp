#include "entry/sessioncli.h"

#include <cstdio>

#include "base/brand.h"
#include "base/json.h"

namespace zv::entry {

namespace {

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

const char* const kTreeUsage =
    "usage: zorvane session-tree <projectid> [YYYY-MM-DD] [--session=<code>] [--limit=N] "
    "[--format=json]\n";
const char* const kSessionUsage =
    "usage: zorvane session delete <projectid> <code> [--dry-run] [--force] [--json]\n"
    "  deletes a session, its sub-agents and every row of theirs for good; --dry-run only "
    "counts\n";

const char* const kNames[] = {"agent_sessions",
                              "planner_live",
                              "trace",
                              "savings",
                              "brief_code",
                              "zorvane_reports",
                              "zorvane_reports_id",
                              "agent_tasks",
                              "agent_turns",
                              "agent_reads",
                              "agent_reports",
                              "events",
                              "events_by_id",
                              "claims"};

}  // namespace

QueryValues sessionTreeQuery(const CommandArgs& words) {
  QueryValues q;
  q["format"] = {"text"};
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (startsWith(w, "--session="))
      q["session"] = {w.substr(10)};
    else if (startsWith(w, "--limit="))
      q["limit"] = {w.substr(8)};
    else if (w == "--format=json")
      q.erase("format");
    else if (startsWith(w, "--"))
      continue;
    else
      q["day"] = {w};
  }
  return q;
}

int cmdSessionTreeCLI(std::string_view, const CommandArgs& words) {
  if (words.empty()) {
    out(kTreeUsage);
    return 1;
  }
  return apiPrint("GET", cliProjectPath(words[0], "session-tree"), sessionTreeQuery(words));
}

std::string sessionDeleteText(std::string_view body) {
  Result<Json> j = parseJSON(body);
  if (!j.isOk() || !j->is_object()) return "";
  const Json& r = *j;
  const bool dry = r.value("dry_run", false);
  std::string codes;
  if (const Json* c = findKey(r, "sessions"); c != nullptr && c->is_array())
    for (const Json& e : *c)
      if (e.is_string()) codes += (codes.empty() ? "" : ", ") + e.get<std::string>();
  const int64_t total = r.value("total", int64_t{0});
  std::string o = "session " + r.value("session", std::string()) + " " +
                  (dry ? "dry run, nothing deleted:" : "deleted") + " — " + std::to_string(total) +
                  " rows (" + codes + ")\n";
  const Json* removed = findKey(r, "removed");
  for (const char* name : kNames) {
    int64_t n = 0;
    if (removed != nullptr && removed->is_object()) {
      const Json* v = findKey(*removed, name);
      if (v != nullptr && v->is_number_integer()) n = v->get<int64_t>();
    }
    if (n <= 0) continue;
    char line[96];
    std::snprintf(line, sizeof line, "  %-20s %lld\n", name, static_cast<long long>(n));
    o += line;
  }
  if (const Json* s = findKey(r, "skipped"); s != nullptr && s->is_array() && !s->empty()) {
    std::string list;
    for (const Json& e : *s)
      if (e.is_string()) list += (list.empty() ? "" : ", ") + e.get<std::string>();
    o += "  not touched (team project): " + list + "\n";
  }
  return o;
}

int cmdSessionCLI(std::string_view, const CommandArgs& words) {
  if (words.size() <= 2 || words[0] != "delete") {
    out(kSessionUsage);
    return 1;
  }
  QueryValues q;
  q["project"] = {words[1]};
  bool json = false;
  for (size_t i = 3; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--json") {
      json = true;
    } else if (w == "--force") {
      q["force"] = {"1"};
    } else if (w == "--dry-run" || w == "--dry_run") {
      q["dry_run"] = {"1"};
    } else {
      out(std::string(brand::kLogPrefix) + " session: unknown option " + w + "\n");
      return 1;
    }
  }
  APIAnswer a = apiReq(
      "DELETE", "/api/agents/sessions/" + escapePathSegment(words[2]) + "?" + encodeQueryValues(q));
  if (a.status == 0) return 1;
  if (a.status >= 400) {
    out(a.body + (a.body.empty() || a.body.back() != '\n' ? "\n" : ""));
    return 1;
  }
  if (json) {
    out(a.body + (a.body.empty() || a.body.back() != '\n' ? "\n" : ""));
    return 0;
  }
  std::string text = sessionDeleteText(a.body);
  if (text.empty()) {
    out(a.body + "\n");
    return 1;
  }
  out(text);
  return 0;
}

}  // namespace zv::entry
