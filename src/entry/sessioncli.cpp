/*
 * Turns the words after a command into query values, sends one request to the daemon and prints
 * the answer as text or as it came. The query builders and the text makers do no input or output
 * of their own, so they can be tested without a daemon. The text makers return an empty string for
 * a body they cannot lay out, and the commands then show the body itself. The commands return the
 * exit code, which is 1 after a usage text.
 */
#include "entry/sessioncli.h"

#include <cstdio>

#include "base/brand.h"
#include "base/json.h"

#include <fmt/format.h>

namespace zv::entry {

namespace {

// Flushes at once, so the text is out before anything printed later by other means.
void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// A text shorter than the prefix compares unequal, since substr cuts the count to what is there.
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

const char* const kOverviewUsage =
    "usage: zorvane overview <projectid> [YYYY-MM-DD] [--to=YYYY-MM-DD] [--node=<id>] "
    "[--view=member|manager|team] [--res=min|hour] [--format=json]\n";

// "HH:MM" of an RFC 3339 text ("" when it has no clock part), and the day
// when it differs from the given one.
std::string clock(const std::string& t, const std::string& day) {
  // Index 10 and the five characters from 11 exist only from 16 characters on. The clock is cut
  // from the text with no time zone conversion: for the day 2026-03-05,
  // "2026-03-04T08:00:00+01:00" gives "03-04 08:00".
  if (t.size() < 16 || t[10] != 'T') return "";
  std::string out = t.substr(11, 5);
  if (t.substr(0, 10) != day) out = t.substr(5, 5) + " " + out;
  return out;
}

// A missing key and a value of another type both read as "", so a caller can leave a part out by
// testing for empty.
std::string textOf(const Json& j, const char* k) {
  const Json* v = findKey(j, k);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Both the lookup keys in the answer's "removed" object and the order in which the rows are
// printed. A bucket not listed here gets no line, though the total may still count it.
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
  // Text is the default that --format=json takes away again; another value, such as --format=xml,
  // leaves it in place.
  q["format"] = {"text"};
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The numbers given to substr are the lengths of the prefixes: "--limit=50" cut at 8 leaves
    // "50". The bare "--" test has to come after the known options, or it would swallow them.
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

QueryValues overviewQuery(const CommandArgs& words) {
  QueryValues q;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The inner loop cannot continue the outer one, so this carries the match out and keeps an
    // option from being taken for the day.
    bool named = false;
    for (const char* k : {"to", "node", "view", "res"}) {
      const std::string flag = std::string("--") + k + "=";
      if (startsWith(w, flag)) {
        q[k] = {w.substr(flag.size())};
        named = true;
      }
    }
    // This also drops --format=json, which cmdOverviewCLI looks for itself and which is not sent.
    if (named || startsWith(w, "--")) continue;
    q["day"] = {w};
  }
  return q;
}

std::string overviewText(std::string_view body) {
  Result<Json> j = parseJSON(body);
  // The check for "node" must come before v["node"]: on a const object, that operator requires the
  // key to exist.
  if (!j.isOk() || !j->is_object() || !findKey(*j, "node")) return "";
  const Json& v = *j;
  const Json& node = v["node"];
  const std::string day = textOf(v, "day");
  std::string out = textOf(v, "project") + " · " + textOf(node, "title") + " (" +
                    textOf(v, "view") + ", " + textOf(v, "res") + ")\n";
  // A path of one crumb is left out; two or more are joined, as in "A › B".
  if (const Json* p = findKey(v, "path"); p && p->is_array() && p->size() > 1) {
    std::string path;
    for (const Json& c : *p)
      path += (path.empty() ? "" : " › ") + textOf(c, "title");
    out += path + "\n";
  }
  if (const Json* n = findKey(v, "now"); n && n->is_object()) {
    // A count missing from "now" prints as 0.
    out += fmt::format("now: {} working, {} waiting, {} idle, {} with errors, {} off plan",
                       n->value("working", 0), n->value("waiting", 0), n->value("idle", 0),
                       n->value("errors", 0), n->value("off_plan", 0));
    if (const Json* late = findKey(*n, "late"); late && late->is_array() && !late->empty()) {
      std::string keys;
      for (const Json& k : *late)
        if (k.is_string()) keys += (keys.empty() ? "" : ", ") + k.get<std::string>();
      out += "; late: " + keys;
    }
    out += "\n";
  }
  const Json* kids = findKey(v, "children");
  // The header and the totals are still returned, so an empty window is printed as text and not
  // taken for an unreadable body.
  if (!kids || !kids->is_array() || kids->empty()) return out + "(nothing in this window)\n";
  for (const Json& c : *kids) {
    std::string line = "  " + textOf(c, "kind") + "  ";
    if (const std::string k = textOf(c, "key"); !k.empty()) line += k + " ";
    line += textOf(c, "title");
    if (const std::string st = textOf(c, "state"); !st.empty()) line += "  [" + st + "]";
    const std::string a = clock(textOf(c, "from"), day), b = clock(textOf(c, "to"), day);
    // Without a start no time is shown, even if there is an end. Equal ends print once, so 09:00
    // to 09:00 is "09:00" and not a range.
    if (!a.empty()) line += "  " + a + (b.empty() || b == a ? "" : "–" + b);
    // The expected share is looked at only when "done" is an integer, so it never stands alone: 40
    // and 60 give "40% of 60% expected".
    if (const Json* d = findKey(c, "done"); d && d->is_number_integer()) {
      line += fmt::format("  {}%", d->get<int64_t>());
      if (const Json* e = findKey(c, "expected"); e && e->is_number_integer())
        line += fmt::format(" of {}% expected", e->get<int64_t>());
    }
    line += "  " + textOf(c, "id");
    out += line + "\n";
  }
  return out;
}

int cmdOverviewCLI(std::string_view, const CommandArgs& words) {
  if (words.empty()) {
    out(kOverviewUsage);
    return 1;
  }
  const QueryValues q = overviewQuery(words);
  bool json = false;
  for (const std::string& w : words)
    if (w == "--format=json") json = true;
  const std::string path = cliProjectPath(words[0], "overview") + "?" + encodeQueryValues(q);
  APIAnswer a = apiReq("GET", path);
  // Errors go the same way as wanted JSON, and cliPrintAnswer then decides the exit code.
  if (json || a.status != 200) return cliPrintAnswer(a, true);
  const std::string text = overviewText(a.body);
  if (text.empty()) return cliPrintAnswer(a, true);
  out(text);
  return 0;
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
  // The type of the default sets the type of the result; a plain 0 would read the total as int.
  // The total is the daemon's own and is not summed from the buckets below.
  const int64_t total = r.value("total", int64_t{0});
  std::string o = "session " + r.value("session", std::string()) + " " +
                  (dry ? "dry run, nothing deleted:" : "deleted") + " — " + std::to_string(total) +
                  " rows (" + codes + ")\n";
  const Json* removed = findKey(r, "removed");
  // Walking the table and not the object keeps the order fixed and lets a missing bucket count as
  // 0, which prints no line.
  for (const char* name : kNames) {
    int64_t n = 0;
    if (removed != nullptr && removed->is_object()) {
      const Json* v = findKey(*removed, name);
      if (v != nullptr && v->is_number_integer()) n = v->get<int64_t>();
    }
    if (n <= 0) continue;
    char line[96];
    // The longest name has 18 characters and is padded to 20, so with 19 digits at most a line
    // stays well below the 96 bytes.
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
  // The size is tested first, so words[0] is not read from an empty list. Three words are the
  // least: delete, the project and the code.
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
      // Unlike the other two commands, an unknown option stops here before any request: a mistyped
      // --dry-run must not become a real deletion.
      out(std::string(brand::kLogPrefix) + " session: unknown option " + w + "\n");
      return 1;
    }
  }
  APIAnswer a = apiReq(
      "DELETE", "/api/agents/sessions/" + escapePathSegment(words[2]) + "?" + encodeQueryValues(q));
  // No HTTP answer has status 0, so there is no body to print.
  if (a.status == 0) return 1;
  if (a.status >= 400) {
    // Ends the output with exactly one added newline if the body lacks it; empty() is asked first
    // because back() needs a character.
    out(a.body + (a.body.empty() || a.body.back() != '\n' ? "\n" : ""));
    return 1;
  }
  if (json) {
    out(a.body + (a.body.empty() || a.body.back() != '\n' ? "\n" : ""));
    return 0;
  }
  std::string text = sessionDeleteText(a.body);
  // The daemon did not refuse here, its answer just could not be read, so exit code 1 does not
  // prove that nothing was deleted.
  if (text.empty()) {
    out(a.body + "\n");
    return 1;
  }
  out(text);
  return 0;
}

}  // namespace zv::entry
