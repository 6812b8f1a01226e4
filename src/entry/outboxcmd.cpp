#include "entry/outboxcmd.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/config.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "entry/apiclient.h"
#include "entry/clientflags.h"
#include "platform/paths.h"
#include "projects/registry.h"

namespace zv::entry {
namespace {

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string cwdOrEmpty() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// The project folder of an outbox <folder>/.zorvane/outbox, else "".
std::string projectOfOutbox(const std::string& box) {
  std::filesystem::path p(box);
  if (p.filename() != "outbox" || p.parent_path().filename() != ".zorvane") return {};
  return p.parent_path().parent_path().string();
}

// The project id a request path names (/api/project/<id>/…), decoded.
std::string projectOfPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/project/";
  path = path.substr(0, path.find('?'));
  if (path.substr(0, kPrefix.size()) != kPrefix) return {};
  path.remove_prefix(kPrefix.size());
  return percentUnescape(path.substr(0, path.find('/')));
}

void loadListOnce() {
  ignoreError(loadProjectList(), "an unreadable list only sends writes to the user outbox");
}

std::string portOrDefault() {
  std::string p = configuredPort();
  return validPort(p) ? p : std::string("8766");
}

}  // namespace

std::string outboxDirForCwd() {
  std::string cwd = cwdOrEmpty();
  if (cwd.empty()) return agents::outboxUserDir();
  for (std::filesystem::path p(cwd);; p = p.parent_path()) {
    std::error_code ec;
    if (std::filesystem::is_directory(p / ".zorvane", ec))
      return agents::outboxProjectDir(p.string());
    if (p == p.parent_path()) break;
  }
  return agents::outboxUserDir();
}

std::string outboxDirForRequest(std::string_view pathWithQuery) {
  const std::string box = outboxDirForCwd();
  const std::string folder = projectOfOutbox(box);
  if (folder.empty()) return box;
  loadListOnce();
  const std::string id = projects::projectIDForRoot(folder);
  if (!id.empty() && id == projectOfPath(pathWithQuery)) return box;
  return agents::outboxUserDir();
}

agents::OutboxFolderMap cliOutboxDirs() {
  agents::OutboxFolderMap m;
  const std::string box = outboxDirForCwd();
  const std::string folder = projectOfOutbox(box);
  if (folder.empty()) {
    if (!box.empty()) m[box] = "";
  } else {
    // A project outbox of a project this account's list does not know is
    // left to the daemon that serves it.
    loadListOnce();
    if (!projects::projectIDForRoot(folder).empty()) m[box] = folder;
  }
  if (std::string u = agents::outboxUserDir(); !u.empty()) m.emplace(u, "");
  return m;
}

bool cliOutboxQueue(std::string_view method, std::string_view pathWithQuery,
                    const std::optional<std::string>& body, int status, std::string_view answer,
                    int* exitCode) {
  if (!agents::outboxQueueable(method, pathWithQuery) || !agents::outboxRetryable(status, answer))
    return false;
  agents::OutboxItem it;
  it.method = std::string(method);
  it.path = std::string(pathWithQuery);
  if (std::string agent = cliAgentValue(); !agent.empty()) it.headers["X-Zorvane-Agent"] = agent;
  cliSetHostHeaders([&](std::string_view k, std::string_view v) {
    it.headers.emplace(std::string(k), std::string(v));
  });
  it.reason = status == 0
                  ? std::string("daemon not reachable")
                  : fmt::format("daemon answered HTTP {}: {}", status, compactText(answer, 200));
  Result<std::string> written = Status::invalidArgument("the body is not JSON");
  bool bodyOk = true;
  if (body && !trimSpace(*body).empty()) {
    Result<Json> b = parseJSON(*body);
    bodyOk = b.isOk();
    if (bodyOk) it.body = std::move(*b);
  }
  if (bodyOk) written = agents::outboxWrite(outboxDirForRequest(pathWithQuery), it);
  if (!written) {
    consolePrint(std::string(brand::kLogPrefix) + " the write failed (" + it.reason +
                 ") and could not be queued: " + written.message() + "\n");
    *exitCode = 1;
    return true;
  }
  nlohmann::ordered_json line;
  line["note"] = agents::kOutboxNote;
  line["outbox"] = platform::toSlash(*written);
  line["queued"] = true;
  line["reason"] = it.reason;
  printOut(line.dump());
  *exitCode = 0;
  return true;
}

void cliOutboxAutoFlush() {
  agents::OutboxFolderMap dirs = cliOutboxDirs();
  bool any = false;
  for (const auto& [folder, root] : dirs)
    any = any || !agents::outboxFiles(folder).empty();
  if (!any) return;
  loadListOnce();
  agents::OutboxResult r = agents::outboxFlushAll(portOrDefault(), dirs);
  if (r.sent >= 1 || r.failed >= 1)
    consolePrint(fmt::format("{} outbox: {} queued write(s) sent, {} kept, {} failed\n",
                             brand::kLogPrefix, r.sent, r.kept, r.failed));
}

int cmdOutboxCLI(std::string_view, const CommandArgs& args) {
  std::string action = args.empty() ? std::string("list") : asciiLower(args[0]);
  if (action == "ls") action = "list";
  if (action == "send") action = "flush";
  if (action == "list") {
    APIAnswer a = apiReq("GET", "/api/outbox");
    if (a.status == 200) {
      printOut(trimSpace(a.body));
      return 0;
    }
    loadListOnce();
    printOut(encodeJSON(agents::outboxListing(cliOutboxDirs())));
    return 0;
  }
  if (action == "flush") {
    APIAnswer a = apiReq("POST", "/api/outbox");
    if (a.status == 200) printOut(trimSpace(a.body));
    loadListOnce();
    agents::OutboxResult r = agents::outboxFlushAll(portOrDefault(), cliOutboxDirs());
    printOut(encodeJSON(agents::outboxResultJSON(r)));
    return 0;
  }
  printOut(kOutboxUsage);
  return 1;
}

}  // namespace zv::entry
