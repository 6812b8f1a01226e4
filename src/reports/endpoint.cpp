/*
 * Answers the requests on one project's procedure and renders the same data as a Markdown report.
 * A POST stores the hints switch; a GET returns the settings, the activity groups, the report or
 * one page of steps as JSON. Both data answers start alike: the day range is checked, the trace
 * rows are collected from the project's sessions database and a view is built from them. The
 * Markdown branch comes before paging and so sees the whole step list, while the JSON branch cuts
 * the view's steps down in place.
 */
#include <fmt/format.h>

#include <cstdio>

#include "agents/trace.h"
#include "base/settings.h"
#include "base/text.h"
#include "index/store.h"
#include "projects/registry.h"
#include "reports/reports.h"
#include "web/projectrouter.h"

namespace zv::reports {

namespace {

// A POST body over this size is answered with the same 400 as malformed JSON.
constexpr size_t kHintsBodyMax = 4096;
constexpr const char* kHintsBodyText = "body: {\"hints\":\"on\"} or {\"hints\":\"off\"}";
constexpr const char* kMethodText = "GET the procedure, POST {\"hints\":\"on|off\"}";
// The sequence table keeps the last 400 steps and says so in its heading; the rounds table keeps
// the first 50 without a notice.
constexpr size_t kMdSteps = 400;
constexpr size_t kMdRounds = 50;

std::string hms(SysTime t) {
  return formatLocal(t, "%H:%M:%S");
}

// The whole-number value of a query key; 0 when absent or not a number.
int64_t queryInt(const web::Request& r, std::string_view key) {
  std::string v(trimSpace(r.queryValue(key)));
  if (v.empty()) return 0;
  size_t i = 0;
  bool neg = false;
  if (v[0] == '-' || v[0] == '+') {
    neg = v[0] == '-';
    i = 1;
  }
  // A lone sign has no digits, so it counts as not a number.
  if (i == v.size()) return 0;
  int64_t n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return 0;
    // Tested before the multiplication, since n * 10 + 9 must still fit. The limit is
    // 922337203685477579, so INT64_MAX itself, whose first 18 digits are one more than that,
    // already gives 0.
    if (n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (v[i] - '0');
  }
  return neg ? -n : n;
}

std::string hintsText(const SessionsDBPtr& sdb) {
  return agents::traceHintsOff(sdb) ? "off" : "on";
}

// Flags joined by commas, then the hint after a colon: flags repeat and delivered with the hint
// "already read" give "repeat,delivered: already read".
std::string stepNote(const ProcStep& s) {
  std::string note;
  for (size_t i = 0; i < s.Flags.size(); ++i)
    note += (i ? "," : "") + s.Flags[i];
  if (!s.Hint.empty()) {
    note += ": " + s.Hint;
    // Without flags the note would begin with ": ", so leading colons and spaces are cut and only
    // the hint is left. A hint of nothing but those characters gives an empty note.
    size_t k = note.find_first_not_of(": ");
    note = k == std::string::npos ? std::string() : note.substr(k);
  }
  return note;
}

}  // namespace

// Groups thousands from 10000 upward: 9999 stays "9999" and 10000 becomes "10,000". Negative
// numbers fall under the same threshold and stay plain, so the loop below never meets a minus
// sign.
std::string procNum(int64_t n) {
  std::string d = std::to_string(n);
  if (n < 10000) return d;
  std::string out;
  const size_t len = d.size();
  for (size_t i = 0; i < len; ++i) {
    // A comma goes before a digit when the digits from it to the end are a multiple of three: for
    // 10000 that is i = 2, with three left. The i > 0 test keeps 100000 from starting with a
    // comma.
    if (i > 0 && (len - i) % 3 == 0) out += ',';
    out += d[i];
  }
  return out;
}

// Renders the view as given, without paging. From, To and Who must be filled in beforehand,
// because the title and the agent line come from them. Names, files and other free text pass
// through mdCell, since a bare pipe would split a table cell.
std::string procMarkdown(std::string_view projectName, const ProcView& v) {
  const ProcSummary& s = v.Summary;
  std::string o;
  o += fmt::format("# Procedure — {} — {}\n\n", projectName,
                   v.From == v.To ? v.From : v.From + " → " + v.To);
  if (!v.Who.empty()) o += fmt::format("Agent: {}\n\n", v.Who);
  char pct[32];
  // The ratio is a fraction of one: 0.25 prints as 25%.
  std::snprintf(pct, sizeof pct, "%.0f%%", 100 * s.ZorvaneRatio);
  o += "| Measure | Value |\n|---|---|\n";
  o += fmt::format("| Steps | {} (native {}, Zorvane {}, Zorvane share {}) |\n", s.Steps, s.Native,
                   s.Zorvane, pct);
  o += fmt::format("| Estimated tokens returned | ~{} (reads ~{}) |\n", procNum(s.Tokens),
                   procNum(s.ReadTokens));
  o += fmt::format("| Repeated reads | {} (~{} tokens) |\n", s.Repeats, procNum(s.RepeatTokens));
  o += fmt::format("| Whole reads of big files (> {} lines) | {} (~{} tokens) |\n", v.Big,
                   s.WholeReads, procNum(s.WholeTokens));
  o += fmt::format("| Reads of code the brief had delivered | {} (~{} tokens) |\n", s.Delivered,
                   procNum(s.DeliveredTokens));
  if (s.BriefsSent > 0)
    o += fmt::format("| Briefs with code | {} sent, {} confirmed by a later step of the agent |\n",
                     s.BriefsSent, s.BriefsConfirmed);
  o += fmt::format("| Saveable (estimate) | ~{} tokens |\n", procNum(s.Saveable));
  o += fmt::format("| Errors | {} |\n", s.Errors);
  if (s.HookRows == 0)
    o += "\nNo hook rows: the provider app is not sending its tool calls (Zorvane hooks missing or "
         "an older plugin). Only the Zorvane calls are listed.\n";
  if (!v.Agents.empty()) {
    o += "\n## Agents\n\n| Agent | Provider | Steps | Native | Zorvane | ~Tokens | ~Saveable | "
         "From | "
         "To |\n|---|---|---|---|---|---|---|---|---|\n";
    for (const ProcAgent& a : v.Agents) {
      std::string label = a.Who;
      if (a.Sub) label += " (subagent " + a.SubType + ")";
      o += fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} | {} |\n", mdCell(label),
                       mdCell(a.Provider), a.Steps, a.Native, a.Zorvane, procNum(a.Tokens),
                       procNum(a.Saveable), formatLocal(a.First, "%H:%M"),
                       formatLocal(a.Last, "%H:%M"));
    }
  }
  if (!v.Rounds.empty()) {
    o += "\n## Rounds that could be saved\n\n| Time | Agent | What | ~Tokens | ~Saveable | "
         "Suggestion |\n|---|---|---|---|---|---|\n";
    for (size_t i = 0; i < v.Rounds.size() && i < kMdRounds; ++i) {
      const ProcRound& r = v.Rounds[i];
      o +=
          fmt::format("| {} | {} | {} {} | {} | {} | {} |\n", hms(r.TS), mdCell(r.Who), r.Kind,
                      mdCell(r.File), procNum(r.Tokens), procNum(r.Saveable), mdCell(r.Suggestion));
    }
  }
  if (!v.Repeats.empty()) {
    o += "\n## Repeated reads\n\n| Agent | File | Reads | Times | ~Tokens re-read |\n"
         "|---|---|---|---|---|\n";
    for (const ProcRepeat& r : v.Repeats) {
      std::string times;
      for (size_t i = 0; i < r.Times.size(); ++i)
        times += (i ? " " : "") + r.Times[i];
      o += fmt::format("| {} | {} | {} | {} | {} |\n", mdCell(r.Who), mdCell(r.File), r.Count,
                       times, procNum(r.Tokens));
    }
  }
  size_t first = 0;
  // With 401 steps first becomes 1, so the oldest step is the one dropped.
  if (v.Steps.size() > kMdSteps) {
    o += fmt::format("\n## Sequence (last {} of {})\n\n", kMdSteps, v.Steps.size());
    first = v.Steps.size() - kMdSteps;
  } else {
    o += "\n## Sequence\n\n";
  }
  o += "| Time | ms | Agent | Tool | What | ~Tokens | Outcome | Note |\n"
       "|---|---|---|---|---|---|---|---|\n";
  for (size_t i = first; i < v.Steps.size(); ++i) {
    const ProcStep& st = v.Steps[i];
    // A duration of zero or less leaves the ms cell blank instead of printing a number.
    o += fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} |\n", hms(st.TS),
                     st.DurMS > 0 ? std::to_string(st.DurMS) : std::string(), mdCell(st.Who),
                     mdCell(procShortTool(st.Tool)), mdCell(st.What), st.Tokens, st.Outcome,
                     mdCell(stepNote(st)));
  }
  o +=
      "\nTokens are estimates (bytes/4 of what each call returned). Contents and outputs are never "
      "recorded.\n";
  return o;
}

// Reached through op=activity, after the caller has checked the project and the method. The view
// is built without a file lookup and without delivery marks; here it only feeds the grouping and
// the hook row count. If the project is gone by now, the root is empty and the answer still goes
// out.
void apiActivity(web::Response& w, web::Request& r, const std::string& project) {
  Result<ProcDayRange> days =
      procDays(trimSpace(r.queryValue("from")), trimSpace(r.queryValue("to")), nowTime());
  if (!days.isOk()) {
    writeErr(w, 400, days.status().message());
    return;
  }
  SessionsDBPtr sdb = web::projectHandles().sdb(project);
  ProcInputs in = procCollect(sdb, days->from, days->to, nowTime());
  const ProcView v = buildProcedure(in.trace, in.saved, trimSpace(r.queryValue("who")), 0, nullptr);
  std::optional<AppProject> p = projectByID(project);
  const std::string root = p ? p->Path : std::string();
  Json groups = Json::array();
  for (const ActivityGroup& g : buildActivity(in.trace, root, v))
    groups.push_back(activityGroupToJson(g));
  Json j = Json::object();
  j["from"] = days->from;
  j["to"] = days->to;
  j["groups"] = std::move(groups);
  j["hook_rows"] = v.Summary.HookRows;
  writeJSON(w, j);
}

// The order of the checks decides the answer: an unknown project is a 404 whatever the method, and
// settings are answered before the dates are parsed, so a bad range cannot fail them.
void apiProcedure(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  SessionsDBPtr sdb = web::projectHandles().sdb(project);
  if (r.method == "POST") {
    web::BodyRead body = r.readBody(kHintsBodyMax);
    // Stays empty when the body cannot be read, is not a JSON object, or has no string under
    // hints, so one test below turns all these cases into the same 400.
    std::string hints;
    if (body.ok()) {
      if (Result<Json> j = parseJSON(body.bytes); j.isOk() && j.value().is_object()) {
        const Json* h = findKey(*j, "hints");
        if (h != nullptr && h->is_string()) hints = h->get<std::string>();
      }
    }
    if (hints != "on" && hints != "off") {
      writeErr(w, 400, kHintsBodyText);
      return;
    }
    if (Status st = agents::traceSetHints(sdb, hints == "on"); !st.isOk()) {
      writeErr(w, 503, st.message());
      return;
    }
    Json j = Json::object();
    j["hints"] = hints;
    writeJSON(w, j);
    return;
  }
  if (r.method != "GET") {
    writeErr(w, 405, kMethodText);
    return;
  }
  const std::string hints = hintsText(sdb);
  const std::string op = r.queryValue("op");
  if (op == "settings") {
    Json j = Json::object();
    j["hints"] = hints;
    writeJSON(w, j);
    return;
  }
  if (op == "activity") {
    apiActivity(w, r, project);
    return;
  }
  const SysTime now = nowTime();
  Result<ProcDayRange> days =
      procDays(trimSpace(r.queryValue("from")), trimSpace(r.queryValue("to")), now);
  if (!days.isOk()) {
    writeErr(w, 400, days.status().message());
    return;
  }
  const int64_t big = queryInt(r, "big");
  int64_t offset = queryInt(r, "offset"), limit = queryInt(r, "limit");
  ProcInputs in = procCollect(sdb, days->from, days->to, now);
  projects::StorePtr store;
  // A store that does not open is not an error: the lookup stays empty and the view is built
  // without file records.
  if (Result<projects::StorePtr> st = web::projectHandles().store(project); st.isOk())
    store = st.value();
  ProcFileLookup lookup;
  if (store) {
    // Captures its own copy of the store pointer. A failed getFile is reported as no record,
    // whatever the cause.
    lookup = [store](const std::string& path) -> std::optional<index::FileRecord> {
      Result<index::FileRecord> f = store->getFile(path);
      if (!f.isOk()) return std::nullopt;
      return std::move(f.value());
    };
  }
  ProcView v = buildProcedure(in.trace, in.saved, trimSpace(r.queryValue("who")), big, lookup);
  // Marks the whole step list, so it has to run before the steps are cut to a page.
  if (sdb)
    briefs::procMarkDelivered(v, in.trace, briefs::briefDeliveredList(sdb, days->from, days->to));
  // Set after the build and before either rendering, since the Markdown title needs the dates.
  v.From = days->from;
  v.To = days->to;
  v.Hints = hints;
  if (equalFold(r.queryValue("format"), "md")) {
    w.setHeader("Content-Type", "text/markdown; charset=utf-8");
    w.setStatus(200);
    w.write(procMarkdown(p->Name, v));
    return;
  }
  // A negative offset starts at 0, a missing or non-positive limit means 300, and larger limits
  // are cut to kProcMaxSteps. The view reports these corrected values, not the raw ones.
  if (offset < 0) offset = 0;
  if (limit < 1) limit = 300;
  if (limit > static_cast<int64_t>(kProcMaxSteps)) limit = static_cast<int64_t>(kProcMaxSteps);
  v.Offset = offset;
  v.Limit = limit;
  // Taken before the steps are cut. With 700 steps, offset 0 and limit 300 set Next to 300, while
  // offset 600 ends at 700 and leaves Next alone. The sum offset + limit is formed only when
  // offset is below n, which keeps it small.
  const int64_t n = static_cast<int64_t>(v.Steps.size());
  if (offset < n) {
    const int64_t end = std::min(n, offset + limit);
    std::vector<ProcStep> page(std::make_move_iterator(v.Steps.begin() + offset),
                               std::make_move_iterator(v.Steps.begin() + end));
    v.Steps = std::move(page);
    if (end < n) v.Next = end;
  } else {
    v.Steps.clear();
  }
  writeJSON(w, procViewToJson(v));
}

}  // namespace zv::reports
