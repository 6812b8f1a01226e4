#include "entry/doccli.h"

#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace zv::entry {

const std::string_view kDocUsage =
    "usage: zorvane doc <projectid> <topic> [--history] [--json]\n"
    "       zorvane doc <projectid> <topic> --sections='{\"rules\":[\xE2\x80\xA6]}'|@file.json "
    "[--retract=a,b] [--reason=\xE2\x80\xA6]\n"
    "       zorvane doc <projectid> --import [--prefix=Flow.] [--apply]   (dry run without "
    "--apply)\n";
const std::string_view kDocsUsage = "usage: zorvane docs <projectid> [prefix] [--json]\n";

namespace {

// The value after "--name=", when the word is that option.
bool optionValue(std::string_view word, std::string_view name, std::string& out) {
  if (!hasPrefix(word, name)) return false;
  std::string_view v = word.substr(name.size());
  if (!v.empty()) out = std::string(v);
  return true;
}

std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  for (size_t from = 0;;) {
    size_t at = s.find(',', from);
    out.emplace_back(
        s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return out;
}

}  // namespace

CLIPlan docCLIPlan(const CommandArgs& words) {
  if (words.size() < 2) return cliRefusal(std::string(kDocUsage));
  bool history = false, json = false, import = false, apply = false;
  std::string prefix, sections, retract, reason, topic;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--history") {
      history = true;
    } else if (w == "--json") {
      json = true;
    } else if (w == "--import") {
      import = true;
    } else if (w == "--apply") {
      apply = true;
    } else if (optionValue(w, "--prefix=", prefix) || optionValue(w, "--sections=", sections) ||
               optionValue(w, "--retract=", retract) || optionValue(w, "--reason=", reason)) {
    } else if (hasPrefix(w, "--")) {
      return cliRefusal(std::string(kDocUsage));
    } else {
      topic = w;
    }
  }
  const std::string base = cliProjectPath(words[0], "doc");
  if (import) {
    Json body = Json::object();
    body["prefix"] = trimSpace(prefix).empty() ? std::string("Flow.") : prefix;
    body["dry_run"] = !apply;
    return cliRequest("POST", base + "/import", {}, encodeJSON(body));
  }
  if (!topic.empty() && (!sections.empty() || !retract.empty())) {
    std::vector<std::pair<std::string, std::string>> members;
    members.emplace_back("topic", encodeJSON(Json(topic)));
    if (!reason.empty()) members.emplace_back("reason", encodeJSON(Json(reason)));
    if (!sections.empty()) {
      std::string text = sections;
      if (sections.front() == '@') {
        Result<std::string> f = readFile(sections.substr(1));
        if (!f) return cliRefusal("cannot read " + sections + ": " + f.message() + "\n");
        text = std::move(*f);
      }
      if (!validJSON(text)) return cliRefusal("--sections must be a JSON object {name: value}\n");
      members.emplace_back("sections", std::string(trimSpace(text)));
    }
    if (!retract.empty()) members.emplace_back("retract", encodeJSON(Json(splitComma(retract))));
    return cliRequest("POST", base, {}, encodeObjectRaw(members));
  }
  if (!topic.empty()) {
    QueryValues q{{"topic", {topic}}};
    if (history) q["history"] = {"1"};
    if (!json) q["format"] = {"text"};
    return cliRequest("GET", base, std::move(q));
  }
  return cliRefusal(std::string(kDocUsage));
}

CLIPlan docsCLIPlan(const CommandArgs& words) {
  if (words.empty()) return cliRefusal(std::string(kDocsUsage));
  QueryValues q{{"format", {"text"}}};
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--json")
      q.erase("format");
    else
      q["prefix"] = {words[i]};
  }
  return cliRequest("GET", cliProjectPath(words[0], "docs"), std::move(q));
}

int cmdDocCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(docCLIPlan(words));
}

int cmdDocsCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(docsCLIPlan(words));
}

}  // namespace zv::entry
