/*
 * Turns the words after `zorvane git` into one request to the daemon or into a refusal with its
 * text. gitCLIPlan only decides: it collects flags and loose words, then checks the operation, the
 * agent and the words in that order, and sends nothing itself. cmdGitCLI adds the agent name and
 * hands the plan on to be run, so the rules can be tested without a daemon.
 */
#include "entry/gitcmd.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/agentname.h"
#include "base/brand.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "entry/clientflags.h"

namespace zv::entry {
namespace {

GitCLIPlan refuse(std::string out, std::string err = "") {
  return cliRefusal(std::move(out), std::move(err));
}

std::string prefixed(std::string_view text) {
  return cliPrefixed(text);
}

// Matches by prefix and leaves value alone when the flag is another one. A repeated flag keeps its
// last value, and "--cap=" with nothing after it is the same as no flag.
bool takeFlag(const std::string& w, std::string_view flag, std::string* value) {
  if (w.rfind(flag, 0) != 0) return false;
  *value = w.substr(flag.size());
  return true;
}

}  // namespace

std::string gitCLIUsage() {
  return "usage: zorvane git <projectid> status [--cap=N]\n"
         "       zorvane git <projectid> commit <message…> --agent=name [--paths=a,b]\n"
         "       zorvane git <projectid> branch --agent=name             (list only — cannot "
         "switch or create)\n"
         "       zorvane git <projectid> push --agent=name [--remote=origin] [--branch=b]\n";
}

GitCLIPlan gitCLIPlan(const CommandArgs& words, const std::string& agent) {
  if (words.size() < 2) return refuse(gitCLIUsage());
  const std::string base = cliProjectPath(words[0], "");
  const std::string op = asciiLower(words[1]);
  std::string cap, paths, remote, branch;
  std::vector<std::string> positional;
  for (size_t i = 2; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (takeFlag(w, "--cap=", &cap) || takeFlag(w, "--paths=", &paths) ||
        takeFlag(w, "--remote=", &remote) || takeFlag(w, "--branch=", &branch))
      continue;
    // --agent is not among the flags taken above, so it must be removed from the words before they
    // get here; otherwise it is refused as unknown.
    if (w.rfind("--", 0) == 0) return refuse(gitCLIUsage(), prefixed("unknown flag: " + w));
    positional.push_back(w);
  }
  const std::string agentRequired =
      cliAgentRequiredLine(" — it names the audit trail. Nothing was done.");
  GitCLIPlan p;
  if (op == "status") {
    p.method = "GET";
    p.path = base + "git-status";
    // A folder without a repository answers 200 with the reason in "error".
    p.errorMemberFails = true;
    // The value is passed on as text, with no check that it is a number.
    if (!cap.empty()) p.query["cap"] = {cap};
    return p;
  }
  if (op != "commit" && op != "branch" && op != "push")
    return refuse("unknown git op: " + op + " (status|commit|branch|push)\n");
  // status has returned by now, so it needs no agent. An unknown operation is reported before a
  // missing agent.
  if (agent.empty()) return refuse("", agentRequired);
  if (op == "commit") {
    if (positional.empty()) return refuse(gitCLIUsage());
    std::string message;
    for (const std::string& w : positional)
      message += (message.empty() ? "" : " ") + w;
    Json body = Json::object();
    body["message"] = message;
    body["agent"] = agent;
    if (!trimSpace(paths).empty()) {
      Json list = Json::array();
      size_t start = 0;
      // Splits at commas and drops blank pieces: "a.go,,b.go" has commas at 4 and 5, giving
      // "a.go", an empty piece and "b.go", so two paths are sent. The last piece has no comma
      // after it and ends the loop.
      for (;;) {
        size_t comma = paths.find(',', start);
        std::string_view part = trimSpace(std::string_view(paths).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!part.empty()) list.push_back(std::string(part));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      body["paths"] = list;
    }
    p.method = "POST";
    p.path = base + "git-commit";
    p.body = encodeJSON(body);
    return p;
  }
  if (op == "branch") {
    if (!positional.empty())
      return refuse("", prefixed("git branch is read-only: it only lists branches, it cannot "
                                 "switch or create one. Do that in your own git client."));
    p.method = "GET";
    p.path = base + "git-branch";
    p.query["agent"] = {agent};
    return p;
  }
  if (!positional.empty()) return refuse(gitCLIUsage());
  Json body = Json::object();
  body["agent"] = agent;
  // An unset remote or branch is left out of the body, not sent as an empty string.
  if (!remote.empty()) body["remote"] = remote;
  if (!branch.empty()) body["branch"] = branch;
  p.method = "POST";
  p.path = base + "git-push";
  p.body = encodeJSON(body);
  return p;
}

int cmdGitCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(gitCLIPlan(words, cliAgentValue()));
}

}  // namespace zv::entry
