/*
 * Turns the words of the project commands into a CLIPlan, which is either one request or a refusal
 * with its text, and hands it to runCLIPlan. Project views are looked up in a table and their
 * words become query values; the file operations each have a builder that sorts flags from
 * positional words. Building a plan sends nothing, but it may read a local "@" file, so a failed
 * read ends in a refusal. The builders keep no state between calls and take the agent codename as
 * an argument.
 */
#include "entry/codecli.h"

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "entry/clientflags.h"

namespace zv::entry {
namespace {

// A local file named after "@" may be as large as the daemon takes a body.
constexpr size_t kLocalFileMax = size_t{64} << 20;

CLIPlan getPlan(std::string path, QueryValues q = {}) {
  CLIPlan p;
  p.method = "GET";
  p.path = std::move(path);
  p.query = std::move(q);
  return p;
}

CLIPlan postPlan(std::string path, const Json& body) {
  CLIPlan p;
  p.method = "POST";
  p.path = std::move(path);
  p.body = encodeJSON(body);
  return p;
}

// A decimal integer (an optional sign and digits) in plain decimal, or none.
std::optional<std::string> plainInteger(std::string_view s) {
  // Steps over one leading sign; the next check then refuses both an empty text and a lone "-" or
  // "+".
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  // strtoll sets errno only on failure, so an old value has to be cleared first. After the digit
  // check above, what is left to catch is a number outside the range of long long.
  errno = 0;
  const std::string t(s);
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || end != t.c_str() + t.size()) return std::nullopt;
  // Printing the parsed value gives one spelling per number: "+007" becomes "7".
  return std::to_string(v);
}

// One row of the view table. The views point at string literals, so a row owns no text. A row
// without flags makes projectViewPlan treat every word after the project id as positional, even
// one that starts with "--".
struct View {
  std::string_view word;
  std::vector<std::string_view> flags;  // empty: no query flags
  std::string_view usage;               // empty: never a usage line
};

const std::vector<std::string_view> kListFlags = {"prefix", "kind", "query",
                                                  "limit",  "full", "author"};

// Matches the word exactly, including case, and returns a pointer into a static table, which stays
// valid for the life of the process; nullptr means the word is not a project view. A new view
// needs a row here, and also a branch in projectViewPlan if it takes positional words.
const View* findView(std::string_view word) {
  static const View kViews[] = {
      {"query", {}, "usage: zorvane query <projectid> <term>\n"},
      {"grep",
       {"path", "exclude", "kind", "offset", "limit", "re", "context", "worktree"},
       "usage: zorvane grep <projectid> <pattern> [glob] [--path=src] [--exclude=docs] "
       "[--kind=code|docs|all] [--offset=N] [--limit=N] [--re=1|0] [--context=N] "
       "[--worktree=<name>]\n"},
      {"tree", {}, "usage: zorvane tree <projectid> <symbol> [up] [down]\n"},
      {"context",
       {"file", "worktree"},
       "usage: zorvane context <projectid> <symbol> [--file=<path|path:line>] "
       "[--worktree=<name>]\n"},
      {"outline",
       {"offset", "limit", "worktree"},
       "usage: zorvane outline <projectid> <file> [--offset=N] [--limit=N] [--worktree=<name>]\n"},
      {"domain", {}, "usage: zorvane domain <projectid> <name>\n"},
      {"compare",
       {},
       "usage: zorvane compare <projectid> <a> <b> [pattern]\n"
       "  side: a symbol name, or file:FROM:TO (e.g. web.go:609:629)\n"},
      {"reports", {"days", "format", "op", "week", "id"}, ""},
      {"topics", kListFlags, ""},
      {"notes", kListFlags, ""},
      {"codemaps", kListFlags, ""},
      {"level1", {"limit"}, ""},
      {"files", {}, ""},
      {"stats", {}, ""},
      {"map", {}, ""},
      {"reindex", {}, ""},
      {"restructure", {}, ""},
  };
  for (const View& v : kViews)
    if (v.word == word) return &v;
  return nullptr;
}

std::string fileAgentEnding(bool edit) {
  return edit ? " \u2014 it names your pre-write backup zip and the audit trail. Nothing was "
                "written."
              : " \u2014 it names your pre-write backup zip and the audit trail. Nothing was "
                "changed.";
}

CLIPlan fileUsage() {
  return cliRefusal(fileCLIUsage());
}

// The content of "file edit": the words joined, or the file named after "@".
std::optional<std::string> contentText(const std::vector<std::string>& words, size_t from,
                                       std::string* err) {
  // The "@" test looks at the joined text, so when the first word starts with "@" the later words
  // belong to the path too. Inline content cannot start with "@"; such text has to come from a
  // file.
  std::string text = cliJoinWords(words, from);
  if (text.empty() || text[0] != '@') return text;
  Result<std::string> r = readFileCapped(text.substr(1), kLocalFileMax);
  if (!r.isOk()) {
    *err = cliPrefixed("cannot read file: " + r.message());
    return std::nullopt;
  }
  return std::move(r.value());
}

// The edits file: a JSON array of {"old", "new", "expect"?}.
std::optional<Json> editsFile(std::string_view name, std::string* err) {
  // The name arrives without its "@", which fileEditPlan has already cut off.
  Result<std::string> r = readFileCapped(std::string(name), kLocalFileMax);
  if (!r.isOk()) {
    *err = cliPrefixed("cannot read edits file: " + r.message());
    return std::nullopt;
  }
  // Sets the error text and yields the empty result in one step, so each check below can return it
  // directly.
  auto bad = [&](const std::string& why) {
    *err = cliPrefixed("edits file must be a JSON array of {old,new,expect?}: " + why);
    return std::nullopt;
  };
  Result<Json> j = parseJSON(r.value());
  if (!j.isOk()) return bad(j.message());
  if (!j.value().is_array()) return bad("the file holds no JSON array");
  size_t n = 0;
  for (const Json& e : j.value()) {
    // Counted from 1, so the first element is reported as "edit 1".
    ++n;
    const std::string at = "edit " + std::to_string(n) + ": ";
    if (!e.is_object()) return bad(at + "not an object");
    // Only a value that is present with the wrong type is refused, and null counts as a wrong
    // type. An edit that lacks "old" or "new" passes here and goes into the request as it stands.
    for (const char* k : {"old", "new"}) {
      auto it = e.find(k);
      if (it != e.end() && !it->is_string()) return bad(at + "\"" + k + "\" is not a text");
    }
    // The JSON type decides, not the value: 1 passes, while 1.0 and "1" are refused.
    if (auto it = e.find("expect"); it != e.end() && !it->is_number_integer())
      return bad(at + "\"expect\" is not a whole number");
  }
  return std::move(j.value());
}

// Builds one of three edit requests, chosen in this order: --symbol replaces a symbol's text,
// --full sends a whole file, and otherwise a file of edits is applied. Flags may stand anywhere
// among the words, and a repeated flag keeps its last value. A word with "--" that is no known
// flag stays positional, unlike in the other file operations, so content such as "--i;" gets
// through.
CLIPlan fileEditPlan(const std::string& id, const std::vector<std::string>& words,
                     const std::string& agent) {
  std::string baseHash, symbol, file;
  bool full = false;
  std::vector<std::string> pos;
  for (const std::string& w : words) {
    if (hasPrefix(w, "--base-hash=")) {
      // The offsets here and below are the lengths of the prefixes, 12 for "--base-hash="; they
      // must change together with the flag's name.
      baseHash = w.substr(12);
    } else if (hasPrefix(w, "--symbol=")) {
      symbol = w.substr(9);
    } else if (hasPrefix(w, "--file=")) {
      file = w.substr(7);
    } else if (w == "--full") {
      full = true;
    } else {
      pos.push_back(w);
    }
  }
  // Tested before the positional words, so a missing codename is reported ahead of a usage error
  // and before any "@" file is read.
  if (agent.empty()) return cliRefusal("", cliAgentRequiredLine(fileAgentEnding(true)));
  Json body = Json::object();
  body["agent"] = agent;
  // A blank hash counts as not given and is left out; any other value is sent untrimmed.
  if (!trimSpace(baseHash).empty()) body["base_hash"] = baseHash;
  std::string err;
  if (!symbol.empty()) {
    // With --symbol the positional words are all content, so one is enough, and the file can only
    // be named by --file.
    if (pos.empty()) return fileUsage();
    std::optional<std::string> content = contentText(pos, 0, &err);
    if (!content) return cliRefusal("", err);
    body["symbol"] = symbol;
    body["content"] = *content;
    if (!trimSpace(file).empty()) body["file"] = file;
  } else if (full) {
    // The first positional word is the file and the content starts at the second, hence the 1
    // passed to contentText.
    if (pos.size() < 2) return fileUsage();
    std::optional<std::string> content = contentText(pos, 1, &err);
    if (!content) return cliRefusal("", err);
    body["file"] = pos[0];
    body["content"] = *content;
  } else {
    if (pos.size() < 2 || !hasPrefix(pos[1], "@")) return fileUsage();
    std::optional<Json> edits = editsFile(std::string_view(pos[1]).substr(1), &err);
    if (!edits) return cliRefusal("", err);
    body["file"] = pos[0];
    body["edits"] = std::move(*edits);
  }
  return postPlan(cliProjectPath(id, "file-edit"), body);
}

// The file comes either as exactly one positional word or through --files, and giving both is a
// usage error. An empty "--files=" counts as not given. The line numbers are sent as typed,
// without a number check here.
CLIPlan fileReadPlan(const std::string& id, const std::vector<std::string>& words) {
  std::string files, from, to;
  std::vector<std::string> pos;
  for (const std::string& w : words) {
    if (hasPrefix(w, "--files=")) {
      files = w.substr(8);
    } else if (hasPrefix(w, "--from=")) {
      from = w.substr(7);
    } else if (hasPrefix(w, "--to=")) {
      to = w.substr(5);
    } else if (hasPrefix(w, "--")) {
      return cliRefusal(fileCLIUsage(), cliPrefixed("unknown flag: " + w));
    } else {
      pos.push_back(w);
    }
  }
  QueryValues q;
  if (files.empty()) {
    if (pos.size() != 1) return fileUsage();
    q["file"] = {pos[0]};
  } else {
    if (!pos.empty()) return fileUsage();
    q["files"] = {files};
  }
  if (!from.empty()) q["from_line"] = {from};
  if (!to.empty()) q["to_line"] = {to};
  return getPlan(cliProjectPath(id, "readcomp"), std::move(q));
}

// Serves delete, move and copy. The operation's name becomes part of the route, "file-delete" for
// example, so the caller must have limited it to those three; any name but "delete" is handled as
// a pair of paths.
CLIPlan fileOpPlan(const std::string& id, const std::string& op,
                   const std::vector<std::string>& words, const std::string& agent) {
  std::string count;
  bool recursive = false, overwrite = false;
  std::vector<std::string> pos;
  for (const std::string& w : words) {
    if (hasPrefix(w, "--confirm-count=")) {
      count = w.substr(16);
    } else if (w == "--recursive") {
      recursive = true;
    } else if (w == "--overwrite") {
      overwrite = true;
    } else if (hasPrefix(w, "--")) {
      return cliRefusal(fileCLIUsage(), cliPrefixed("unknown flag: " + w));
    } else {
      pos.push_back(w);
    }
  }
  if (agent.empty()) return cliRefusal("", cliAgentRequiredLine(fileAgentEnding(false)));
  Json body = Json::object();
  body["agent"] = agent;
  if (op == "delete") {
    if (pos.size() != 1) return fileUsage();
    body["path"] = pos[0];
    if (recursive) body["recursive"] = true;
    if (!count.empty()) {
      std::optional<std::string> n = plainInteger(count);
      // The sign is looked up in the typed text because plainInteger drops a "+" from its result;
      // "+5" is refused just like "-5". The enclosing test guarantees that there is a first
      // character.
      if (!n || count[0] == '-' || count[0] == '+')
        return cliRefusal("", cliPrefixed("--confirm-count must be a non-negative integer"));
      // plainInteger has already shown that the digits fit a long long, so this second conversion
      // cannot overflow. It makes the count a JSON number: "007" is sent as 7.
      body["confirm_count"] = std::strtoll(n->c_str(), nullptr, 10);
    }
  } else {
    if (pos.size() != 2) return fileUsage();
    body["from"] = pos[0];
    body["to"] = pos[1];
    if (overwrite) body["overwrite"] = true;
  }
  return postPlan(cliProjectPath(id, "file-" + op), body);
}

}  // namespace

// Splits at every ":" but gives meaning only to the last two parts, which lets the file part hold
// colons. "C:/a.go:1:2" gives the file "C:/a.go" from 1 to 2. "ns::Name" also has three parts, but
// they are not numbers, so it is sent as a symbol.
void compareSide(std::string_view word, std::string_view side, QueryValues* q) {
  const std::string s(side);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t colon = word.find(':', start);
    // At the last part npos is passed as the length, which makes substr take the rest of the word.
    parts.push_back(word.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() >= 3) {
    std::optional<std::string> from = plainInteger(parts[parts.size() - 2]);
    std::optional<std::string> to = plainInteger(parts.back());
    if (from && to) {
      // Measured on the typed parts, not on the normalised numbers, which can be shorter. The 2
      // stands for the two colons: "web.go:609:629" has 14 characters, and 14 - 3 - 3 - 2 leaves 6
      // for "web.go".
      const size_t fileLen = word.size() - parts.back().size() - parts[parts.size() - 2].size() - 2;
      (*q)[s + "_file"] = {std::string(word.substr(0, fileLen))};
      (*q)[s + "_from"] = {*from};
      (*q)[s + "_to"] = {*to};
      return;
    }
  }
  (*q)[s + "_symbol"] = {std::string(word)};
}

// Takes the project id from the first word, separates flags from positional words by the view's
// row, then gives the positional words their query names. Words without a branch below, such as
// stats, ignore extra positional words.
CLIPlan projectViewPlan(std::string_view word, const CommandArgs& words) {
  const View* view = findView(word);
  if (view == nullptr || words.empty())
    return cliRefusal("usage: zorvane " + std::string(word) +
                      " <projectid> ...   (run 'zorvane projects' for ids)\n");
  // words is known not to be empty here, so begin() + 1 is a valid position.
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  QueryFlagWords w;
  if (view->flags.empty()) {
    w.positional = rest;
  } else {
    w = cliTakeQueryFlags(rest, view->flags);
  }
  const std::vector<std::string>& pos = w.positional;
  QueryValues q;
  auto usage = [&] { return cliRefusal(std::string(view->usage)); };
  if (word == "query") {
    if (pos.empty()) return usage();
    // All words form one search text here, while grep takes its pattern from one word and reads
    // the next as the glob.
    q["q"] = {cliJoinWords(pos)};
  } else if (word == "grep") {
    if (pos.empty()) return usage();
    q["q"] = {pos[0]};
    if (pos.size() > 1) q["glob"] = {pos[1]};
  } else if (word == "tree") {
    if (pos.empty()) return usage();
    q["name"] = {pos[0]};
    if (pos.size() > 1) q["up"] = {pos[1]};
    if (pos.size() > 2) q["down"] = {pos[2]};
  } else if (word == "context") {
    if (pos.empty()) return usage();
    q["name"] = {pos[0]};
  } else if (word == "outline") {
    if (pos.empty()) return usage();
    q["file"] = {pos[0]};
  } else if (word == "domain") {
    if (pos.empty()) return usage();
    q["d"] = {pos[0]};
  } else if (word == "compare") {
    if (pos.size() < 2) return usage();
    compareSide(pos[0], "a", &q);
    compareSide(pos[1], "b", &q);
    if (pos.size() > 2) q["pattern"] = {pos[2]};
  } else if (word == "reports") {
    if (!pos.empty()) q["days"] = {pos[0]};
  } else if (word == "topics") {
    if (!pos.empty()) q["prefix"] = {pos[0]};
  } else if (word == "notes" || word == "codemaps") {
    if (!pos.empty()) q["query"] = {cliJoinWords(pos)};
  }
  // Flag values come after a positional value of the same name.
  for (auto& [name, values] : w.flags) {
    // Indexing creates the list when no positional value did, and appending keeps both otherwise:
    // "reports 7 --days=30" gives days the values 7 and 30, in that order.
    std::vector<std::string>& to = q[name];
    to.insert(to.end(), values.begin(), values.end());
  }
  CLIPlan p;
  // reindex is the one view that is a POST, and its route is called bootstrap; the other words are
  // themselves the last part of the path.
  p.method = word == "reindex" ? "POST" : "GET";
  p.path = cliProjectPath(words[0], word == "reindex" ? "bootstrap" : word);
  p.query = std::move(q);
  return p;
}

std::string fileCLIUsage() {
  return "usage: zorvane file <projectid> edit <file> @edits.json --agent=name "
         "[--base-hash=h]\n"
         "       zorvane file <projectid> edit --symbol=<name> <content|@path> --agent=name "
         "[--file=path] [--base-hash=h]\n"
         "       zorvane file <projectid> edit <file> --full <content|@path> --agent=name "
         "[--base-hash=h]\n"
         "  edits.json: [{\"old\":\"exact current text\",\"new\":\"replacement\",\"expect\":1}, "
         "...]\n"
         "  whole-file mode: creates a new file, or replaces an existing one only with a "
         "matching --base-hash\n"
         "       zorvane file <projectid> read <file> [--from=N --to=M]      compact read (raw "
         "verbatim range with --from/--to)\n"
         "       zorvane file <projectid> read --files=a,b,c                 several files in "
         "one call (max 12)\n"
         "       zorvane file <projectid> delete <path> --agent=name [--recursive] "
         "[--confirm-count=N]\n"
         "       zorvane file <projectid> move <from> <to> --agent=name [--overwrite]\n"
         "       zorvane file <projectid> copy <from> <to> --agent=name [--overwrite]\n";
}

// Needs the project id and the operation before anything else. The operation is matched without
// regard to ASCII case, so "Edit" works, and the lowered form is what fileOpPlan puts into the
// route. Reading takes no agent.
CLIPlan fileCLIPlan(const CommandArgs& words, const std::string& agent) {
  if (words.size() < 2) return fileUsage();
  const std::string op = asciiLower(words[1]);
  const std::vector<std::string> rest(words.begin() + 2, words.end());
  if (op == "edit") return fileEditPlan(words[0], rest, agent);
  if (op == "read") return fileReadPlan(words[0], rest);
  if (op == "delete" || op == "move" || op == "copy") return fileOpPlan(words[0], op, rest, agent);
  return fileUsage();
}

int cmdProjectCLI(std::string_view word, const CommandArgs& words) {
  return runCLIPlan(projectViewPlan(word, words));
}

int cmdFileCLI(std::string_view, const CommandArgs& words) {
  // The process's codename is fetched here and not inside fileCLIPlan, so a plan can be built for
  // any codename.
  return runCLIPlan(fileCLIPlan(words, cliAgentValue()));
}

}  // namespace zv::entry
