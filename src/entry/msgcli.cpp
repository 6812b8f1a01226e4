/*
 * Turns the words of the msg and codemap commands into a plan, which is either a refusal with its
 * text or one HTTP request. The two plan functions work from their arguments alone and send
 * nothing themselves; the cmd functions hand the plan to runCLIPlan, and the agent name is looked
 * up there for msg only. Checks stand before the request they guard, so a bad call ends as a
 * refusal.
 */
#include "entry/msgcli.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "entry/clientflags.h"
#include "writes/agentmsg.h"

namespace zv::entry {
namespace {}  // namespace

CLIPlan msgCLIPlan(const CommandArgs& words, const std::string& agent) {
  if (words.empty())
    return cliRefusal(
        "usage: zorvane msg <projectid> <text…> --agent=name [--to=name]   (post)\n"
        "       zorvane msg <projectid> --agent=name [--op=list]           (list ALL pending, "
        "marks delivered)\n");
  const std::string& id = words[0];
  std::string to, op;
  std::vector<std::string> unknown, text;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Flags may stand between the text words: "p1 hello --to=a9 there" gives to "a9" and the text
    // "hello there". The known prefixes must be tested before the bare "--", which would swallow
    // them.
    if (hasPrefix(w, "--to=")) {
      to = w.substr(5);
    } else if (hasPrefix(w, "--op=")) {
      op = asciiLower(w.substr(5));
    } else if (hasPrefix(w, "--")) {
      unknown.push_back(w);
    } else {
      text.push_back(w);
    }
  }
  if (agent.empty())
    return cliRefusal("", cliAgentRequiredLine(" \u2014 messages are addressed per identity."));
  if (!unknown.empty())
    return cliRefusal("", cliPrefixed("unknown flag(s) " + cliJoinWords(unknown) +
                                      " \u2014 nothing was deposited. Known flags: --agent= --to= "
                                      "--op=list. To read your pending messages: zorvane msg " +
                                      id + " --agent=" + agent));
  const std::string path = cliProjectPath(id, "msg");
  // Without text words the command lists, even when no --op is given.
  if (op == "list" || text.empty()) {
    if (!op.empty() && op != "list")
      return cliRefusal("", cliPrefixed("unknown --op=" + op +
                                        " (only 'list'); to post, pass the message as plain "
                                        "text."));
    return cliRequest("GET", path, {{"agent", {agent}}});
  }
  const std::string message = cliJoinWords(text);
  // The rule is applied to the joined text, and an empty answer means the message may be posted.
  if (std::string why = writes::agentMsgPostRefusal(message); !why.empty())
    return cliRefusal("", cliPrefixed(why));
  Json body = Json::object();
  body["text"] = message;
  body["agent"] = agent;
  // A blank --to= is left out of the body; otherwise the value goes out as typed, untrimmed.
  if (!trimSpace(to).empty()) body["to"] = to;
  return cliRequest("POST", path, {}, encodeJSON(body));
}

CLIPlan codemapCLIPlan(const CommandArgs& words) {
  if (words.empty())
    return cliRefusal("usage: zorvane codemap <projectid> <list|create|delete> [args]\n");
  const std::string path = cliProjectPath(words[0], "codemap");
  const std::string op = words.size() < 2 ? std::string("list") : asciiLower(words[1]);
  if (op == "list" || op == "get") return cliRequest("GET", path);
  if (op == "create") {
    // Four words are the least: project, create, label and one file.
    if (words.size() < 4)
      return cliRefusal("usage: zorvane codemap <projectid> create <label> <file1> [file2...]\n");
    Json body = Json::object();
    body["label"] = words[2];
    body["files"] = Json::array();
    for (size_t i = 3; i < words.size(); ++i)
      body["files"].push_back(words[i]);
    return cliRequest("POST", path, {}, encodeJSON(body));
  }
  if (op == "delete") {
    if (words.size() < 3)
      return cliRefusal("usage: zorvane codemap <projectid> delete <$key|label|id>\n");
    Json body = Json::object();
    body["key"] = words[2];
    return cliRequest("DELETE", path, {}, encodeJSON(body));
  }
  return cliRefusal("unknown codemap op: " + op + " (list|create|delete)\n");
}

int cmdMsgCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(msgCLIPlan(words, cliAgentValue()));
}

int cmdCodemapCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(codemapCLIPlan(words));
}

}  // namespace zv::entry
