/*
 * Keeps the approvals of project commands in one JSON file and serves the endpoint that shows and
 * grants them. Lookup and approval both reduce the folder to a key and the command to a hash, then
 * compare the pair with rows read from the file under one mutex. Nothing is cached, so each check
 * sees the file as it stands. The endpoint approves only when the caller's hash matches the
 * command now in the settings.
 */
#include "writes/verifyapproval.h"

#include <chrono>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hash.h"
#include "base/http_iface.h"
#include "base/json.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/timefmt.h"
#include "projects/services.h"
#include "web/codeviews.h"
#include "web/guards.h"
#include "writes/verify.h"

namespace zv::writes {

namespace {

constexpr const char* kFileName = "zorvane.verify-approvals.json";
constexpr size_t kKeepPerProject = 256;
constexpr size_t kBodyLimit = 4096;

struct ApprovalState {
  std::mutex mu;  // the file's read-change-write
};

std::mutex& fileMutex() {
  return projects::services().state<ApprovalState>().mu;
}

// The project folder as the key: trailing separators cut, links resolved
// when it exists, so two spellings of one folder share their approvals.
std::string rootKey(const std::string& root) {
  std::string r = root;
  // The size check keeps a lone "/" intact, while "/srv/app//" becomes "/srv/app".
  while (r.size() > 1 && (r.back() == '/' || r.back() == '\\'))
    r.pop_back();
  return realRoot(r);
}

// The caller holds fileMutex(), and in approveVerifyCommand keeps it until the write, or two
// approvals at once could lose a row.
Json loadLocked() {
  Result<std::string> text = readFileCapped(stateFile(kFileName), 8u << 20);
  if (!text) return Json::array();
  Result<Json> j = parseJSON(*text);
  if (!j || !j->is_object()) return Json::array();
  auto it = j->find("approvals");
  if (it == j->end() || !it->is_array()) return Json::array();
  return *it;
}

// The types are checked before get, which throws on a value that is not a string.
bool isRow(const Json& row, const std::string& key, const std::string& hash) {
  if (!row.is_object()) return false;
  auto r = row.find("root");
  auto h = row.find("hash");
  return r != row.end() && h != row.end() && r->is_string() && h->is_string() &&
         r->get<std::string>() == key && h->get<std::string>() == hash;
}

// Takes fileMutex() through verifyCommandApproved, so it must not be called with that mutex held.
// Without a command the hash is empty and the approvals are not read.
Json payload(const std::string& root) {
  VerifySettings vs = verifySettingsFor(root);
  Json j = Json::object();
  j["configured"] = vs.configured;
  j["command"] = vs.command;
  j["hash"] = vs.configured ? verifyCommandHash(vs.command) : std::string();
  j["approved"] = vs.configured && verifyCommandApproved(root, vs.command);
  return j;
}

}  // namespace

std::string verifyCommandHash(const std::string& command) {
  return sha256Hex(command);
}

bool verifyCommandApproved(const std::string& root, const std::string& command) {
  const std::string key = rootKey(root);
  const std::string hash = verifyCommandHash(command);
  std::lock_guard lk(fileMutex());
  for (const Json& row : loadLocked())
    if (isRow(row, key, hash)) return true;
  return false;
}

Status approveVerifyCommand(const std::string& root, const std::string& command) {
  const std::string key = rootKey(root);
  const std::string hash = verifyCommandHash(command);
  std::lock_guard lk(fileMutex());
  Json rows = loadLocked();
  // A repeated approval succeeds without a write and keeps its first "at".
  for (const Json& row : rows)
    if (isRow(row, key, hash)) return Status::ok();
  size_t mine = 0;
  for (const Json& row : rows)
    if (row.is_object() && row.value("root", "") == key) ++mine;
  Json kept = Json::array();
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    // New rows go to the end, so the first ones met are the oldest. With 256 rows one is dropped
    // and mine falls to 255, which stops the dropping; the new row makes 256 again.
    if (mine >= kKeepPerProject && row.value("root", "") == key) {
      --mine;  // the oldest of this project go first
      continue;
    }
    kept.push_back(row);
  }
  kept.push_back(
      Json{{"root", key}, {"hash", hash}, {"at", formatRFC3339(std::chrono::system_clock::now())}});
  return writeFileAtomic(stateFile(kFileName), encodeJSON(Json{{"approvals", kept}}), 0600);
}

void apiVerifyCommand(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<std::string> root = web::listedProjectFolder(project);
  if (!root) {
    writeErr(w, 404, "project not found");
    return;
  }
  if (r.method == "GET") {
    writeJSON(w, payload(*root));
    // GET is answered before the session check; any other method goes on as an approval.
    return;
  }
  // Approving is the person's act: an agent can reach every other route.
  if (!web::requireWebAuth(w, r)) return;
  web::BodyRead body = r.readBody(kBodyLimit);
  if (body.busy) {
    writeErr(w, 503, web::kBodyBusyText);
    return;
  }
  // Stays unset for an unreadable body, a non-object or a "hash" that is not a string, and all of
  // these get the same 400.
  std::optional<std::string> hash;
  if (body.ok()) {
    Result<Json> j = parseJSON(body.bytes);
    if (j && j->is_object()) {
      auto it = j->find("hash");
      if (it != j->end() && it->is_string()) hash = it->get<std::string>();
    }
  }
  if (!hash) {
    writeErr(w, 400, "bad json");
    return;
  }
  VerifySettings vs = verifySettingsFor(*root);
  if (!vs.configured) {
    writeErr(w, 404, "no verify command is set");
    return;
  }
  if (!constantTimeEqual(*hash, verifyCommandHash(vs.command))) {
    writeErr(w, 409, "the verify command changed since it was shown; review it again");
    return;
  }
  // Approves the very copy whose hash was just compared, so a settings change after that read
  // cannot slip in another text.
  if (Status st = approveVerifyCommand(*root, vs.command); !st.isOk()) {
    writeErr(w, 500, st.message());
    return;
  }
  // Reads the settings anew, so a command changed meanwhile is reported with its own approval
  // state.
  writeJSON(w, payload(*root));
}

}  // namespace zv::writes
