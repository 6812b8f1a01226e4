// The text form of the session tree and its short labels.
#include <fmt/format.h>

#include <cstdio>

#include "base/brand.h"
#include "base/text.h"
#include "sessiontree/sessiontree.h"

namespace zv::sessiontree {

namespace {

constexpr std::string_view kDotSep = " \xC2\xB7 ";  // " · "
constexpr std::string_view kMiddleDot = "\xC2\xB7";

std::string oneDecimal(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return buf;
}

std::string clockHM(SysTime t) {
  return formatLocal(t, "%H:%M");
}

void joinPart(std::string& out, std::string_view part) {
  if (!out.empty()) out += kDotSep;
  out += part;
}

// "2025-03-04" → "04/03"; any other text as it is.
std::string dayMonth(const std::string& d) {
  auto digit = [&](size_t i) { return d[i] >= '0' && d[i] <= '9'; };
  const bool shaped = d.size() == 10 && d[4] == '-' && d[7] == '-' && digit(0) && digit(1) &&
                      digit(2) && digit(3) && digit(5) && digit(6) && digit(8) && digit(9);
  return shaped ? d.substr(8, 2) + "/" + d.substr(5, 2) : d;
}

}  // namespace

std::string stTok(int64_t n) {
  if (n >= 1000000) return oneDecimal(static_cast<double>(n) / 1e6) + "M";
  if (n < 1000) return std::to_string(n);
  return oneDecimal(static_cast<double>(n) / 1e3) + "K";
}

std::string stDur(double minutes) {
  const int64_t m = static_cast<int64_t>(minutes + 0.5);
  if (m < 60) return std::to_string(m) + "m";
  return fmt::format("{}h{:02}m", m / 60, m % 60);
}

std::string stRename(std::string_view text, std::string_view oldLabel, std::string_view newLabel) {
  if (!hasPrefix(text, oldLabel)) return std::string(text);
  std::string_view rest = text.substr(oldLabel.size());
  if (!rest.empty() && (rest[0] != ' ' || hasPrefix(rest.substr(1), kMiddleDot)))
    return std::string(text);
  std::string out(newLabel);
  out += rest;
  return out;
}

std::vector<STSession> stFind(const std::vector<STSession>& sessions, std::string_view key) {
  for (const STSession& s : sessions) {
    if (equalFold(s.ID, key) || equalFold(s.Agent, key)) return {s};
    std::vector<STSession> found = stFind(s.Children, key);
    if (!found.empty()) return found;
  }
  return {};
}

std::string stSessionLine(const STSession& s) {
  std::string out;
  std::string label = s.Agent;
  if (!equalFold(s.Agent, s.ID) && !s.Person) label += " (" + s.ID + ")";
  if (s.Sub) {
    label = "\xE2\x86\xB3 " + label;  // "↳ "
    if (!s.SubType.empty()) label += " [" + s.SubType + "]";
  }
  joinPart(out, label);
  if (!s.AgentType.empty()) joinPart(out, s.AgentType);
  if (!s.Model.empty())
    joinPart(out, s.Model);
  else if (s.Sub)
    joinPart(out, "model \xE2\x80\x94");                              // "model —"
  joinPart(out, clockHM(s.Start) + "\xE2\x80\x93" + clockHM(s.End));  // en dash
  joinPart(out, stDur(s.DurationMin));
  if (!s.StartedOn.empty()) joinPart(out, "iniziata il " + dayMonth(s.StartedOn));
  if (s.Tokens > 0) {
    std::string t = stTok(s.Tokens) + " tok";
    if (s.CostKnown) {
      char buf[64];
      std::snprintf(buf, sizeof buf, " $%.2f", s.CostUSD);
      t += buf;
    }
    joinPart(out, t);
  }
  if (s.Report) {
    const STReport& r = *s.Report;
    std::string t = fmt::format("{} steps, {} reads ({} re-read), {} edits", r.Steps, r.Reads,
                                r.Rereads, r.Edits);
    if (r.Vote > 0) t += fmt::format(", vote {}/10", r.Vote);
    joinPart(out, t);
  }
  if (s.Task) {
    const std::string key = s.Task->Key.empty() ? s.Task->ID : s.Task->Key;
    joinPart(out, fmt::format("task {} ({}%)", key, s.Task->Pct));
  }
  if (s.Open) joinPart(out, "open");
  return out;
}

std::string stNodeLine(const STNode& n) {
  std::string title = n.Title;
  if (!n.Range.empty() && (n.Kind == "read" || n.Kind == "edit"))
    title += std::string(kDotSep) + n.Range;
  if (n.Reread) title += std::string(kDotSep) + "re-read";
  if (n.Claim == "other")
    title += std::string(kDotSep) + "inside the claim of " + n.ClaimBy;
  else if (n.Claim == "none")
    title += std::string(kDotSep) + "not claimed";
  return fmt::format("{} {:<13} {}", formatLocal(n.At, "%H:%M:%S"), n.Kind, title);
}

namespace {

void sessionBlock(std::string& out, const STSession& s, const std::string& prefix) {
  out += prefix + "\xE2\x96\xA0 " + stSessionLine(s) + "\n";  // "■ "
  const std::string q = prefix + "\xE2\x94\x82  ";            // "│  "
  for (const STNode& n : s.Nodes)
    out += q + stNodeLine(n) + "\n";
  if (s.More)
    out += fmt::format("{}\xE2\x80\xA6 {} more (session={}&limit={})\n", q,
                       s.NodesTotal - static_cast<int64_t>(s.Nodes.size()), s.ID, kSTLimitMax);
  for (const STSession& c : s.Children)
    sessionBlock(out, c, q);
}

}  // namespace

std::string sessionTreeText(const std::string& project, const std::string& day,
                            const std::optional<std::vector<STDay>>& days) {
  std::string out = project + std::string(kDotSep) + day + "\n";
  if (!days) return out;
  for (const STDay& d : *days) {
    if (d.Sessions.empty()) out += "(no session this day)\n";
    for (const STSession& s : d.Sessions)
      sessionBlock(out, s, "");
    if (d.System && !d.System->empty()) {
      out += fmt::format("\xE2\x96\xA0 System ({})\n", brand::kName);
      for (const STNode& n : *d.System)
        out += "\xE2\x94\x82  " + stNodeLine(n) + "\n";
    }
  }
  return out;
}

}  // namespace zv::sessiontree
