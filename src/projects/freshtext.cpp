// The fresh start's result read back from JSON and as text
// (projects/freshstart.h), apart from the archive run so that the command line
// prints an answer alone.
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "projects/freshstart.h"
#include "projects/split.h"

namespace zv::projects {

Result<FreshResult> freshResultFromJson(const Json& j) {
  if (!j.is_object()) return Status::error("fresh result: not an object");
  FreshResult r;
  try {
    r.ok = getBoolCI(j, "ok");
    r.dryRun = getBoolCI(j, "dry_run");
    r.id = getStringCI(j, "id");
    r.path = getStringCI(j, "path");
    r.folder = getStringCI(j, "folder");
    if (auto t = parseRFC3339(getStringCI(j, "at"))) r.at = *t;
    r.project = getStringCI(j, "project");
    r.root = getStringCI(j, "root");
    r.appVersion = getStringCI(j, "app_version");
    r.agent = getStringCI(j, "agent");
    if (const Json* s = findKeyCI(j, "scope"); s && s->is_array())
      for (const Json& w : *s)
        if (w.is_string()) r.scope.push_back(w.get<std::string>());
    r.team = getBoolCI(j, "team");
    if (const Json* b = findKeyCI(j, "buckets"); b && b->is_array()) {
      r.buckets.emplace();
      for (const Json& c : *b)
        r.buckets->push_back({getStringCI(c, "db"), getStringCI(c, "bucket"),
                              getStringCI(c, "label"), getStringCI(c, "group"), getIntCI(c, "rows"),
                              getIntCI(c, "bytes")});
    }
    if (const Json* c = findKeyCI(j, "counts"); c && c->is_object())
      for (auto it = c->begin(); it != c->end(); ++it)
        if (it.value().is_number()) r.counts[it.key()] = it.value().get<int64_t>();
    r.steps = getIntCI(j, "steps");
    r.sessions = getIntCI(j, "sessions");
    r.tasks = getIntCI(j, "tasks");
    r.total = getIntCI(j, "total");
    r.from = getStringCI(j, "from");
    r.to = getStringCI(j, "to");
    r.keptLiveSessions = getIntCI(j, "kept_live_sessions");
    r.status = getStringCI(j, "status");
    if (const Json* n = findKeyCI(j, "notes"); n && n->is_array())
      for (const Json& w : *n)
        if (w.is_string()) r.notes.push_back(w.get<std::string>());
    r.error = getStringCI(j, "error");
    r.summary = getStringCI(j, "summary");
  } catch (const std::exception& e) {
    return Status::error(std::string("fresh result: ") + e.what());
  }
  return r;
}

std::string freshTextOf(const FreshResult& r) {
  std::string s;
  char line[512];
  if (r.dryRun) {
    std::string sc;
    for (const auto& w : r.scope)
      sc += (sc.empty() ? "" : "+") + w;
    s += "DRY RUN \xE2\x80\x94 nothing was touched. A real run would archive (" + sc + "):\n";
  } else if (r.status == "nothing") {
    s += "Nothing to archive: the live tables are already empty.\n";
  } else {
    s += r.summary + "\n";
    if (!r.path.empty()) s += "archive: " + r.path + "\n";
  }
  if (r.team)
    s += "TEAM project: the archive is LOCAL only; the team's shared data is not touched.\n";
  if (r.buckets)
    for (const auto& b : *r.buckets) {
      if (b.rows == 0) continue;
      std::snprintf(line, sizeof line, "  %-18s %-8s %7" PRId64 " rows  %s\n", b.label.c_str(),
                    b.group.c_str(), b.rows, humanBytes(b.bytes).c_str());
      s += line;
    }
  if (auto it = r.counts.find("claims"); it != r.counts.end() && it->second > 0) {
    std::snprintf(line, sizeof line, "  %-18s %-8s %7" PRId64 "\n", "claims", "work", it->second);
    s += line;
  }
  s += "steps " + std::to_string(r.steps) + " \xC2\xB7 sessions " + std::to_string(r.sessions) +
       " \xC2\xB7 tasks " + std::to_string(r.tasks) + " \xC2\xB7 total " + std::to_string(r.total) +
       " rows";
  if (!r.from.empty()) s += " \xC2\xB7 " + r.from + " \xE2\x86\x92 " + r.to;
  if (r.keptLiveSessions > 0)
    s += " \xC2\xB7 " + std::to_string(r.keptLiveSessions) + " live session(s) kept";
  s += "\n";
  if (!r.error.empty())
    s += "ERROR: " + r.error + " (the copies written so far are in the archive folder)\n";
  for (const auto& n : r.notes)
    s += "note: " + n + "\n";
  return s;
}

}  // namespace zv::projects
