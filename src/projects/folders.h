// Project folder checks, the refusal shape of project management, and the read
// side of the dashboard's project manager (the project list and the folder
// browser).
//
// "One folder, one project": a folder may be registered only if it exists, can
// be read, is no system folder, and neither equals, lies inside nor contains
// the folder of another registered project. Every caller registers the folder
// as resolved through links, never the text proposed.
//
// System folders on this platform:
//   - "/" (a folder whose parent is itself);
//   - exact folders, refused only as themselves (their sub-folders are
//     allowed): the person's home folder (userHomeDir) and "/home";
//   - protected trees, refused with everything inside them: the state folder,
//     the "ProgramData" folder when that variable is set, /etc, /usr, /bin,
//     /sbin, /lib and every /lib* folder, /boot, /proc, /sys, /dev, /var, /run.
// Each is compared as given and as resolved through links; comparisons are
// case-sensitive.
//
// Refusals: {"ok": false, "error": <code>, "message": <text>} under the
// refusal's status; successes carry "ok": true.
//
// Thread-safety: every function is safe from any thread. Nothing here keeps
// state: each check reads one snapshot of the project list, the team services
// and the file system.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"

namespace zv {
struct HttpResponse;
}
namespace zv::web {
class Request;
}

namespace zv::projects {

using Json = nlohmann::ordered_json;

// One refusal of project management.
struct PMRefusal {
  int Status = 400;
  std::string Code;     // snake_case
  std::string Message;  // a sentence for a person
};

// Writes {"ok": false, "error", "message"} with the refusal's status.
void writePMRefusal(HttpResponse& w, const PMRefusal& r);

// One member of a request body: a text or a bool, filled when present and
// not null.
struct PMField {
  std::string_view key;
  std::string* text = nullptr;
  bool* flag = nullptr;
};
// Reads at most 64 KiB of the body and decodes its first JSON value into the
// fields (keys matched ignoring case, unknown keys and anything after the
// first value ignored). 400 "bad_request" "invalid JSON body" for an empty
// body, a value cut off at the limit, a value that is not an object (null
// fills nothing) or a member of the wrong type.
inline constexpr size_t kPMBodyLimit = 65536;
std::optional<PMRefusal> pmDecode(web::Request& r, const std::vector<PMField>& fields);

// Trims the name; refuses a blank name (name_required) and control characters
// below U+0020 and U+007F (name_invalid); cuts it to 120 characters.
inline constexpr size_t kPMNameMax = 120;
std::optional<PMRefusal> pmCleanName(std::string_view name, std::string* cleaned);

struct PMSystemDirs {
  std::vector<std::string> exact;       // refused only as themselves
  std::vector<std::string> protected_;  // refused with everything inside
};
PMSystemDirs pmSystemDirs();
// Whether a folder (already resolved through links) is a system folder.
bool pmIsSystemDir(const std::string& resolved);
// The path resolved through links, or merely cleaned when that fails.
std::string pmRealPath(const std::string& path);

// Checks a proposed folder (leaving the project with id leaveOutID out of the
// "one folder, one project" comparison); on success *resolved is the folder
// resolved through links.
std::optional<PMRefusal> pmValidateFolder(std::string_view folder, const std::string& leaveOutID,
                                          std::string* resolved);

// The checks of an added project for an entry of the loaded project list
// (ProjectList::EntryCheck): reserved names, system folders, the same or a
// nested folder of an earlier entry. A folder missing now is accepted.
std::string pmLoadedEntryCheck(const zv::AppProject& e,
                               const std::vector<zv::AppProject>& accepted);

// GET /api/projects/manage: {"ok": true, "projects": [...]}.
void apiProjectsManage(web::Request& r, HttpResponse& w);

// GET /api/fs/dirs?path=...: the roots view (home folder and "/") for an empty
// path, else the sub-folders of the folder (at most kFSDirsLimit, "truncated"
// set when more exist), sorted by their lower-cased names.
inline constexpr size_t kFSDirsLimit = 2000;
void apiFSDirs(web::Request& r, HttpResponse& w);

}  // namespace zv::projects
