#include "entry/archivecmd.h"

#include <iostream>

#include "entry/apiclient.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "base/json.h"
#include "base/text.h"
#include "projects/freshstart.h"

namespace zv::entry {
int cmdArchiveWith(const std::vector<std::string>& args, const ArchiveTransport& send,
                   std::ostream& out) {
  if (args.empty() || hasPrefix(args[0], "--")) {
    out << "usage: zorvane archive <projectid> [--history] [--work] [--usage] [--all] "
           "[--dry-run] [--list] [--json]\n"
           "  --history  trace, call log, sessions, reports, Timeline tool rows     --work   "
           "plan tasks (M/U/R), claims\n"
           "  --all      history + work     --usage  also the per-session token counters     "
           "--dry-run  counts only, nothing touched\n";
    return 1;
  }
  bool history = false, work = false, usage = false, all = false, dry = false, list = false,
       json = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--history")
      history = true;
    else if (w == "--work")
      work = true;
    else if (w == "--usage")
      usage = true;
    else if (w == "--all")
      all = true;
    else if (w == "--dry-run" || w == "--dry_run")
      dry = true;
    else if (w == "--list")
      list = true;
    else if (w == "--json")
      json = true;
    else {
      out << "[zorvane] archive: unknown option " << w << "\n";
      return 1;
    }
  }
  const std::string path = cliProjectPath(args[0], "archive");
  if (list) {
    ArchiveReply r = send("GET", path, "");
    // Status 0 is below 400, so this test has to come before the range checks, or a missing answer
    // would count as success.
    if (r.status == 0) return 1;
    if (r.status < 400 && !json) {
      auto j = parseJSON(r.body);
      const Json* a = j ? findKey(*j, "archives") : nullptr;
      if (a != nullptr && a->is_array()) {
        if (a->empty()) out << "no archives\n";
        for (const Json& e : *a) {
          auto f = projects::freshResultFromJson(e);
          if (!f) continue;
          // Joins the scope names with a plus sign: "history" and "work" print as history+work.
          std::string scope;
          for (const auto& s : f->scope)
            scope += (scope.empty() ? "" : "+") + s;
          out << f->id << "  " << scope << "  " << f->steps << " steps, " << f->sessions
              << " sessions, " << f->tasks << " tasks (" << f->from << " \xE2\x86\x92 " << f->to
              << ")  " << f->path << "\n";
        }
        return 0;
      }
    }
    // Reached with --json, on an error status, or when the reply has no "archives" array; the body
    // then goes out unchanged.
    out << r.body;
    return r.status < 400 ? 0 : 1;
  }
  // --usage alone is a valid choice, but --dry-run alone is not, since it selects nothing to
  // count.
  if (!history && !work && !all && !usage) {
    out << "[zorvane] archive: choose what to archive: --history, --work or --all (add "
           "--dry-run to only count)\n";
    return 1;
  }
  // Only flags that were given become keys, in this order: --usage --dry-run sends
  // {"usage":true,"dry_run":true}.
  Json body = Json::object();
  if (history) body["history"] = true;
  if (work) body["work"] = true;
  if (usage) body["usage"] = true;
  if (all) body["all"] = true;
  if (dry) body["dry_run"] = true;
  ArchiveReply r = send("POST", path, encodeJSON(body));
  if (r.status == 0) return 1;
  if (r.status >= 400) {
    out << r.body;
    return 1;
  }
  // Held for the person's confirmation on the dashboard.
  if (r.status == 202 && !json) {
    // A 202 is also below 400, so it is handled before the result is decoded; a reply without a
    // string "message" is printed whole.
    auto j = parseJSON(r.body);
    const Json* m = j ? findKey(*j, "message") : nullptr;
    out << (m != nullptr && m->is_string() ? m->get<std::string>() : r.body) << "\n";
    return 0;
  }
  if (json) {
    out << r.body;
    return 0;
  }
  auto j = parseJSON(r.body);
  // A failed parse is carried on as a failed result, so the one check below covers both bad JSON
  // and JSON of another shape.
  auto f = j ? projects::freshResultFromJson(*j) : Result<projects::FreshResult>(j.status());
  if (!f) {
    out << r.body;
    return 0;
  }
  out << projects::freshTextOf(*f);
  return f->ok ? 0 : 1;
}

int cmdArchiveCLI(std::string_view, const std::vector<std::string>& args) {
  return cmdArchiveWith(
      args,
      [](const std::string& method, const std::string& path, const std::string& body) {
        // Stays unset for a GET, so the request helper gets no body instead of an empty one.
        std::optional<std::string> b;
        if (method != "GET") b = body;
        APIAnswer a = apiReq(method, path, b);
        return ArchiveReply{a.status, a.body};
      },
      std::cout);
}

}  // namespace zv::entry
