/*
 * Turns the JSON report an agent sends along with a memory into a stored AgentReport and a line of
 * text to answer with. reportRecord drives it: parseAgentReport checks and flattens the text, then
 * the measured numbers come either from the refreshed report of the agent's session or from a
 * fresh count over a recent time window. Vote and notes are then merged into the stored row under
 * the reports lock. Problems are handed back as notices and not as a failed status, since the
 * memory is already saved by then.
 */
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "agents/identity.h"
#include "agents/sessions.h"
#include "base/agentname.h"
#include "base/text.h"
#include "memory/records.h"
#include "reports/agentreports.h"

namespace zv::reports {

namespace {

constexpr std::string_view kNotAnObject = "report must be an object {vote 1-10, notes}";
constexpr std::string_view kBadVote = "report.vote must be a whole number from 1 to 10";
constexpr std::string_view kSentAgain =
    " \xE2\x80\x94 the memory was saved, the report was not; send it again with memory_set "
    "(op=update, id, report)";
constexpr std::string_view kMidDot = " \xC2\xB7 ";

// The shortest decimal form of a number (7.5, 11, 0).
std::string shortest(double v) {
  // Tries 1 to 17 significant digits and takes the first text that reads back as the same double.
  // For 7.5, one digit gives 8, which differs, and two digits give 7.5. Seventeen digits suffice
  // for any finite double, so the last return is left for NaN, which equals nothing.
  for (int prec = 1; prec <= 17; ++prec) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) return buf;
  }
  return fmt::format("{}", v);
}

// The vote's number, or nothing when the member does not read as one.
std::optional<double> voteNumber(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string t(trimSpace(v.get<std::string>()));
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    // The number must use up the whole trimmed string: "8" and " 8.0 " pass, while "8/10" stops at
    // the slash and "inf" is not finite.
    if (end == t.c_str() + t.size() && std::isfinite(d)) return d;
  }
  return std::nullopt;
}

// The items of a list member, cut, deduplicated ignoring case, at most 20.
std::vector<std::string> listItems(std::string_view raw) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& item : memory::rawStrings(raw)) {
    // The shared reader gives a blank string element back as its JSON text.
    if (Result<Json> j = parseJSON(item);
        j && j->is_string() && trimSpace(j->get<std::string>()).empty())
      continue;
    std::string s = reportCut(item, 300);
    if (s.empty()) continue;
    // The cut form is compared, so two items longer than 300 runes that agree up to the cut
    // collapse into one, and the first spelling is kept. Blank and repeated items never reach the
    // push, so they do not use up the 20 places.
    if (!seen.insert(asciiLower(s)).second) continue;
    out.push_back(std::move(s));
    if (out.size() == 20) break;
  }
  return out;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// Fields are rejoined with single spaces before the length is measured, so wide spacing does not
// count against n. The ellipsis is added after the cut, on top of the runes kept.
std::string reportCut(std::string_view text, size_t n) {
  std::string s;
  for (std::string_view f : splitFields(text)) {
    if (!s.empty()) s += ' ';
    s += f;
  }
  if (runeCount(s) > n) return std::string(utf8CutRunes(s, n)) + "\xE2\x80\xA6";
  return s;
}

// Takes a member as JSON text. A missing member or null gives an empty string and a JSON string
// gives its content; other values stay as JSON text, so a note of 12 is kept as "12" and not
// refused.
std::string rawText(std::string_view raw) {
  const std::string_view t = trimSpace(raw);
  if (t.empty() || t == "null") return "";
  if (t.front() == '"') {
    Result<Json> j = parseJSON(t);
    if (j && j->is_string()) return j->get<std::string>();
  }
  return std::string(t);
}

Result<ParsedReport> parseAgentReport(std::string_view raw) {
  Result<Json> j = parseJSON(raw);
  if (!j || !j->is_object()) return Status::invalidArgument(std::string(kNotAnObject));
  // Hands a member on as JSON text, or an empty string when it is missing, which is the form
  // rawText and listItems work from.
  auto member = [&](const char* k) -> std::string {
    auto it = j->find(k);
    return it == j->end() ? std::string() : encodeJSON(*it);
  };
  ParsedReport p;
  // A missing or null vote leaves p.vote at 0, which the later checks read as no vote. A vote of 0
  // sent by the agent is therefore refused by the range check and cannot pass as none.
  if (auto it = j->find("vote"); it != j->end() && !it->is_null()) {
    std::optional<double> v = voteNumber(*it);
    if (!v) return Status::invalidArgument(std::string(kBadVote));
    // Tested before the cast, so 7.5 is refused with "(got 7.5)" and not silently turned into 7.
    if (*v != std::floor(*v) || *v < 1 || *v > 10)
      return Status::invalidArgument(std::string(kBadVote) + " (got " + shortest(*v) + ")");
    p.vote = static_cast<int64_t>(*v);
  }
  // parts collects the pieces of the final notes and folded the names of the members merged into
  // them. Notes "ok" with useful ["a", "A", "b"] become "ok", the separator and "useful: a, b",
  // and the notice names report.useful.
  std::vector<std::string> parts, folded;
  if (std::string n(trimSpace(rawText(member("notes")))); !n.empty()) parts.push_back(n);
  if (std::vector<std::string> u = listItems(member("useful")); !u.empty()) {
    parts.push_back("useful: " + joined(u, ", "));
    folded.push_back("useful");
  }
  if (std::vector<std::string> b = listItems(member("bugs")); !b.empty()) {
    parts.push_back("bugs: " + joined(b, "; "));
    folded.push_back("bugs");
  }
  if (std::string n(trimSpace(rawText(member("note")))); !n.empty()) {
    parts.push_back(n);
    folded.push_back("note");
  }
  // The cut comes after the join, so in a long report the members placed behind notes are the
  // first to be lost.
  p.notes = reportCut(joined(parts, kMidDot), 1200);
  if (!folded.empty())
    p.notices.push_back(
        "report." + joined(folded, "/") +
        " folded into notes (a report is {vote, notes}; Zorvane measures the rest)");
  // A dropped saved member does not count as content: a report that holds nothing else still fails
  // the check below.
  if (!rawText(member("saved")).empty())
    p.notices.push_back("report.saved dropped: Zorvane keeps only measured numbers");
  if (p.vote == 0 && p.notes.empty())
    return Status::invalidArgument("report needs vote (1-10) or notes");
  return p;
}

RecordedReport reportRecord(const SessionsDBPtr& sdb, const std::string& root,
                            std::string_view agentView, std::string_view sessionView,
                            std::string_view topic, std::string_view memoryID, std::string_view raw,
                            SysTime now) {
  RecordedReport out;
  Result<ParsedReport> parsed = parseAgentReport(raw);
  if (!parsed) {
    out.notices.push_back(parsed.message() + std::string(kSentAgain));
    return out;
  }
  out.notices = parsed->notices;
  const std::string agent(agentView);
  // The session is looked for in three steps: the one passed in, the agent value itself if it has
  // the form of a session code, then the session declared for that agent under root. It may stay
  // empty, and the time window below is used then.
  std::string session(sessionView);
  if (session.empty() && isAgentSessionCode(agent)) session = agent;
  if (session.empty() && !agent.empty() && !root.empty())
    session = agents::agentSessionByDeclared(root, agent);

  AgentReport rep;
  bool fromSession = false;
  if (!session.empty() && agents::agentSessionGet(session, root, sdb)) {
    auto [r, ok] = sessionReportRefresh(root, sdb, session, now);
    if (ok) {
      rep = std::move(r);
      fromSession = true;
    }
  }
  if (!fromSession) {
    SysTime prev = lastReportTimeOf(sdb, {agent, session}, now);
    // The window starts at the previous report if that lies within the last 24 hours, else 24
    // hours back. With a previous report at 09:00 and now at 15:00 it covers six hours, so work
    // from before 09:00 is not counted a second time.
    SysTime from = now - std::chrono::hours(24);
    if (prev != SysTime{} && prev >= from) from = prev;
    SessionWork w = workForAgent(sdb, agent, from, now, now);
    rep.ID = "r_" + std::to_string(unixNano(now));
    rep.TS = now;
    rep.Day = formatLocal(now, "%Y-%m-%d");
    rep.Agent = agent;
    rep.Session = session;
    rep.Source = "zorvane";
    rep.Updated = now;
    // Both figures are copied out of w before it is moved into rep.Work.
    rep.Calls = w.Tools;
    rep.CallsTotal = w.Zorvane;
    rep.Work = std::move(w);
  }

  // Locked after the measuring is done, and held across the lookup and the write so that no other
  // holder of this lock can change the row between them.
  std::lock_guard lk(reportsMu());
  // A stored row with this ID replaces rep as a whole, and the lines below then overwrite single
  // fields. A report without a vote or without notes thus keeps the earlier ones, while topic and
  // memory are replaced even by empty values.
  if (std::optional<AgentReport> stored = getAgentReportByID(sdb, rep.ID)) rep = std::move(*stored);
  if (!agent.empty()) rep.Agent = agent;
  rep.Topic = std::string(topic);
  rep.Memory = std::string(memoryID);
  if (parsed->vote > 0) rep.Vote = parsed->vote;
  if (!parsed->notes.empty()) rep.Notes = parsed->notes;
  rep.Updated = now;
  if (Status st = upsertAgentReport(sdb, rep); !st.isOk()) {
    out.notices.push_back("report not saved: " + st.message());
    return out;
  }
  std::string line = fmt::format("report {}: {}; measured by Zorvane: ", rep.ID,
                                 rep.Vote > 0 ? fmt::format("vote {}/10", rep.Vote) : "no vote");
  if (rep.Work) line += workLine(*rep.Work);
  line += " (kept on this machine; the end of the session refreshes the numbers)";
  out.lines.push_back(std::move(line));
  return out;
}

}  // namespace zv::reports
