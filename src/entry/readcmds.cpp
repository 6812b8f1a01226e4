#include "entry/readcmds.h"

#include <cstdio>

#include "web/reads.h"

namespace zv::entry {
namespace {

bool takeFlag(const std::string& w, std::string_view flag, std::string* value) {
  if (w.rfind(flag, 0) != 0) return false;
  *value = w.substr(flag.size());
  return true;
}

int usage(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 1;
}

}  // namespace

std::string readUsage() {
  return "usage: zorvane read <projectid> <file> [from] [to] [--numbers=0]   (at most " +
         std::to_string(web::kReadWindow) + " lines a call; the header says the next range)";
}

std::string procedureUsage() {
  return "usage: zorvane procedure <projectid> [YYYY-MM-DD] [--to=YYYY-MM-DD] [--who=<agent>] "
         "[--big=N] [--format=md|json]";
}

std::optional<ClientRequest> readRequest(const CommandArgs& words) {
  if (words.size() < 2) return std::nullopt;
  ClientRequest req;
  req.query["format"] = {"text"};
  std::vector<std::string> positional;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::string v;
    if (takeFlag(w, "--numbers=", &v)) {
      req.query["numbers"] = {v};
    } else if (takeFlag(w, "--from=", &v)) {
      req.query["from"] = {v};
    } else if (takeFlag(w, "--to=", &v)) {
      req.query["to"] = {v};
    } else {
      positional.push_back(w);
    }
  }
  if (positional.empty()) return std::nullopt;
  static const char* kKeys[] = {"file", "from", "to"};
  for (size_t i = 0; i < positional.size() && i < 3; ++i)
    req.query[kKeys[i]] = {positional[i]};
  req.path = "/api/project/" + escapePathSegment(words[0]) + "/read";
  return req;
}

std::optional<ClientRequest> procedureRequest(const CommandArgs& words) {
  if (words.empty()) return std::nullopt;
  ClientRequest req;
  req.query["format"] = {"md"};
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::string v;
    if (takeFlag(w, "--to=", &v)) {
      req.query["to"] = {v};
    } else if (takeFlag(w, "--who=", &v)) {
      req.query["who"] = {v};
    } else if (takeFlag(w, "--big=", &v)) {
      req.query["big"] = {v};
    } else if (takeFlag(w, "--format=", &v)) {
      if (v == "json") req.query.erase("format");
    } else if (w.rfind("--", 0) == 0) {
      continue;
    } else {
      req.query["from"] = {w};
    }
  }
  req.path = "/api/project/" + escapePathSegment(words[0]) + "/procedure";
  return req;
}

int cmdReadCLI(std::string_view, const CommandArgs& words) {
  std::optional<ClientRequest> req = readRequest(words);
  if (!req) return usage(readUsage());
  return apiPrint("GET", req->path, req->query);
}

int cmdProcedureCLI(std::string_view, const CommandArgs& words) {
  std::optional<ClientRequest> req = procedureRequest(words);
  if (!req) return usage(procedureUsage());
  return apiPrint("GET", req->path, req->query);
}

}  // namespace zv::entry
