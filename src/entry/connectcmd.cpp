/*
 * Turns the words after `connect` into one of three paths: the automatic-connect choice, the
 * status report, or a connect/remove run over the chosen tools. cmdConnectCLI parses all arguments
 * first, then checks the scope, and only then picks the path, so a bad option or scope stops the
 * command before any work. Status and runs go through the connect engine in this process, with an
 * environment whose `seen` callback asks the daemon's port. The automatic choice goes to the
 * daemon over loopback HTTP and falls back to the mode file. The print functions build whole
 * strings, which are written to standard output in one piece, while messages go through err.
 */
#include "entry/connectcmd.h"

#include <filesystem>

#include "base/brand.h"
#include "base/config.h"
#include "base/json.h"
#include "base/log.h"
#include "base/loopbackhttp.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "connect/auto.h"

namespace zv::entry {

namespace {

using namespace connect;

constexpr std::string_view kDash = "\xE2\x80\x94";  // U+2014

// Left-justified to width characters, as printf's %-Ns counts them.
std::string pad(const std::string& s, size_t width) {
  // Counting bytes would misalign the column: a two-byte "é" fills one place on the screen.
  size_t n = runeCount(s);
  // Longer text is returned whole, never cut, and the test also keeps width - n from wrapping
  // round. The 39-character "no (usage unknown: daemon off or older)" in a column of 34 pushes the
  // rest of its row 5 places to the right.
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string statusWord(const std::string& s) {
  if (s == "excluded") return "excluded by the project";
  if (s == "connected") return "connected";
  if (s == "to_update") return "to update";
  if (s == "to_connect") return "to connect";
  if (s == "not_installed") return "not installed";
  if (s == "seen_not_connected") return "seen here, NOT connected";
  // A status word without a phrase here is printed as it stands, so a new one still shows up in
  // the table.
  return s;
}

// Joins the evidence of use in a fixed order: markers, last sighting, settings override. Markers
// "a" and "b" with no sighting give "a, b".
std::string usedHereText(const connectProvStatus& p) {
  std::vector<std::string> parts = p.Markers;
  if (p.SeenAt) parts.push_back("seen " + formatLocal(*p.SeenAt, "%d/%m %H:%M"));
  if (!p.Override.empty()) parts.push_back("settings: " + p.Override);
  // Without evidence, "no" is claimed only when the sightings could be asked for; otherwise the
  // cell says that usage is unknown.
  if (parts.empty()) return p.SeenKnown ? "no" : "no (usage unknown: daemon off or older)";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i)
    out += (i ? ", " : "") + parts[i];
  return out;
}

// Writes by length, so a null byte inside the text doesn't cut it short, and flushes at once so
// that the text doesn't wait in the buffer.
void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Standard error of a command points at the null device: messages for the
// person go to the console stream.
void err(const std::string& s) {
  consolePrint(s);
}

}  // namespace

std::string connectUsage() {
  const std::string name(brand::kBinary);
  return "usage: " + name + " connect [status|claude|codex|gemini|cursor|all] [options]\n" + "\n" +
         "Writes the Zorvane MCP server, hooks and skills straight into each AI tool's own\n"
         "config (a merge, with a dated backup in ~/.zorvane/backups), keeps them at the\n"
         "app's version at every start, and takes them out with --remove.\n"
         "\n"
         "  status             (default) what is installed, used here, connected\n"
         "  all                every provider installed on this computer or used in the project\n"
         "  auto [on|off]      automatic connect: show it, allow it or decline it\n"
         "  --project <root>   the project (detection; the target of --scope=project). Default: "
         "the current folder\n"
         "  --scope=project    write into the project's files instead of the home (.mcp.json, "
         ".claude/settings.local.json, ...)\n"
         "  --dry-run          print what would change, change nothing\n"
         "  --remove           take out exactly what Zorvane wrote (restores the backup when the "
         "file is untouched)\n"
         "  --json             machine-readable output\n";
}

// Builds the report as one string, leaving out the bash kind, warning and project parts when they
// are empty. The e2e test compares this text exactly, spaces included.
std::string connectPrintStatus(const connectStatusAll& st) {
  std::string o;
  o += "Zorvane connect " + std::string(kDash) + " port " + st.Port + ", scripts " + st.HooksDir +
       " (" + st.Assets + ")\n";
  o += "bash for the hooks: " + st.Bash.Path;
  if (!st.Bash.Kind.empty()) o += " (" + st.Bash.Kind + ")";
  o += "\n";
  if (!st.Bash.Warning.empty()) o += "  ! " + st.Bash.Warning + "\n";
  if (!st.Root.empty()) o += "project: " + st.Root + "\n";
  o += "\n";
  auto row = [](const std::string& a, const std::string& b, const std::string& c,
                const std::string& d) {
    // The status starts after 12 + 1 + 10 + 1 + 34 + 1 = 59 characters as long as no cell
    // overflows. It comes last and unpadded, so rows have no trailing blanks.
    return pad(a, 12) + " " + pad(b, 10) + " " + pad(c, 34) + " " + d + "\n";
  };
  o += row("PROVIDER", "INSTALLED", "USED HERE", "STATUS");
  for (const auto& p : st.Providers) {
    std::string status = statusWord(p.Status);
    if (p.Connected && p.Scope == "project") status += " (project)";
    o += row(p.Label, p.Machine.Installed ? "yes" : "no", usedHereText(p), status);
    if (!p.Plugin.empty()) {
      std::string list;
      for (size_t i = 0; i < p.Plugin.size(); ++i)
        list += (i ? "; " : "") + p.Plugin[i];
      o += "  ! the plugin is also active: " + list + ". " + agents::kHooksFixText + "\n";
    }
  }
  o += "\nConnect: " + std::string(brand::kBinary) +
       " connect all   (preview: --dry-run; undo: --remove)\n";
  return o;
}

// Only the results and dryRun shape the text; the unnamed parameters are accepted and ignored.
// Scope and direction are read from each result instead.
std::string connectPrintResults(const std::vector<connectResult>& results, const std::string&,
                                const std::string&, bool dryRun, bool, const connectEnv&) {
  if (results.empty())
    return "nothing to do: no provider installed or used here (`" + std::string(brand::kBinary) +
           " connect status`).\n";
  std::string o;
  if (dryRun) o += "DRY RUN " + std::string(kDash) + " nothing is written.\n";
  for (const auto& r : results) {
    o += r.Label + (r.Remove ? ": remove" : ": connect");
    if (r.Scope == "project") o += " (project " + r.Root + ")";
    o += "\n";
    // The width of 9 fits "unchanged" exactly; "create" gets 3 blanks of padding plus the
    // separator, so file names line up.
    for (const auto& s : r.Steps)
      o += "  " + pad(s.Action, 9) + " " + s.File + " " + std::string(kDash) + " " + s.What + "\n";
    for (const auto& n : r.Notes)
      o += "  ! " + n + "\n";
    // The error follows the steps and notes of its own tool, and the loop goes on to the next
    // tool.
    if (!r.Error.empty()) o += "  ERROR: " + r.Error + "\n";
  }
  if (!dryRun) o += "Restart the AI tool (new session) so it reads its config again.\n";
  return o;
}

namespace {

// A text member of a JSON object; "" when absent or of another kind.
std::string textOf(const Json& j, const char* key) {
  // The order matters: operator[] on a const object needs an existing key, and get<std::string>
  // throws on another type.
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

// `connect auto [on|off]`: asked of the running daemon, which connects
// what is eligible at once; without a daemon the choice is read from or
// written to the mode file, and applies from the next start.
int connectAutoCLI(const std::string& choice, bool json) {
  const std::string port = defaultConnectEnv().port;
  LoopbackRequest req;
  // A port that fails validPort is replaced by the default before the conversion, because the
  // result is dereferenced unchecked.
  req.port = *portNumber(validPort(port) ? port : std::string(kDefaultPort));
  req.hosts = {"127.0.0.1"};
  // Reading the mode should be quick, while a change may wait for the daemon to connect several
  // tools before it answers.
  req.timeoutSeconds = choice.empty() ? 5 : 120;
  req.maxBodyBytes = size_t{16} << 20;
  if (choice.empty()) {
    req.method = "GET";
    req.target = "/api/connect";
  } else {
    req.method = "POST";
    req.target = "/api/connect/auto";
    req.headers = {{"Content-Type", "application/json"}};
    // The consent has to be a JSON boolean: the route rejects a number such as 1 as invalid JSON.
    req.body = std::string("{\"consent\":") + (choice == "on" ? "true" : "false") + "}";
  }
  LoopbackAnswer a = loopbackExchange(req);
  // Parsing with exceptions off turns a malformed body into a value that is not an object, which
  // the error branch below catches.
  Json j = a.status != 0 ? Json::parse(a.body, nullptr, false) : Json();
  std::string mode;
  Json results = Json::array();
  // Status 0 is taken as no daemon answering. The choice is saved first and the mode read back
  // afterwards, so the printed mode is the stored one.
  if (a.status == 0) {
    if (!choice.empty()) {
      if (Status st = connectAutoSet(choice == "on"); !st.isOk()) {
        err(st.message() + "\n");
        return 1;
      }
    }
    mode = connectAutoState();
  } else if (a.status != 200 || !j.is_object()) {
    // Prefers the daemon's own error text and falls back to the raw body when the answer is not an
    // object with an "error" member.
    err((j.is_object() && j.contains("error") ? textOf(j, "error") : a.body) + "\n");
    return 1;
  } else {
    mode = textOf(j, "auto");
    if (j.contains("results") && j["results"].is_array()) results = j["results"];
  }
  if (json) {
    out(encodeJSONIndent(Json{{"auto", mode}, {"results", results}}, 2) + "\n");
    return 0;
  }
  std::string o = "automatic connect: " + mode;
  if (mode == "ask")
    o += " (not chosen yet: " + std::string(brand::kBinary) + " connect auto on|off)";
  o += "\n";
  if (a.status == 0 && !choice.empty())
    o += "The daemon is not running: it applies the choice at its next start.\n";
  // Results stay an empty array when the mode was only read or the daemon is off, so nothing is
  // listed.
  for (const auto& r : results) {
    o += textOf(r, "label") + ": ";
    std::string e = textOf(r, "error");
    o += e.empty() ? "connected\n" : "ERROR: " + e + "\n";
  }
  out(o);
  for (const auto& r : results)
    if (!textOf(r, "error").empty()) return 1;
  return 0;
}

}  // namespace

int cmdConnectCLI(std::string_view, const CommandArgs& args) {
  bool dryRun = false, remove = false, json = false;
  std::string root, scope, action, autoChoice;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "auto") {
      action = a;
      // Only "on" or "off" is consumed as the choice. Any other next word is parsed in its own
      // right and, if it is a tool word, replaces "auto" as the action.
      if (i + 1 < args.size() && (args[i + 1] == "on" || args[i + 1] == "off"))
        autoChoice = args[++i];
    } else if (a == "--dry-run" || a == "-n") {
      dryRun = true;
    } else if (a == "--remove" || a == "--uninstall") {
      remove = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--project" && i + 1 < args.size()) {
      root = args[++i];
    } else if (hasPrefix(a, "--project=")) {
      // Skips the 10 characters of "--project=", so "--project=/x" gives "/x". An empty value
      // means the current folder, as if the option were absent.
      root = a.substr(10);
    } else if (a == "--scope" && i + 1 < args.size()) {
      scope = args[++i];
    } else if (hasPrefix(a, "--scope=")) {
      scope = a.substr(8);
    } else if (a == "-h" || a == "--help" || a == "help") {
      out(connectUsage());
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      // A trailing "--project" or "--scope" without its value ends up here too, since their
      // branches require a following argument.
      err("unknown option: " + a + "\n");
      out(connectUsage());
      return 2;
    } else {
      // The last word wins: "claude codex" acts on codex alone.
      action = a;
    }
  }
  if (!scope.empty() && scope != "user" && scope != "project") {
    err("--scope is user or project\n");
    return 2;
  }
  if (action == "auto") return connectAutoCLI(autoChoice, json);
  std::error_code ec;
  // The error_code overload doesn't throw if the current folder is gone; root then stays empty and
  // the status omits its project line.
  if (root.empty()) root = std::filesystem::current_path(ec).string();
  if (!root.empty()) {
    auto abs = std::filesystem::absolute(root, ec);
    if (!ec) root = abs.string();
  }
  connectEnv env = defaultConnectEnv();
  const std::string port = env.port;
  // The port is captured by value, so the callback doesn't depend on the lifetime of env or of the
  // local string.
  env.seen = [port](const std::string& r) { return connectSeenCLI(r, port); };
  env.emit = nullptr;
  env.projects = nullptr;
  // Status takes precedence over --remove and --dry-run, which have no effect on it.
  if (action.empty() || action == "status") {
    auto st = connectStatus(root, env);
    out(json ? encodeJSONIndent(connectStatusJson(st), 2) + "\n" : connectPrintStatus(st));
    return 0;
  }
  // Two kinds of failure: a refused request, such as an unknown tool word, has no results and
  // exits with 2, while a tool that failed carries its error inside the results.
  auto results = connectRun(action, scope, root, dryRun, remove, env);
  if (!results.isOk()) {
    err(results.status().message() + "\n");
    return 2;
  }
  out(json ? encodeJSONIndent(connectResultsJson(*results), 2) + "\n"
           : connectPrintResults(*results, scope, root, dryRun, remove, env));
  // Checked after printing, so the tools that succeeded are reported even when the exit code is 1.
  for (const auto& r : *results)
    if (!r.Error.empty()) return 1;
  return 0;
}

}  // namespace zv::entry
