// The claim and claims commands of entry/claimcmd.h: requests to the daemon.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/brand.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "entry/apiclient.h"
#include "entry/claimcmd.h"

namespace zv::entry {
namespace {

// The result is the constant 1, so a command can end with the usage as both its output and its
// exit code.
int printUsage(const std::string& text) {
  std::string out = text + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 1;
}

// The caller must have checked the prefix with hasPrefix first. An argument that is only the
// prefix, such as "--ttl=", yields an empty string.
std::string valueAfter(const std::string& arg, std::string_view prefix) {
  return arg.substr(prefix.size());
}

}  // namespace

std::string claimUsage() {
  const std::string bin(brand::kBinary);
  return "usage: " + bin + " claim <projectid> <path>... [--ttl=2h] [--note=\"…\"]\n       " + bin +
         " claim <projectid> --release [--id=c_…] [<path>...]";
}

std::string claimsUsage() {
  return "usage: " + std::string(brand::kBinary) + " claims <projectid> [--path=<path>]";
}

int cmdClaimCLI(std::string_view, const CommandArgs& args) {
  if (args.empty()) return printUsage(claimUsage());
  const std::string& project = args[0];
  bool release = false;
  std::optional<std::string> ttl, note, id;
  std::vector<std::string> paths;
  // Starts at 1 because args[0] is the project. A repeated option keeps its last value, and an
  // argument that matches no branch joins the paths in the order given.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--release") {
      release = true;
    } else if (hasPrefix(a, "--ttl=")) {
      ttl = valueAfter(a, "--ttl=");
    } else if (hasPrefix(a, "--note=")) {
      note = valueAfter(a, "--note=");
    } else if (hasPrefix(a, "--id=")) {
      id = valueAfter(a, "--id=");
    } else {
      paths.push_back(a);
    }
  }
  Json body = Json::object();
  // Only the options that were given become members, so "--ttl=" sends an empty ttl while leaving
  // it out sends none.
  if (ttl) body["ttl"] = *ttl;
  if (note) body["note"] = *note;
  if (id) body["id"] = *id;
  if (!paths.empty()) body["paths"] = paths;
  const std::string base = "/api/project/" + escapePathSegment(project);
  // Release is tested before the paths because it is valid without them: with neither id nor path
  // the body is an empty object.
  if (release) return apiPrint("POST", base + "/claim/release", {}, encodeJSON(body));
  if (!paths.empty()) return apiPrint("POST", base + "/claim", {}, encodeJSON(body));
  consolePrint(std::string(brand::kLogPrefix) +
               " claim: give at least one path (file, or folder ending in /)\n");
  return 1;
}

int cmdClaimsCLI(std::string_view, const CommandArgs& args) {
  if (args.empty()) return printUsage(claimsUsage());
  QueryValues q;
  // Each match assigns the whole list, so with two --path options the last one is sent.
  for (size_t i = 1; i < args.size(); ++i)
    if (hasPrefix(args[i], "--path=")) q["path"] = {valueAfter(args[i], "--path=")};
  return apiPrint("GET", "/api/project/" + escapePathSegment(args[0]) + "/claims", q);
}

}  // namespace zv::entry
