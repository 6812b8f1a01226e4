/*
 * Turns the words after agenda into one request to the daemon or into a refusal text, then carries
 * it out. Planning is kept apart from sending: agendaCLIPlan works only from its words and the
 * given time, so it can be tested without a daemon, while cmdAgendaCLI supplies the clock and
 * hands the plan to runCLIPlan. Word counts and whole numbers are checked here; ids, repeat words
 * and the dates given as flags go on to the daemon unchecked.
 */
#include "entry/agendacli.h"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/civildate.h"
#include "base/json.h"
#include "base/text.h"

namespace zv::entry {

const char* const kAgendaUsage =
    "usage:\n"
    "  zorvane agenda add <title> --when=\"YYYY-MM-DD HH:MM\"|YYYY-MM-DD|today|tomorrow [HH:MM] "
    "[--repeat=daily|weekly|monthly] [--remind=<minutes>] [--project=<id>] [--notes=<text>]\n"
    "  zorvane agenda list [--days=7 | --from=D --to=E] [--open] [--project=<id>]\n"
    "  zorvane agenda done|undo|delete <id> [--occ=<occurrence>]\n"
    "  zorvane agenda snooze <id> <minutes|tomorrow>\n"
    "  zorvane agenda diary [YYYY-MM-DD] [text\xE2\x80\xA6]\n";

namespace {

// The whole word must be a number: "30" and "-1" pass, while "", "30m", "+5" and values beyond 64
// bits give nullopt.
std::optional<int64_t> integerWord(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

CLIPlan request(std::string method, std::string path, QueryValues q = {},
                std::optional<Json> body = std::nullopt) {
  return cliRequest(std::move(method), std::move(path), std::move(q),
                    body ? std::optional<std::string>(encodeJSON(*body)) : std::nullopt);
}

std::string dayAfter(SysTime now, int64_t days) {
  return formatCivilDate(civilFromDays(daysFromCivil(localCivil(now).date) + days));
}

}  // namespace

CLIPlan agendaCLIPlan(const CommandArgs& words, SysTime now) {
  const CLIPlan usage = cliRefusal(kAgendaUsage);
  if (words.empty()) return usage;
  const std::string& op = words[0];
  const CommandArgs rest(words.begin() + 1, words.end());
  const QueryFlagWords f =
      cliTakeQueryFlags(rest, {"when", "date", "time", "repeat", "remind", "project", "notes",
                               "days", "from", "to", "open", "occ"});
  auto flag = [&](const char* name) -> std::string {
    auto it = f.flags.find(name);
    return it == f.flags.end() || it->second.empty() ? "" : it->second.front();
  };
  // flag gives "" both for a missing flag and for an empty one; this tells the two apart.
  auto given = [&](const char* name) { return f.flags.count(name) > 0; };
  const std::vector<std::string>& pos = f.positional;
  // Escaping keeps the id one path segment: a/b becomes a%2Fb.
  const std::string item = pos.empty() ? "" : "/api/agenda/" + escapePathSegment(pos[0]);

  if (op == "add") {
    const std::string title(trimSpace(cliJoinWords(pos)));
    std::string when = flag("when");
    // --when wins over --date, and --time counts only together with --date: 2024-05-01 and 9:00
    // give "2024-05-01 9:00".
    if (when.empty() && !flag("date").empty()) {
      when = flag("date");
      if (!flag("time").empty()) when += " " + flag("time");
    }
    if (title.empty() || when.empty()) return usage;
    Json body{{"title", title},
              {"when", when},
              {"repeat", flag("repeat")},
              {"notes", flag("notes")},
              {"project", flag("project")}};
    // Asked by presence, so an empty --remind is refused rather than ignored.
    if (given("remind")) {
      std::optional<int64_t> n = integerWord(flag("remind"));
      if (!n) return cliRefusal("--remind takes minutes\n");
      body["remind_before"] = *n;
    }
    return request("POST", "/api/agenda", {}, body);
  }
  if (op == "list") {
    QueryValues q{{"format", {"text"}}};
    if (const std::string days = flag("days"); !days.empty()) {
      std::optional<int64_t> n = integerWord(days);
      if (!n || *n < 0 || *n > 366) return cliRefusal("--days takes a number of days (0..366)\n");
      // Set before the loop below, so an explicit --from or --to replaces these ends. --days=3
      // covers today and the three days after it.
      q["from"] = {"today"};
      q["to"] = {dayAfter(now, *n)};
    }
    for (const char* key : {"from", "to", "project"})
      if (const std::string v = flag(key); !v.empty()) q[key] = {v};
    if (!flag("open").empty()) q["open"] = {"1"};
    return request("GET", "/api/agenda", q);
  }
  if (op == "done" || op == "undo") {
    if (pos.size() != 1) return usage;
    return request("POST", item + "/" + op, {}, Json{{"occ", flag("occ")}});
  }
  if (op == "delete") {
    if (pos.size() != 1) return usage;
    return request("DELETE", item);
  }
  if (op == "snooze") {
    if (pos.size() != 2) return usage;
    if (equalFold(pos[1], "tomorrow"))
      return request("POST", item + "/snooze", {}, Json{{"until", "tomorrow"}});
    std::optional<int64_t> n = integerWord(pos[1]);
    if (!n) return usage;
    return request("POST", item + "/snooze", {}, Json{{"minutes", *n}});
  }
  if (op == "diary") {
    std::string day = dayAfter(now, 0);
    size_t from = 0;
    // The first word counts as the date only if it parses as one; otherwise it stays part of the
    // text. Words left over mean writing, none mean reading.
    if (!pos.empty() && parseCivilDate(pos[0])) {
      day = pos[0];
      from = 1;
    }
    if (pos.size() > from)
      return request("POST", "/api/agenda/diary", {},
                     Json{{"date", day}, {"text", cliJoinWords(pos, from)}});
    return request("GET", "/api/agenda/diary", {{"date", {day}}});
  }
  return usage;
}

int cmdAgendaCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(agendaCLIPlan(words, nowTime()));
}

}  // namespace zv::entry
