#include "entry/helpcli.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace zv::entry {

const char* const kAskUsage =
    "usage: zorvane ask [--page=<page id>] [--lang=<language>] <question>\n";
const char* const kHelpAIUsage =
    "usage:\n"
    "  zorvane helpai                  the program that answers questions, and which are "
    "installed\n"
    "  zorvane helpai <program|off>    choose it (claude, codex, gemini) or turn questions off\n";

namespace {

std::string firstFlag(const QueryValues& flags, const std::string& name) {
  auto it = flags.find(name);
  return it == flags.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

CLIPlan askCLIPlan(const CommandArgs& words) {
  QueryFlagWords w = cliTakeQueryFlags(words, {"page", "lang"});
  const std::string question(trimSpace(cliJoinWords(w.positional)));
  if (question.empty()) return cliRefusal(kAskUsage);
  Json body = Json::object();
  body["question"] = question;
  body["page"] = firstFlag(w.flags, "page");
  body["lang"] = firstFlag(w.flags, "lang");
  return cliRequest("POST", "/api/help/ask", {}, encodeJSON(body));
}

CLIPlan helpAICLIPlan(const CommandArgs& words) {
  if (words.empty()) return cliRequest("GET", "/api/help/ai");
  if (words.size() > 1 || hasPrefix(words[0], "--")) return cliRefusal(kHelpAIUsage);
  Json body = Json::object();
  body["provider"] = words[0] == "off" ? std::string() : words[0];
  return cliRequest("POST", "/api/help/ai", {}, encodeJSON(body));
}

int cmdAskCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(askCLIPlan(words));
}

int cmdHelpAICLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(helpAICLIPlan(words));
}

}  // namespace zv::entry
