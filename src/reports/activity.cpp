/*
 * Turns a project's procedure steps and trace rows into one group per agent code and local
 * calendar day, and writes such a group as JSON. The steps open the groups and fill the step
 * counts; the trace rows, bucketed beforehand under the same key, then supply the read figures.
 * Both sides must build that key alike, or a group finds no rows to measure its reads from.
 */
#include <algorithm>
#include <unordered_map>

#include "reports/reports.h"

namespace zv::reports {

Json activityGroupToJson(const ActivityGroup& g) {
  Json j = Json::object();
  j["day"] = g.Day;
  j["who"] = g.Who;
  j["code"] = g.Code;
  if (g.Sub) j["sub"] = true;
  if (!g.SubType.empty()) j["sub_type"] = g.SubType;
  j["provider"] = g.Provider;
  j["first"] = formatRFC3339Nano(g.First);
  j["last"] = formatRFC3339Nano(g.Last);
  j["steps"] = g.Steps;
  j["zorvane"] = g.Zorvane;
  j["direct"] = g.Direct;
  j["reads"] = g.Reads;
  j["shell_reads"] = g.ShellReads;
  j["files"] = g.Files;
  j["rereads"] = g.Rereads;
  j["reread_lines"] = g.RereadLines;
  j["commands"] = g.Commands;
  j["searches"] = g.Searches;
  j["edits"] = g.Edits;
  j["other"] = g.Other;
  j["errors"] = g.Errors;
  if (!g.RereadFiles.empty()) j["reread_files"] = g.RereadFiles;
  return j;
}

std::vector<ActivityGroup> buildActivity(const std::vector<TraceRec>& rows, std::string_view root,
                                         const ProcView& v) {
  // A session that runs past local midnight gets two keys, so a step at 23:59 and one at 00:01
  // land in different groups.
  auto key = [](std::string_view code, SysTime ts) {
    return std::string(code) + '\x1f' + formatLocal(ts, "%Y-%m-%d");
  };
  std::unordered_map<std::string, std::vector<TraceRec>> rowsBy;
  for (const TraceRec& r : rows)
    rowsBy[key(r.Sub.empty() ? r.Session : r.Sub, r.TS)].push_back(r);

  std::vector<ActivityGroup> groups;
  std::vector<std::string> keys;
  // Holds indexes because groups may reallocate as it grows; keys[i] belongs to groups[i].
  std::unordered_map<std::string, size_t> at;
  for (const ProcStep& s : v.Steps) {
    const std::string& code = s.Code.empty() ? s.Who : s.Code;
    const std::string k = key(code, s.TS);
    auto it = at.find(k);
    if (it == at.end()) {
      ActivityGroup g;
      g.Day = formatLocal(s.TS, "%Y-%m-%d");
      g.Who = s.Who;
      g.Code = code;
      g.Sub = s.Sub;
      g.SubType = s.SubType;
      g.Provider = s.Provider;
      g.First = g.Last = s.TS;
      groups.push_back(std::move(g));
      keys.push_back(k);
      it = at.emplace(k, groups.size() - 1).first;
    }
    ActivityGroup& g = groups[it->second];
    // A group opened by a "zorvane" step takes the first other provider that follows and then
    // keeps it.
    if (g.Provider == "zorvane" && s.Provider != "zorvane") g.Provider = s.Provider;
    if (s.Sub) {
      g.Sub = true;
      g.SubType = s.SubType;
    }
    if (s.TS > g.Last) g.Last = s.TS;
    if (s.TS < g.First) g.First = s.TS;
    if (s.Outcome == "error" || s.Outcome == "interrupted") ++g.Errors;
    // "zorvane-shell" adds a command but neither a direct nor a Zorvane step, so one edit plus one
    // such step gives Commands 1 and Steps 1.
    if (s.Kind == "edit") {
      ++g.Direct;
      ++g.Edits;
    } else if (s.Kind == "read") {
      ++g.Direct;
    } else if (s.Kind == "shell") {
      ++g.Direct;
      ++g.Commands;
    } else if (s.Kind == "search") {
      ++g.Direct;
      ++g.Searches;
    } else if (s.Kind == "zorvane") {
      ++g.Zorvane;
    } else if (s.Kind == "zorvane-shell") {
      ++g.Commands;
    } else {
      ++g.Direct;
      ++g.Other;
    }
  }
  static const std::vector<TraceRec> kNone;
  for (size_t i = 0; i < groups.size(); ++i) {
    ActivityGroup& g = groups[i];
    g.Steps = g.Zorvane + g.Direct;
    auto r = rowsBy.find(keys[i]);
    const ReadStats st = traceReadStats(root, r == rowsBy.end() ? kNone : r->second);
    g.Reads = st.Reads;
    g.ShellReads = st.ShellReads;
    g.Files = st.Files;
    g.Rereads = st.Rereads;
    g.RereadLines = st.RereadLines;
    for (size_t j = 0; j < st.Top.size() && j < 5; ++j)
      g.RereadFiles.push_back(st.Top[j].File);
  }
  // Must come after the loop above, since sorting breaks the match between keys and groups. Groups
  // with an equal last step keep the order in which they were opened.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const ActivityGroup& a, const ActivityGroup& b) { return a.Last > b.Last; });
  return groups;
}

}  // namespace zv::reports
