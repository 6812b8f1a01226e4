/*
 * Translates the words of "brief" into the path and query of one GET request, or into a usage
 * answer. Building the request is kept apart from sending it, so the translation can be checked
 * without a daemon; the command entry adds the session taken by the dispatcher and does the
 * printing.
 */
#include "entry/briefcmd.h"

#include <cstdio>

#include "base/brand.h"
#include "base/text.h"
#include "entry/clientflags.h"

namespace zv::entry {

std::string briefUsage() {
  const std::string bin(brand::kBinary);
  return "usage: " + bin + " brief <projectid> \"<compito>\"\n       " + bin +
         " brief <projectid> --topic=T --files=a,b [--session=S] [--text] [--history] "
         "[\"<compito>\"]   (agent brief)";
}

BriefRequest briefRequest(const CommandArgs& words, std::string_view session) {
  BriefRequest r;
  const bool withSession = !session.empty();
  // A lone project id is enough only with a session: "p1" gives the usage text, "p1" with session
  // S gives an agent brief without a task.
  if (words.empty() || (words.size() < 2 && !withSession)) {
    r.usage = true;
    return r;
  }
  r.path = "/api/project/" + escapePathSegment(words[0]) + "/brief";
  // Replaces the earlier value, so --topic=a --topic=auth sends only auth.
  auto set = [&](const char* key, std::string value) { r.query[key] = {std::move(value)}; };
  auto after = [](const std::string& w, std::string_view prefix) {
    return w.substr(prefix.size());
  };
  std::string task;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (hasPrefix(w, "--topic=")) {
      set("topic", after(w, "--topic="));
    } else if (hasPrefix(w, "--files=")) {
      set("files", after(w, "--files="));
    } else if (hasPrefix(w, "--session=")) {
      set("session", after(w, "--session="));
      set("agent_brief", "1");
    } else if (w == "--agent-brief") {
      set("agent_brief", "1");
    } else if (w == "--text") {
      set("format", "text");
    } else if (w == "--history") {
      set("history", "1");
    } else {
      // Words that match no option become the task, joined by single spaces; an unknown option
      // therefore ends up in the task text too.
      if (!task.empty()) task += ' ';
      task += w;
    }
  }
  // The value the dispatcher took counts as the last word given.
  if (withSession) {
    set("session", std::string(session));
    set("agent_brief", "1");
  }
  // Without task words the q parameter is left out, not sent empty.
  if (!task.empty()) set("q", task);
  return r;
}

int cmdBriefCLI(std::string_view, const CommandArgs& words) {
  BriefRequest r = briefRequest(words, cliHostFlagsTaken().session);
  if (r.usage) {
    const std::string out = briefUsage() + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 1;
  }
  return apiPrint("GET", r.path, r.query);
}

}  // namespace zv::entry
