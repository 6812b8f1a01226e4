/*
 * Keeps the announced updates and the update policy, and answers the dashboard's requests about
 * both. The list, its time of receipt and the last apply error sit behind one lock in the services
 * object, while the policy is read from its file each time it is needed. setServerUpdates replaces
 * the list, and updatesView joins a copy of it with the active UI bundle, the policy and the last
 * error. That lock is not recursive, so code holding it must let go before calling updatesView,
 * serverUpdates or setServerUpdates.
 */
#include "entry/updates.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/buildinputs.h"
#include "base/files.h"
#include "base/gosafe.h"
#include "base/http_iface.h"
#include "base/log.h"
#include "base/servicerequest.h"
#include "base/statedir.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "entry/selfupdate.h"
#include "projects/services.h"
#include "web/routes.h"
#include "web/ui.h"

namespace zv::entry {
namespace {

constexpr size_t kBodyLimit = 4096;
constexpr size_t kStateFileLimit = 1u << 16;
constexpr size_t kAnnouncedFileLimit = 1u << 20;

// The updates the service announced to this run, in its services object.
struct Updates {
  // Guards the members below and also covers the load and save of a policy change.
  std::mutex mu;
  std::vector<UpdateItem> items;
  // Empty until the first setServerUpdates, which is how updatesView knows to leave out
  // "checked_at".
  std::optional<SysTime> receivedAt;
  // Written by a failed apply and kept when a new list arrives; resetUpdates clears it.
  std::string lastError;
};
// Fetches the state through the current services object, so each run has its own list, time and
// error.
Updates& updates() {
  return projects::services().state<Updates>();
}

// A missing member and one that is not text both come back as an empty string.
std::string strOf(const Json& j, std::string_view key) {
  const Json* v = findKeyCI(j, key);
  return (v != nullptr && v->is_string()) ? v->get<std::string>() : std::string();
}

// A request body of at most 4096 bytes decoded as an object with the text
// member `key`; nullopt when it is anything else.
std::optional<std::string> bodyText(web::Request& r, std::string_view key) {
  web::BodyRead body = r.readBody(kBodyLimit);
  if (!body.ok()) return std::nullopt;
  auto j = parseJSON(body.bytes);
  if (!j || !j->is_object()) return std::nullopt;
  const Json* v = findKeyCI(*j, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// Empty texts and a zero size are left out. updateItemFromJSON gives absent members the same
// defaults, so an item survives being written and read back.
Json updateItemJSON(const UpdateItem& it) {
  Json o = Json::object();
  o["kind"] = it.kind;
  o["current"] = it.current;
  o["available"] = it.available;
  o["update"] = it.update;
  o["mandatory"] = it.mandatory;
  o["action"] = it.action;
  if (!it.notes.empty()) o["notes"] = it.notes;
  if (!it.notesURL.empty()) o["notes_url"] = it.notesURL;
  if (!it.id.empty()) o["id"] = it.id;
  if (it.size != 0) o["size"] = it.size;
  if (!it.url.empty()) o["url"] = it.url;
  return o;
}

// Accepts an object with any members: one that is absent or has the wrong type keeps its default,
// so "update": "true" as text leaves the flag false. The kind is not checked here.
std::optional<UpdateItem> updateItemFromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  UpdateItem it;
  it.kind = strOf(j, "kind");
  it.current = strOf(j, "current");
  it.available = strOf(j, "available");
  if (const Json* v = findKeyCI(j, "update"); v && v->is_boolean()) it.update = v->get<bool>();
  if (const Json* v = findKeyCI(j, "mandatory"); v && v->is_boolean())
    it.mandatory = v->get<bool>();
  it.action = strOf(j, "action");
  it.notes = strOf(j, "notes");
  it.notesURL = strOf(j, "notes_url");
  it.id = strOf(j, "id");
  if (const Json* v = findKeyCI(j, "size"); v && v->is_number_integer())
    it.size = v->get<int64_t>();
  it.url = strOf(j, "url");
  return it;
}

std::string updatesStatePath() {
  return stateFile(std::string(brand::kSlug) + ".upd");
}

// A file that is absent, unreadable or not a JSON object yields the defaults, so callers need no
// error path.
UpdatesState loadUpdatesState() {
  UpdatesState st;
  auto text = readFileCapped(updatesStatePath(), kStateFileLimit);
  if (text) {
    std::string_view body = *text;
    // Drops a UTF-8 byte order mark, which an editor may have put in front of the text, before
    // parsing.
    if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    auto j = parseJSON(body);
    if (j && j->is_object()) {
      if (const Json* v = findKeyCI(*j, "policy"); v && v->is_string())
        st.policy = v->get<std::string>();
      if (const Json* v = findKeyCI(*j, "ui"); v && v->is_string()) st.ui = v->get<std::string>();
      if (const Json* v = findKeyCI(*j, "lang"); v && v->is_string())
        st.lang = v->get<std::string>();
    }
  }
  // The comparison is exact: "Manual", an empty text or an unknown word all turn into "auto".
  if (st.policy != "manual") st.policy = "auto";
  return st;
}

// A failed save is logged and not returned, so a caller learns the stored policy by loading it
// again.
void saveUpdatesState(const UpdatesState& st) {
  Json o = Json::object();
  o["policy"] = st.policy;
  if (!st.ui.empty()) o["ui"] = st.ui;
  if (!st.lang.empty()) o["lang"] = st.lang;
  const std::string path = updatesStatePath();
  Status w = writeFileAtomic(path, encodeJSONIndent(o, 2), 0600);
  if (!w.isOk()) logLine("updates: cannot save " + path + ": " + w.message());
}

void setServerUpdates(std::vector<UpdateItem> items) {
  auto& u = updates();
  std::lock_guard lk(u.mu);
  u.items = std::move(items);
  u.receivedAt = nowTime();
}

// The copy is made under the lock, so a caller can change its items, as updatesView does, without
// touching the shared list.
std::vector<UpdateItem> serverUpdates() {
  auto& u = updates();
  std::lock_guard lk(u.mu);
  return u.items;
}

Json heartbeatUpdateFields() {
  web::UIActiveInfo ui = web::uiActive();
  Json o = Json::object();
  o["app_version"] = appVersion();
  o["ui_version"] = ui.version;
  o["ui_id"] = ui.id;
  o["ui_lang"] = ui.lang;
  o["policy"] = loadUpdatesState().policy;
  return o;
}

Json updatesView() {
  web::UIActiveInfo ui = web::uiActive();
  std::vector<UpdateItem> items = serverUpdates();
  // The service cannot know which bundle is active now, so "ui" items are corrected on the copy.
  // With "b9" active, an item with id "b9" gets update false and one with id "c1" gets true;
  // without an id the announced flag stands.
  for (UpdateItem& it : items) {
    if (it.kind != "ui") continue;
    it.current = ui.version;
    if (!it.id.empty()) it.update = it.id != ui.id;
  }
  std::optional<SysTime> received;
  std::string lastError;
  {
    auto& u = updates();
    std::lock_guard lk(u.mu);
    received = u.receivedAt;
    lastError = u.lastError;
  }
  Json v = Json::object();
  v["policy"] = loadUpdatesState().policy;
  v["program"] = appVersion();
  v["display"] = appDisplayVersion();
  v["active"] = Json{{"ui", ui.version}, {"ui_id", ui.id}, {"lang", ui.lang}};
  if (items.empty()) {
    // An empty list is sent as null, not as an empty array.
    v["items"] = nullptr;
  } else {
    Json arr = Json::array();
    for (const UpdateItem& it : items)
      arr.push_back(updateItemJSON(it));
    v["items"] = std::move(arr);
  }
  v["error"] = lastError;
  v["build"] = buildCommit();
  std::optional<Json> uiBuild = web::uiBuildInfo();
  v["ui_build"] = uiBuild ? *uiBuild : Json(nullptr);
  v["self_update"] = selfUpdateView();
  if (received) v["checked_at"] = formatRFC3339UTC(*received);
  return v;
}

// The checks run in a fixed order: a bad body gives 400, no announced "ui" item with an available
// version gives 409, and a fetch already running gives 409. A request that passes them all is
// answered with 502, and its error is kept for updatesView.
void apiUpdatesApply(web::Response& w, web::Request& r) {
  std::optional<std::string> kind = bodyText(r, "kind");
  if (!kind || (*kind != "ui" && *kind != "lang")) {
    writeErr(w, 400, "body must be {\"kind\": \"ui\"}");
    return;
  }
  // A language pack comes with the UI bundle: "lang" asks for the same.
  std::optional<UpdateItem> item;
  for (const UpdateItem& it : serverUpdates()) {
    if (it.kind == "ui") {
      item = it;
      break;
    }
  }
  if (!item || item->available.empty()) {
    writeErr(w, 409, "nothing to apply: no ui update announced yet");
    return;
  }
  // Marks a fetch as running. When this is refused the mark belongs to another fetch, so this path
  // must not call uiFetchEnd.
  if (!web::uiFetchStart(true)) {
    writeErr(w, 409, "an update is already being downloaded");
    return;
  }
  // Fetching an announced bundle needs the account service.
  const std::string err(kNotOnNewCloud);
  web::uiFetchEnd();
  {
    auto& u = updates();
    std::lock_guard lk(u.mu);
    u.lastError = err;
  }
  writeErr(w, 502, "update not applied: " + err);
}

void apiUpdatesPolicy(web::Response& w, web::Request& r) {
  std::optional<std::string> policy = bodyText(r, "policy");
  if (!policy || (*policy != "auto" && *policy != "manual")) {
    writeErr(w, 400, "body must be {\"policy\": \"auto\" | \"manual\"}");
    return;
  }
  {
    // Holding the lock over both load and save keeps two policy changes from overwriting each
    // other, and loading first carries "ui" and "lang" over. The block ends before updatesView,
    // which takes the same lock.
    auto& u = updates();
    std::lock_guard lk(u.mu);
    UpdatesState st = loadUpdatesState();
    st.policy = *policy;
    saveUpdatesState(st);
  }
  if (*policy == "auto") goSafe("updates-auto", [] { web::LoadUIBundleNow(); });
  writeJSON(w, updatesView());
}

// Stops at the first handler that cannot be set and returns its status; handlers set before it
// stay in place.
Status installUpdatesRoutes() {
  if (Status st = web::setRouteHandler("updatesView",
                                       [](web::Response& w, web::Request&, const web::RouteArgs&) {
                                         writeJSON(w, updatesView());
                                       });
      !st.isOk())
    return st;
  if (Status st = web::setRouteHandler(
          "apiUpdatesApply",
          [](web::Response& w, web::Request& r, const web::RouteArgs&) { apiUpdatesApply(w, r); });
      !st.isOk())
    return st;
  return web::setRouteHandler(
      "apiUpdatesPolicy",
      [](web::Response& w, web::Request& r, const web::RouteArgs&) { apiUpdatesPolicy(w, r); });
}

// An unreadable file or one that is not an array leaves the current list alone. Elements that are
// not objects are skipped, and an empty array still counts as received, so "checked_at" appears
// while "items" is null.
void loadAnnouncedUpdates() {
  const std::string& path = buildInputs().announcedUpdatesFile;
  if (path.empty()) return;
  auto text = readFileCapped(path, kAnnouncedFileLimit);
  if (!text) {
    logLine("updates: cannot read the announced list: " + text.message());
    return;
  }
  auto j = parseJSON(*text);
  if (!j || !j->is_array()) {
    logLine("updates: the announced list is not a JSON array");
    return;
  }
  std::vector<UpdateItem> items;
  for (const Json& e : *j)
    if (auto it = updateItemFromJSON(e)) items.push_back(std::move(*it));
  setServerUpdates(std::move(items));
}

namespace updates_detail {

void resetUpdates() {
  auto& u = updates();
  std::lock_guard lk(u.mu);
  u.items.clear();
  u.receivedAt.reset();
  u.lastError.clear();
}

}  // namespace updates_detail

}  // namespace zv::entry
