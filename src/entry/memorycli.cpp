#include "entry/memorycli.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace zv::entry {
namespace {

const char* kSetUsage =
    "usage: zorvane set <projectid> <topic> <type> <payload...>\n"
    "  type:    checkpoint | decision | fact | todo\n"
    "  payload: plain text, or JSON for a checkpoint\n"
    "           "
    "{\"status\":\"...\",\"done\":[\"...\"],\"open\":[\"...\"],\"traps\":[\"...\"],\"next\":\"..."
    "\"}"
    "\n";

const char* kGetUsage =
    "usage: zorvane get <projectid> [topic] [--intent=...] [--at=...] [--symbol=...] "
    "[--grep=...] [--text] [--brief] [--history] [--limit=N]\n";

const char* kJournalUsage =
    "usage: zorvane journal <projectid> delete event <id>\n"
    "       zorvane journal <projectid> delete topic <prefix>\n";

const char* kNoteUsage =
    "usage: zorvane note <projectid> "
    "<list|get|history|add|update|field|done|check|submit|delete> [args]\n";

}  // namespace

CLIPlan setCLIPlan(const CommandArgs& words) {
  if (words.size() < 3) return cliRefusal(kSetUsage);
  const std::string payload = cliJoinWords(words, 3);
  Json body = Json::object();
  body["topic"] = words[1];
  body["type"] = words[2];
  if (!payload.empty() && (payload[0] == '{' || payload[0] == '[')) {
    Result<Json> j = parseJSON(payload);
    if (!j.isOk())
      return cliRefusal("",
                        cliPrefixed("payload looks like JSON but does not parse: " + j.message()));
    body["payload"] = std::move(j.value());
  } else {
    body["payload"] = payload;
  }
  return cliRequest("POST", cliProjectPath(words[0], "set"), {}, encodeJSON(body));
}

CLIPlan getCLIPlan(const CommandArgs& words) {
  if (words.empty()) return cliRefusal(kGetUsage);
  std::map<std::string, std::string> q;
  struct Prefix {
    std::string_view prefix, name;
  };
  static constexpr Prefix kValued[] = {
      {"--intent=", "intent"}, {"--at=", "at"}, {"--symbol=", "symbol"}, {"--grep=", "grep"}};
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool done = false;
    for (const Prefix& p : kValued) {
      if (hasPrefix(w, p.prefix)) {
        q[std::string(p.name)] = w.substr(p.prefix.size());
        done = true;
        break;
      }
    }
    if (done) continue;
    if (w == "--text") {
      q["format"] = "text";
    } else if (w == "--brief") {
      q["brief"] = "1";
    } else if (w == "--history") {
      q["history"] = "1";
    } else if (hasPrefix(w, "--limit=")) {
      q["limit"] = w.substr(8);
    } else {
      q["topic"] = w;
    }
  }
  QueryValues query;
  for (auto& [k, v] : q)
    query[k] = {v};
  return cliRequest("GET", cliProjectPath(words[0], "get"), std::move(query));
}

CLIPlan journalCLIPlan(const CommandArgs& words) {
  if (words.size() < 4 || words[1] != "delete" || (words[2] != "event" && words[2] != "topic"))
    return cliRefusal(kJournalUsage);
  return cliRequest("DELETE", cliProjectPath(words[0], "journal"), {{words[2], {words[3]}}});
}

CLIPlan noteCLIPlan(const CommandArgs& words) {
  if (words.empty()) return cliRefusal(kNoteUsage);
  const std::string path = cliProjectPath(words[0], "note");
  const std::string op = words.size() < 2 ? std::string("list") : asciiLower(words[1]);
  // The words after the op.
  const std::vector<std::string> rest(words.begin() + std::min<size_t>(2, words.size()),
                                      words.end());
  auto usage = [](std::string text) { return cliRefusal(std::move(text)); };
  auto idOp = [&](std::string method, QueryValues q = {}) {
    q["op"] = {op};
    q["id"] = {rest[0]};
    return cliRequest(std::move(method), path, std::move(q));
  };
  if (op == "list") return cliRequest("GET", path);
  if (op == "help") return cliRequest("GET", path, {{"op", {"help"}}});
  if (op == "get" || op == "history" || op == "submit") {
    if (rest.empty()) return usage("usage: zorvane note <projectid> " + op + " <id>\n");
    return idOp(op == "submit" ? "POST" : "GET");
  }
  if (op == "add") {
    if (rest.empty())
      return usage("usage: zorvane note <projectid> add <title> [kind] [desc...]\n");
    Json body = Json::object();
    body["title"] = rest[0];
    if (rest.size() >= 2) body["kind"] = rest[1];
    if (rest.size() >= 3) body["desc"] = cliJoinWords(rest, 2);
    return cliRequest("POST", path, {}, encodeJSON(body));
  }
  if (op == "update") {
    if (rest.size() < 2)
      return usage(
          "usage: zorvane note <projectid> update <id> <content...>\n"
          "       (title/desc: use the HTTP API \u2014 ?op=update with a JSON body)\n");
    Json body = Json::object();
    body["id"] = rest[0];
    body["content"] = cliJoinWords(rest, 1);
    CLIPlan p = idOp("POST");
    p.body = encodeJSON(body);
    return p;
  }
  if (op == "field") {
    if (rest.size() < 2)
      return usage(
          "usage: zorvane note <projectid> field <id> <name> [value...]\n"
          "       (no value clears the answer; format=form notes only)\n");
    Json body = Json::object();
    body["id"] = rest[0];
    body["name"] = rest[1];
    body["value"] = rest.size() > 2 ? Json(cliJoinWords(rest, 2)) : Json(nullptr);
    CLIPlan p = idOp("POST");
    p.body = encodeJSON(body);
    return p;
  }
  if (op == "done") {
    if (rest.empty()) return usage("usage: zorvane note <projectid> done <id> [false]\n");
    QueryValues q;
    if (rest.size() >= 2) q["done"] = {rest[1]};
    return idOp("POST", std::move(q));
  }
  if (op == "check") {
    if (rest.size() < 2)
      return usage("usage: zorvane note <projectid> check <id> <item> [false]\n");
    QueryValues q{{"item", {rest[1]}}};
    if (rest.size() >= 3) q["done"] = {rest[2]};
    return idOp("POST", std::move(q));
  }
  if (op == "delete") {
    if (rest.empty()) return usage("usage: zorvane note <projectid> delete <id>\n");
    return cliRequest("DELETE", path, {{"id", {rest[0]}}});
  }
  return usage("unknown note op: " + op +
               " (list|get|history|add|update|field|done|check|submit|delete)\n");
}

int cmdSetCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(setCLIPlan(words));
}
int cmdGetCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(getCLIPlan(words));
}
int cmdJournalCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(journalCLIPlan(words));
}
int cmdNoteCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(noteCLIPlan(words));
}

std::string helpPath(const CommandArgs& words) {
  if (words.empty()) return "/help";
  return "/help?" + encodeQueryValues({{"tool", {words[0]}}});
}

int cmdProjects(std::string_view, const CommandArgs&) {
  return apiPrint("GET", "/api/projects");
}
int cmdHelp(std::string_view, const CommandArgs& words) {
  return apiPrint("GET", helpPath(words));
}
int cmdFirstInstallation(std::string_view, const CommandArgs&) {
  return apiPrint("GET", "/first-installation");
}

}  // namespace zv::entry
