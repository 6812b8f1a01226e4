// Update notices and the update policy behind the dashboard's updates page.
//
// The announced list (which newer program build or UI bundle the account
// service offers this machine) lives in memory only, handed in through
// setServerUpdates; the shipped build has no feed of notices, so the list
// stays empty and nothing is ever announced. The test-only program reads a
// list from a file at start (its build inputs name it; the shipped program
// has no such input).
//
// The policy lives in "zorvane.upd" in the state folder: {"policy": "auto" |
// "manual", "ui", "lang"}; any other policy reads as "auto"; "ui" and "lang"
// are read and written back unchanged, never set here.
//
// Routes (behind the API guard): GET "/api/updates" (updatesView), POST
// "/api/updates/apply", PUT "/api/updates/policy".
//
// Thread-safety: all functions are safe from any thread. One lock guards the
// announced list, its time of receipt and the last apply error, and is held by
// a policy change across its load and save; serverUpdates hands out copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "web/request.h"

namespace zv::entry {

struct UpdateItem {
  std::string kind;  // "program" or "ui"
  std::string current;
  std::string available;
  bool update = false;
  bool mandatory = false;
  std::string action;  // "self_update" for a program build the self-update installs
  std::string notes;
  std::string notesURL;
  std::string id;
  int64_t size = 0;
  std::string url;
};
Json updateItemJSON(const UpdateItem& it);
// nullopt when `j` is not an object.
std::optional<UpdateItem> updateItemFromJSON(const Json& j);

struct UpdatesState {
  std::string policy = "auto";
  std::string ui;
  std::string lang;
};
UpdatesState loadUpdatesState();
void saveUpdatesState(const UpdatesState& st);
std::string updatesStatePath();

// Replaces the announced list; the time of receipt becomes now.
void setServerUpdates(std::vector<UpdateItem> items);
std::vector<UpdateItem> serverUpdates();
// What the program reports when it asks for notices:
// {"app_version","ui_version","ui_id","ui_lang","policy"}.
Json heartbeatUpdateFields();

Json updatesView();
void apiUpdatesApply(web::Response& w, web::Request& r);
void apiUpdatesPolicy(web::Response& w, web::Request& r);

// The routes of the updates page.
Status installUpdatesRoutes();
// Sets the announced list from the file the build names (test-only program);
// nothing in the shipped build. Errors are logged.
void loadAnnouncedUpdates();

namespace updates_detail {
// Forgets the list, its time and the last apply error (tests).
void resetUpdates();
}  // namespace updates_detail

}  // namespace zv::entry
