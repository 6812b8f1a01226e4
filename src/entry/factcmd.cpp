/*
 * Turns the words of the two fact commands into one HTTP request each and sends it. Parsing is
 * kept apart from sending: the request builders print and send nothing, and the command functions
 * act on what they return. A fact request carries a usage flag, a refusal or a path with body, and
 * these must be checked in that order, because the path and body are empty in the first two cases.
 */
#include "entry/factcmd.h"

#include <cstdio>

#include "base/brand.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "knowledge/facts.h"

namespace zv::entry {
namespace {

// Returns the exit code, so a command can return this call directly.
int printUsage(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 1;
}

// An empty list is sent as null, so the key is present in the body either way.
Json listOrNull(const std::vector<std::string>& v) {
  return v.empty() ? Json(nullptr) : Json(v);
}

}  // namespace

std::string factUsage() {
  return "usage: " + std::string(brand::kBinary) +
         " fact <projectid> \"<testo>\" [--symbol Name] [--keyword word] "
         "[--anchor file:riga[:Symbol]] [--tag t]";
}

std::string factsUsage() {
  return "usage: " + std::string(brand::kBinary) + " facts <projectid> [query]";
}

// The first word is the project id and is not examined as an option; at least one more word must
// follow.
FactRequest factRequest(const CommandArgs& words) {
  FactRequest req;
  if (words.size() < 2) {
    req.usage = true;
    return req;
  }
  std::vector<std::string> text, symbols, keywords, tags;
  std::vector<memory::FactAnchor> anchors;
  static const char* kOptions[] = {"--anchor", "--tag", "--symbol", "--keyword"};
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::string opt, value;
    bool have = false;
    // Accepts "--tag t1", which also consumes the next word, and "--tag=t1". The "=" must follow
    // the name directly, so "--tags=x" matches nothing and becomes text, as does an option that is
    // the last word and has no value.
    for (const char* o : kOptions) {
      std::string_view name(o);
      if (w == name && i + 1 < words.size()) {
        opt = o;
        value = words[++i];
        have = true;
      } else if (w.size() > name.size() && hasPrefix(w, name) && w[name.size()] == '=') {
        opt = o;
        value = w.substr(name.size() + 1);
        have = true;
      }
      if (have) break;
    }
    if (!have) {
      text.push_back(w);
    } else if (opt == "--anchor") {
      // The first bad anchor ends the parse, so it is reported even when the text is missing too.
      Result<memory::FactAnchor> a = knowledge::parseAnchorSpec(value);
      if (!a) {
        req.refusal = a.message();
        return req;
      }
      anchors.push_back(*a);
    } else if (opt == "--tag") {
      tags.push_back(value);
    } else if (opt == "--symbol") {
      symbols.push_back(value);
    } else {
      keywords.push_back(value);
    }
  }
  std::string joined;
  for (const std::string& t : text) {
    if (!joined.empty()) joined += ' ';
    joined += t;
  }
  // Trimming after the join means that words made of blanks alone count as no text.
  joined = std::string(trimSpace(joined));
  if (joined.empty()) {
    req.refusal = "fact text is required";
    return req;
  }
  Json body = Json::object();
  body["text"] = joined;
  body["symbols"] = listOrNull(symbols);
  body["keywords"] = listOrNull(keywords);
  if (anchors.empty()) {
    body["anchors"] = nullptr;
  } else {
    Json list = Json::array();
    for (const memory::FactAnchor& a : anchors) {
      Json o = Json::object();
      o["file"] = a.File;
      o["line"] = a.Line;
      if (!a.Symbol.empty()) o["symbol"] = a.Symbol;
      list.push_back(std::move(o));
    }
    body["anchors"] = std::move(list);
  }
  body["tags"] = listOrNull(tags);
  // Escaping keeps an id with a slash in one path segment: "a/b" becomes "a%2Fb".
  req.path = "/api/project/" + escapePathSegment(words[0]) + "/fact";
  req.body = encodeJSON(body);
  return req;
}

std::optional<FactsRequest> factsRequest(const CommandArgs& words) {
  if (words.empty()) return std::nullopt;
  FactsRequest req;
  req.path = "/api/project/" + escapePathSegment(words[0]) + "/facts";
  std::string q;
  for (size_t i = 1; i < words.size(); ++i) {
    if (!q.empty()) q += ' ';
    q += words[i];
  }
  // Without search words no "q" is sent at all, rather than an empty one.
  if (words.size() > 1) req.query["q"] = {q};
  return req;
}

int cmdFactCLI(std::string_view, const CommandArgs& words) {
  FactRequest req = factRequest(words);
  if (req.usage) return printUsage(factUsage());
  if (!req.refusal.empty()) {
    consolePrint(std::string(brand::kLogPrefix) + " " + req.refusal + "\n");
    return 1;
  }
  return apiPrint("POST", req.path, {}, req.body);
}

int cmdFactsCLI(std::string_view, const CommandArgs& words) {
  std::optional<FactsRequest> req = factsRequest(words);
  if (!req) return printUsage(factsUsage());
  return apiPrint("GET", req->path, req->query);
}

}  // namespace zv::entry
