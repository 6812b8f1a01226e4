/*
 * Turns the words of the `tool` command into a plan for one POST and runs it; wrong usage or an
 * unreadable file becomes a refusal plan, which goes through the same runCLIPlan.
 */
#include "entry/toolcli.h"

#include <string>

#include "base/brand.h"
#include "base/files.h"

namespace zv::entry {

CLIPlan toolCLIPlan(const CommandArgs& words) {
  if (words.size() < 2)
    return cliRefusal(
        "usage: zorvane tool <projectid> <name> ['{\"query\":\"x\"}' | @args.json] "
        "--agent=<codename>\n"
        "  <name>: any MCP tool (memory_get, memory_set, notes_set, notes_get, code_query, "
        "code_context, code_edit, agents_msg, \u2026)\n"
        "  the arguments are the tool's own (see zorvane help <name>); root is the project\n");
  std::string body = "{}";
  if (words.size() > 2) {
    body = cliJoinWords(words, 2);
    // The '@' is looked for after joining, so the rest of the line is one path, blanks included:
    // the words "@my" and "args.json" read the file "my args.json".
    if (!body.empty() && body[0] == '@') {
      Result<std::string> content = readFile(body.substr(1));
      if (!content)
        return cliRefusal(
            "", std::string(brand::kLogPrefix) + " cannot read file: " + content.message() + "\n");
      body = std::move(*content);
    }
  }
  CLIPlan p;
  p.method = "POST";
  p.path = cliProjectPath(words[0], "tool/" + escapePathSegment(words[1]));
  p.body = std::move(body);
  return p;
}

int cmdToolCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(toolCLIPlan(words));
}

}  // namespace zv::entry
