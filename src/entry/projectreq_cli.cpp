/*
 * Turns the words after "project" into at most one HTTP request and prints the answer.
 * projectReqCLIWith splits flags from positional words, picks the request by the operation and the
 * number of positional words, and hands the answer to printOne or printList. The transport is a
 * parameter: cmdProjectReqCLI passes cliProjectReq, and another caller can pass a function that
 * records the call. Text gathers in two strings that cmdProjectReqCLI writes at the end, and the
 * exit code is 0 or 1.
 */
#include "entry/projectreq_cli.h"

#include "entry/apiclient.h"

#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/config.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "entry/clientflags.h"

namespace zv::entry {
namespace {

const char* kUsage =
    "usage: zorvane project add <path> [--name N] [--reason R]\n"
    "       zorvane project rename <project> <new name> [--reason R]\n"
    "       zorvane project move <project> <new path> [--reason R]\n"
    "       zorvane project requests [--all] [--json]\n"
    "       zorvane project request <id> [--json]\n"
    "  add, rename and move are REQUESTS: the person approves or rejects them from the bell of "
    "the app.\n"
    "  Removing a project is the person's only (the app's Projects page).\n";

// Builds one line per request, for example: pr_2  rejected  o asks to move "A" to /b — rejected by
// the person. For rename and move the current name comes from project_name; name holds the wanted
// one.
std::string requestLine(const Json& r) {
  std::string op = getStringCI(r, "op");
  std::string text;
  if (op == "add") {
    text = "add the project \"" + getStringCI(r, "name") + "\" (" + getStringCI(r, "path") + ")";
  } else if (op == "rename") {
    text =
        "rename \"" + getStringCI(r, "project_name") + "\" to \"" + getStringCI(r, "name") + "\"";
  } else if (op == "move") {
    text = "move \"" + getStringCI(r, "project_name") + "\" to " + getStringCI(r, "path");
  } else {
    // An operation without wording of its own is shown by its bare word, so the line still names
    // it.
    text = op;
  }
  std::string status = getStringCI(r, "status");
  std::string line =
      getStringCI(r, "id") + "  " + status + "  " + getStringCI(r, "agent") + " asks to " + text;
  std::string result = getStringCI(r, "result");
  // The result is left out while the request is pending, because nothing has been decided yet.
  if (!result.empty() && status != "pending") line += " — " + result;
  return line + "\n";
}

// With json set, the exit code follows the HTTP status alone and the body is printed unread.
// Otherwise success also needs a true "ok" and a "request" object in the body.
int printOne(const CLIAnswer& a, bool json, std::string* out, std::string* err) {
  if (a.status == 0) return 1;
  if (json) {
    *out += a.body + "\n";
    return a.status < 400 ? 0 : 1;
  }
  Result<Json> v = parseJSON(a.body);
  // A body that is not a JSON object is printed as it came and counts as a failure, even with
  // status 200.
  if (!v.isOk() || !v.value().is_object()) {
    *out += a.body + "\n";
    return 1;
  }
  const Json& j = v.value();
  const Json* req = findKeyCI(j, "request");
  if (a.status < 400 && getBoolCI(j, "ok") && req && req->is_object()) {
    *out += requestLine(*req);
    std::string reason = getStringCI(*req, "reason");
    if (!reason.empty()) *out += "  reason: " + reason + "\n";
    if (getStringCI(*req, "status") == "pending") {
      if (getBoolCI(j, "existing"))
        *out += "  the same request was already waiting: nothing new was created\n";
      *out += "  waiting for the person (the bell of the app); outcome: zorvane project request " +
              getStringCI(*req, "id") + "\n";
    }
    return 0;
  }
  std::string code = getStringCI(j, "error");
  // Without an error code in the body the HTTP status takes its place, so a bare {} with status
  // 502 prints "refused (502): ".
  if (trimSpace(code).empty()) code = std::to_string(a.status);
  *err += "[" + std::string(brand::kSlug) + "] refused (" + code +
          "): " + getStringCI(j, "message") + "\n";
  return 1;
}

// The status word goes into the query string unescaped; the one caller passes "all" or "pending".
int printList(const CLITransport& send, const std::string& status, bool json, std::string* out) {
  CLIAnswer a = send("GET", "/api/project-requests?status=" + status, nullptr);
  if (a.status == 0) return 1;
  // An error answer is printed raw here even without --json, and to out rather than err.
  if (json || a.status >= 400) {
    *out += a.body + "\n";
    return a.status < 400 ? 0 : 1;
  }
  Result<Json> v = parseJSON(a.body);
  const Json* list = v.isOk() ? findKeyCI(v.value(), "requests") : nullptr;
  if (!list || !list->is_array()) {
    *out += a.body + "\n";
    return 1;
  }
  for (const Json& r : *list)
    *out += requestLine(r);
  if (list->empty()) *out += "no project requests (" + status + ")\n";
  return 0;
}

}  // namespace

// Returns the positional words and stores flags under their names without dashes; a repeated flag
// keeps its last value. Unknown flags, and a final --name or --reason with no value after it, stay
// positional. They therefore count in the caller's checks: "add web --foo" has two positional
// words and ends in the usage text.
std::vector<std::string> projectCLIFlags(const CommandArgs& words,
                                         std::map<std::string, std::string>* flags) {
  std::vector<std::string> pos;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--json" || w == "--all") {
      (*flags)[w.substr(2)] = "1";
    } else if (hasPrefix(w, "--name=") || hasPrefix(w, "--reason=")) {
      // Splits at the first equals sign only, so --reason=a=b stores "a=b" under "reason".
      size_t eq = w.find('=');
      (*flags)[w.substr(2, eq - 2)] = w.substr(eq + 1);
    } else if ((w == "--name" || w == "--reason") && i + 1 < words.size()) {
      (*flags)[w.substr(2)] = words[++i];
    } else {
      pos.push_back(w);
    }
  }
  return pos;
}

CLIAnswer cliProjectReq(const std::string& method, const std::string& path,
                        const std::string* body) {
  APIAnswer a = apiReq(method, path, body ? std::optional<std::string>(*body) : std::nullopt);
  return CLIAnswer{a.body, a.status};
}

int projectReqCLIWith(const CommandArgs& args, const CLITransport& send, std::string* out,
                      std::string* err) {
  if (args.empty()) {
    *out += kUsage;
    return 1;
  }
  const std::string op = args[0];
  std::map<std::string, std::string> flags;
  std::vector<std::string> pos = projectCLIFlags(CommandArgs(args.begin() + 1, args.end()), &flags);
  bool json = flags.count("json") > 0;
  Json body = Json::object();
  body["op"] = op;
  // Indexing the map yields an empty string for an absent flag, so the reason is sent in every
  // filed request, possibly empty.
  body["reason"] = flags["reason"];
  body["agent"] = cliAgentValue();
  if (op == "add" && pos.size() == 1) {
    // A relative path is resolved here, against the folder the user typed it in, which the daemon
    // can't know.
    body["path"] = cliAbsPath(pos[0]);
    body["name"] = flags["name"];
  } else if (op == "rename" && pos.size() >= 2) {
    body["project"] = pos[0];
    // Joins the remaining words with single spaces, so rename P New Name works without quotes and
    // sends "New Name".
    std::string name;
    for (size_t i = 1; i < pos.size(); ++i)
      name += (i > 1 ? " " : "") + pos[i];
    body["name"] = name;
  } else if (op == "move" && pos.size() == 2) {
    body["project"] = pos[0];
    body["path"] = cliAbsPath(pos[1]);
  } else if (op == "remove") {
    // No word count is enforced for remove: the request is sent with or without a project, and the
    // daemon's answer decides what is printed.
    if (!pos.empty()) body["project"] = pos[0];
  } else if (op == "request" && pos.size() == 1) {
    // Escaping keeps the id a single path segment: pr/1 is asked for as pr%2F1.
    return printOne(send("GET", "/api/project-requests/" + escapePathSegment(pos[0]), nullptr),
                    json, out, err);
  } else if (op == "requests") {
    return printList(send, flags.count("all") ? "all" : "pending", json, out);
  } else {
    *out += kUsage;
    return 1;
  }
  std::string b = encodeJSON(body);
  return printOne(send("POST", "/api/project-requests", &b), json, out, err);
}

int cmdProjectReqCLI(std::string_view, const CommandArgs& args) {
  std::string out, err;
  int rc = projectReqCLIWith(args, cliProjectReq, &out, &err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Flushing first puts the normal output ahead of the error text when both go to the same
  // terminal.
  std::fflush(stdout);
  if (!err.empty()) consolePrint(err);
  return rc;
}

}  // namespace zv::entry
