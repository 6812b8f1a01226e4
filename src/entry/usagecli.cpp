/*
 * Turns the words after "usage" into one HTTP request to the program's API, or into a refusal with
 * a text to print. usageCLIPlan takes the operation from the first word, splits the rest into
 * flags and positional words, and picks method, path, query and body. It only builds the plan;
 * cmdUsageCLI hands it to runCLIPlan, so the mapping can be checked without sending anything.
 */
#include "entry/usagecli.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "base/json.h"

namespace zv::entry {

const char* const kUsageCLIUsage =
    "usage:\n"
    "  zorvane usage [--days=N | --month=YYYY-MM | --from=D [--to=E]] [--project=<id>]\n"
    "  zorvane usage project <id> [--days=N | --month=YYYY-MM | --from=D [--to=E]]\n"
    "  zorvane usage refresh|on|off|prices\n"
    "  zorvane usage insights|pattern|limits [--days=N | --month=YYYY-MM | --from=D [--to=E]] "
    "[--project=<id>]\n"
    "  zorvane usage members <project> --tool=claude_code|codex|gemini_cli [--from=D] [--to=E]\n"
    "  zorvane usage price <model> [--input=N] [--output=N] [--cache-write=N] "
    "[--cache-write-1h=N] [--cache-read=N] [--provider=<name>]\n"
    "  zorvane usage price-delete <model>\n"
    "  zorvane usage wipe --yes\n"
    "  zorvane usage costs <project> [--days=N | --month=YYYY-MM | --from=D [--to=E]]\n"
    "  zorvane usage budget <project> --monthly=N [--basis=real|api] [--alert=<percent>]\n"
    "  zorvane usage reshare <project>\n";

namespace {

// The whole text must be a number: "1.5" passes, while "12x" is refused because parsing stops at
// the x.
std::optional<double> number(const std::string& s) {
  // Without this check an empty text would count as 0, since strtod stops where it began and that
  // is also the end.
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// Without a body the request carries none, which differs from sending an empty object.
CLIPlan send(std::string method, std::string path, QueryValues q = {},
             std::optional<Json> body = std::nullopt) {
  return cliRequest(std::move(method), std::move(path), std::move(q),
                    body ? std::optional<std::string>(encodeJSON(*body)) : std::nullopt);
}

}  // namespace

CLIPlan usageCLIPlan(const CommandArgs& words) {
  const CLIPlan usage = cliRefusal(kUsageCLIUsage);
  // A first word that starts with "--" is a flag, so "--days=7" alone means the overview with no
  // operation, and no word is dropped below.
  const std::string op = words.empty() || words[0].rfind("--", 0) == 0 ? "" : words[0];
  const CommandArgs rest(words.begin() + (op.empty() ? 0 : 1), words.end());
  // One list of flags serves all operations; a flag that an operation does not look at has no
  // effect on its request.
  const QueryFlagWords f =
      cliTakeQueryFlags(rest, {"days", "month", "from", "to", "project", "input", "output",
                               "cache-write", "cache-write-1h", "cache-read", "provider", "yes",
                               "monthly", "basis", "alert", "tool"});
  // Returns the first value, or an empty text when the flag is absent or has none; use given to
  // tell these apart.
  auto flag = [&](const char* name) -> std::string {
    auto it = f.flags.find(name);
    return it == f.flags.end() || it->second.empty() ? "" : it->second.front();
  };
  auto given = [&](const char* name) { return f.flags.count(name) > 0; };
  const std::vector<std::string>& pos = f.positional;
  // Filled before the operation is known, and sent by those that report on a period.
  QueryValues period;
  for (const char* k : {"days", "month", "from", "to"})
    if (given(k)) period[k] = {flag(k)};

  if (op.empty()) {
    if (!pos.empty()) return usage;
    if (given("project")) period["project"] = {flag("project")};
    return send("GET", "/api/usage", period);
  }
  if (op == "project" || op == "costs") {
    if (pos.size() != 1) return usage;
    return send("GET", cliProjectPath(pos[0], op == "project" ? "usage" : "manager/costs"), period);
  }
  if (op == "members") {
    if (pos.size() != 1 || !given("tool")) return usage;
    // Takes from and to only, so the shared period with its days and month is not used.
    QueryValues q{{"project", {pos[0]}}, {"tool", {flag("tool")}}};
    for (const char* k : {"from", "to"})
      if (given(k)) q[k] = {flag(k)};
    return send("GET", "/api/usage/members", q);
  }
  // From here on only these four operations take positional words, so a stray word such as in
  // "wipe now" is refused before anything is sent.
  if (!pos.empty() && op != "price" && op != "price-delete" && op != "budget" && op != "reshare")
    return usage;
  if (op == "refresh") return send("POST", "/api/usage/refresh");
  if (op == "on" || op == "off")
    return send("POST", "/api/usage/settings", {}, Json{{"enabled", op == "on"}});
  // The operation is also the last part of the path, so these words must match the API's names.
  if (op == "insights" || op == "pattern" || op == "limits") {
    if (given("project")) period["project"] = {flag("project")};
    return send("GET", "/api/usage/" + op, period);
  }
  if (op == "prices") return send("GET", "/api/usage/" + op);
  if (op == "price") {
    if (pos.size() != 1) return usage;
    Json body{{"model", pos[0]}};
    if (given("provider")) body["provider"] = flag("provider");
    // Pairs each flag with its body key, since flags use dashes and the API underscores. Prices
    // not given are left out of the body.
    const std::pair<const char*, const char*> keys[] = {{"input", "input"},
                                                        {"output", "output"},
                                                        {"cache-write", "cache_write"},
                                                        {"cache-write-1h", "cache_write_1h"},
                                                        {"cache-read", "cache_read"}};
    for (const auto& [flagName, key] : keys) {
      if (!given(flagName)) continue;
      std::optional<double> v = number(flag(flagName));
      if (!v) return cliRefusal("--" + std::string(flagName) + " takes USD per million tokens\n");
      body[key] = *v;
    }
    return send("POST", "/api/usage/prices", {}, body);
  }
  if (op == "price-delete") {
    if (pos.size() != 1) return usage;
    return send("DELETE", "/api/usage/prices", {{"model", {pos[0]}}});
  }
  if (op == "wipe") {
    // Deletion needs an explicit --yes; without it no request is made.
    if (!given("yes"))
      return cliRefusal(
          "usage wipe deletes this machine's usage rows, read positions and daily usage events "
          "(collection stays off); add --yes\n");
    return send("DELETE", "/api/usage");
  }
  if (op == "budget") {
    if (pos.size() != 1) return usage;
    // Made an object at once, so that a call with no flags sends {} and not null.
    Json body = Json::object();
    if (given("monthly")) {
      std::optional<double> v = number(flag("monthly"));
      if (!v) return cliRefusal("--monthly takes US dollars\n");
      body["monthly_usd"] = *v;
    }
    if (given("basis")) body["basis"] = flag("basis");
    if (given("alert")) {
      std::optional<double> v = number(flag("alert"));
      // Casting drops the fraction, so 12.5 becomes 12, differs and is refused, while 80 stays
      // equal and is sent as an integer.
      if (!v || *v != static_cast<double>(static_cast<int64_t>(*v)))
        return cliRefusal("--alert takes a whole percent\n");
      body["alert_pct"] = static_cast<int64_t>(*v);
    }
    return send("POST", cliProjectPath(pos[0], "manager/costs/budget"), {}, body);
  }
  if (op == "reshare") {
    if (pos.size() != 1) return usage;
    return send("POST", cliProjectPath(pos[0], "manager/costs/reshare"));
  }
  // Reached by an unknown operation without further words.
  return usage;
}

int cmdUsageCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(usageCLIPlan(words));
}

}  // namespace zv::entry
