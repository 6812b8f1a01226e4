// The dashboard served from the UI files inside the program.
//
// The UI state: the table of UI files being served (uiFiles: relative path ->
// bytes), the id and version of that UI (the program's version text), the UI
// build number (third number of the version) and major.minor, the parsed
// build record ("build.json") and the last load failure. The table is an
// immutable, shared-owned snapshot: a load reads the whole tree aside and
// swaps the finished table in under the state lock; an answer takes the table under the
// lock, lets the lock go and writes its body from that table. So no answer is
// ever torn by a reload and a reload never waits on a slow client.
//
// - loadUIEmbedded (LoadUIBundle, LoadUIBundleNow): loads the installed UI
//   file system unless a UI is loaded; a tree without "index.html" or whose
//   walk fails loads nothing. The top-level "README.md" is not served.
// - serveUIBundle: one UI file by its cleaned path; "index.html" (however it
//   was spelled) only to the dashboard session, with the preferences script
//   and the brand script right after "<head>" and "Cache-Control: no-store".
// - serveUIBootstrap: the waiting page while no UI is loaded.
// - serveUIStatus: GET /api/ui-status. reloadUI: POST /api/ui-reload.
// - The fetch mark (uiFetchStart/uiFetchEnd), taken by the self-update; it
//   reads the timer clock of the installed services.
//
// The UI state, the installed UI file system and the fetch mark belong to the
// run's services object (projects/services.h): a test that installs its own
// starts with no UI loaded, no file system and no fetch mark.
//
// Thread-safety: every function is safe from any thread. One lock guards the
// state and is never held while a body is written or another lock is taken;
// the fetch mark has its own mutex.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "web/request.h"
#include "web/uifs.h"

namespace zv::web {

inline constexpr std::string_view kUINoTree = "this build has no UI inside";
inline constexpr std::string_view kUIBroken =
    "this build was made without its UI: use tools/build-dovuze.sh";

// One loaded UI: the files with the object that owns their bytes.
struct UIFiles {
  std::shared_ptr<const void> owner;
  std::map<std::string, std::string_view, std::less<>> files;
};
using UIFilesPtr = std::shared_ptr<const UIFiles>;

// Installs the UI file system the loader reads (nullptr: this program has
// none). Called at start, before the daemon serves.
void setUIFileSystem(std::shared_ptr<const UIFileSystem> fs);

// Reads every file of the tree; the first failure stops the walk and is
// returned with the files read so far.
struct UIRead {
  UIFiles files;
  Status status;
};
UIRead readUIFiles(const std::shared_ptr<const UIFileSystem>& fs);

void loadUIEmbedded();
void LoadUIBundle();
void LoadUIBundleNow();
void setUIError(std::string text);

// The table being served (nullptr when none is loaded).
UIFilesPtr uiFilesSnapshot();

bool serveUIBundle(Response& w, Request& r);
void serveUIBootstrap(Response& w);
void serveUIStatus(Response& w);
// Empties the table, starts a new load ("ui-reload") and answers {"ok":true}.
void reloadUI(Response& w);

// The parsed build record: built_at, commit (40 bytes at most), mode (16),
// rev, version (32); nullopt for an empty, too long (over 4096 bytes) or
// unusable record.
std::optional<Json> parseUIBuild(std::string_view bytes);
std::optional<Json> uiBuildInfo();
struct UIActiveInfo {
  std::string version;
  std::string id;
  std::string lang;  // always empty
};
UIActiveInfo uiActive();

bool uiFetchStart(bool force);
void uiFetchEnd();

// Pieces, exposed for tests.
// The third number of a version text ("4.17.0" -> "0"), "" when it has none.
std::string uiBuildNumOf(std::string_view version);
// The UI name a URL path asks for: cleaned as a slash path, never above the
// root, without its leading "/"; "" and "." give "index.html".
std::string uiNameOf(std::string_view urlPath);
std::string uiMediaType(std::string_view name);
// The waiting page as served (brand placeholders filled).
std::string uiBootstrapPage();

// Registers the UI's route slots (serveUIBundle, serveUIBootstrap,
// routeUIAPI) and makes the loaded UI the source of the display version.
Status installUI();

}  // namespace zv::web
