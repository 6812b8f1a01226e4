/*
 * Builds the answer for a path nothing serves and the result of operations run by agents.
 * writeNotFound first turns browser page loads away with a redirect, then joins the endpoint list
 * with the hint from perProjectRouteHint into one JSON error. The hint rests on a word set built
 * once on first use; the other texts are made anew on each call. writeToolResult stands apart: it
 * fills one JSON object in layers, later ones overwriting earlier ones, and sorts the keys before
 * writing.
 */
#include "web/notfound.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>

#include "base/brand.h"
#include "base/http_iface.h"
#include "base/text.h"
#include "projects/teamstub.h"
#include "web/guards.h"

namespace zv::web {

namespace {

// The pieces are joined without a separator, so each line but the last must end in a blank;
// otherwise "config" and "context" would fuse into "configcontext" and neither would match. A
// per-project route whose word is not listed here gets no hint.
constexpr std::string_view kRouteWordList =
    "activate bootstrap brief claim claims codemap codemap-revoke codemaps collab compare config "
    "context db-archive db-stats doc docs edit events exclude-add exclude-remove fact facts "
    "file-copy file-delete file-edit file-move file-raw file-save files filetree get git-branch "
    "git-branches git-commit git-commit-files git-diff git-dir git-file-diff git-log git-push "
    "git-run git-safe-dir git-setup git-status history index-control journal manager map "
    "memories memory memory-migrate move msg mytasks note notes path-add path-remove procedure "
    "progress read readcomp reinit remove rename reports reveal review-plan savings seen set "
    "stats syslog syslog-dates tasks tool topics query grep outline symbol flow domain tree "
    "overview event task timeline";

// The static is filled once, and C++ makes that safe when several threads arrive first together.
// std::less<> lets count take a string_view without building a string.
const std::set<std::string, std::less<>>& perProjectRouteWords() {
  static const std::set<std::string, std::less<>> words = [] {
    std::set<std::string, std::less<>> s;
    std::string_view list = kRouteWordList;
    while (!list.empty()) {
      size_t sp = list.find(' ');
      std::string_view w = list.substr(0, sp);
      // Skips the empty word that a doubled or trailing blank would give.
      if (!w.empty()) s.emplace(w);
      if (sp == std::string_view::npos) break;
      list.remove_prefix(sp + 1);
    }
    return s;
  }();
  return words;
}

// Holds views only, so each text must outlive the rows.
struct EndpointRow {
  std::string_view method, path, desc;
};

std::string mapDesc() {
  return "everything " + std::string(brand::kName) + " knows: topics, codemaps, todos, facts";
}

}  // namespace

std::string notFoundEndpointText(std::string_view path, std::string_view port) {
  // Kept in a local because its row stores just a view; a temporary passed straight into the table
  // would be gone before the loop reads it.
  const std::string map = mapDesc();
  const EndpointRow rows[] = {
      {"GET", "/", "dashboard HTML"},
      {"GET", "/api/projects", "list projects"},
      {"POST", "/api/project/add", "add a project {name?,path}"},
      {"POST", "/api/project/{id}/rename|move|remove",
       "{name} | {path} | {delete_index_data?}; files are never touched"},
      {"GET", "/api/project/{id}/stats", "index statistics"},
      {"GET", "/api/project/{id}/query?q=...", "search symbols"},
      {"GET", "/api/project/{id}/grep?q=...",
       "grep files; &path= &exclude= &kind=code|docs &offset= &limit= &re=1|0 &worktree="},
      {"GET", "/api/project/{id}/flow?name=...", "call tree"},
      {"GET", "/api/project/{id}/outline?file=...",
       "file symbols; &offset= &limit= page, &worktree=<name> reads .claude/worktrees/<name>"},
      {"GET", "/api/project/{id}/symbol?name=...", "symbol detail"},
      {"GET", "/api/project/{id}/context?name=...",
       "symbol + deps; &file= picks one of several definitions; &worktree="},
      {"GET", "/api/project/{id}/domain?d=...", "symbols by domain"},
      {"GET", "/api/project/{id}/files", "list indexed files"},
      {"GET", "/api/project/{id}/map", map},
      {"GET", "/api/project/{id}/msg", "your pending inter-agent messages"},
      {"POST", "/api/project/{id}/msg", "leave an ephemeral message for the other agents"},
      {"POST", "/api/project/{id}/file-edit",
       "THE write path: anchored edits | symbol | whole file; 'agent' required"},
      {"POST", "/api/project/{id}/file-delete",
       "delete a file, or a directory with recursive:true — backed up first"},
      {"POST", "/api/project/{id}/file-move", "move/rename one file: from, to, agent"},
      {"POST", "/api/project/{id}/file-copy", "copy one file: from, to, agent"},
      {"GET", "/api/project/{id}/git-status?cap=200", "structured, capped repository state"},
      {"POST", "/api/project/{id}/git-commit", "stage + commit: message, paths?, agent"},
      {"GET|POST", "/api/project/{id}/git-branch", "list branches | switch, create"},
      {"POST", "/api/project/{id}/git-push", "push one branch to one remote; never --force"},
  };
  std::string out = "Endpoint not found: " + std::string(path) + "\n\nAvailable endpoints:\n";
  for (const auto& row : rows) {
    // "GET" makes five characters with the indent and is padded to seven, while "GET|POST" makes
    // ten and gets a single blank, so its path starts further right.
    std::string line = "  " + std::string(row.method);
    // The method column is five wide, with at least one blank after it.
    do
      line.push_back(' ');
    while (line.size() < 7);
    line += row.path;
    // Lines up the descriptions. The longest entries reach 43 characters; one of 46 or more would
    // get no blank before its parenthesis.
    while (line.size() < 46)
      line.push_back(' ');
    line += "(" + std::string(row.desc) + ")\n";
    out += line;
  }
  out +=
      "\nfile-write, file-lock, file-unlock and file-ttl were REMOVED — every write goes through "
      "/file-edit.\n\nFor full API documentation, run: code_help (MCP) or visit: "
      "http://localhost:";
  out += port;
  out += "/help";
  return out;
}

// For "/api/grep" with the query "q=x&project=demo", rest and word are both "grep", and the
// suggested route is "/api/project/demo/grep?q=x&project=demo".
std::string perProjectRouteHint(std::string_view path, std::string_view rawQuery) {
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.rfind("api/", 0) == 0) rest.remove_prefix(4);
  // A path that already has the prefix fails for some other reason, so advice to add it would
  // mislead.
  if (rest.rfind("project/", 0) == 0 || rest.rfind("projects/", 0) == 0) return {};
  // Only the first segment is looked up, but all of rest goes into the route, so "file-raw/a/b"
  // keeps its tail.
  std::string_view word = rest.substr(0, rest.find('/'));
  if (perProjectRouteWords().count(word) == 0) return {};
  std::string placeholder = "<id>";
  ParsedQuery q = parseQuery(rawQuery);
  // With a malformed query the "<id>" placeholder stays, though the raw query is still appended
  // below.
  if (q.ok) {
    // The order of these keys is the precedence, not their order in the query: "id=7&project=demo"
    // gives "demo". Only the first pair of each key counts.
    for (std::string_view key : {"project", "project_id", "id"}) {
      std::string first;
      for (const auto& p : q.pairs) {
        if (p.key == key) {
          first = p.value;
          break;
        }
      }
      std::string v(trimSpace(first));
      // A value with a slash, backslash or blank, such as a directory path, could not stand as one
      // segment of the route; the next key is tried instead.
      if (!v.empty() && v.find_first_of("/\\ ") == std::string::npos) {
        placeholder = v;
        break;
      }
    }
  }
  std::string route = "/api/project/" + placeholder + "/" + std::string(rest);
  // Appended as received, with the caller's escapes and the project key still in it.
  if (!rawQuery.empty()) route += "?" + std::string(rawQuery);
  return std::string(path) + " is a per-project route: call " + route +
         " (<id> = a project id from GET /api/projects; the docs write per-project routes without "
         "that prefix).";
}

void writeNotFound(Response& w, const Request* r, std::string_view path) {
  // Only GET is redirected, so other methods get the JSON even from a browser. Without a request
  // there is nothing to judge by, and the JSON is sent too.
  if (r != nullptr && r->method == "GET" &&
      r->header("Accept").find("text/html") != std::string::npos) {
    redirect(w, *r, "/", 302);
    return;
  }
  std::string text = notFoundEndpointText(path, dashboardPort());
  std::string hint =
      perProjectRouteHint(path, r ? std::string_view(r->rawQuery) : std::string_view());
  Json obj = Json::object();
  if (hint.empty()) {
    obj["error"] = text;
  } else {
    // The hint goes in front so that it is read before the long list, and alone under "route" for
    // callers that pick fields.
    obj["error"] = hint + "\n\n" + text;
    obj["route"] = hint;
  }
  writeJSON5(w, 404, obj);
}

void writeToolResult(Response& w, bool ok, std::string_view message,
                     const std::vector<std::pair<std::string, Json>>& extra,
                     const projects::TeamWriteRefusal* team, std::string_view agentMessages) {
  Json obj = Json::object();
  obj["ok"] = ok;
  obj["message"] = std::string(message);
  // Runs after "ok" and "message" are set, so an entry of either name in extra replaces the value
  // given as an argument.
  for (const auto& [k, v] : extra)
    obj[k] = v;
  if (team != nullptr) {
    // Refusal fields that are not a JSON object are skipped; the answer is still marked as refused
    // below.
    if (team->fields.is_object())
      for (const auto& [k, v] : team->fields.items())
        obj[k] = v;
    // agentMessages is looked at only for a refusal; without team it has no effect.
    std::string before(agentMessages);
    while (!before.empty() && (before.back() == '\n' || before.back() == '\r'))
      before.pop_back();
    if (!before.empty()) obj["agent_messages"] = before;
    // Set after both loops so that an "ok" among the extra or refusal fields cannot turn a refusal
    // into a success.
    obj["ok"] = false;
  }
  // Written as a map: keys in ascending order.
  writeJSON(w, sortedObject(obj));
}

}  // namespace zv::web
