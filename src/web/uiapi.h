// The dashboard's REST paths about the UI itself: /api/ui-status,
// /api/ui/manifest, /api/brand, /api/ui-reload, /api/ui-lang, /api/ui-langs
// and /api/ui-prefs. routeUIAPI matches path and method exactly and declines
// (writes nothing, returns false) everything else; /api/ui-langs and
// /api/ui-prefs take every method and answer 405 themselves.
//
// Thread-safety: stateless over the UI state (web/ui.h) and the preferences
// (web/uiprefs.h); safe from any thread.
#pragma once

#include <string_view>

#include "base/json.h"
#include "web/request.h"

namespace zv::web {

bool routeUIAPI(Response& w, Request& r, std::string_view path);

// {"ok": true, "version": 1, "panels": [the six panels]}.
Json uiManifest();
// The brand record with the program's version.
Json brandRecord();

}  // namespace zv::web
