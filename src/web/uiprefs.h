// The person's UI preferences and the UI languages.
//
// Preferences: a table of text values kept in "zorvane.prefs.json" in the
// state folder (one JSON object, two-space indentation, mode 0600), loaded
// once per run: the table belongs to the run's services object
// (projects/services.h), so a test that installs its own reads the file again. Known keys: "theme"
// (system, light, dark), "side" (left, right), "projects" (linked, split, header), "share_agents"
// (off, on), "lang" (a language tag of at most 16 bytes) and up to 300 "pins:<key>" lists of pinned
// pages. Unknown keys and invalid values are dropped at load.
//
// The UI language is GlobalConfig::UILang (base/settings.h), read and written
// only through globalConfigSnapshot/globalConfigUpdate. A snapshot's "lang" is
// that language when it is a tag, else the saved "lang" (which then becomes
// the UI language in memory).
//
// Language packs: the served UI files "lang/<code>.js" (code: 2-3 letters and
// an optional region), listed in lower case with "en" first.
//
// Thread-safety: every function is safe from any thread. One mutex guards
// the table and the file write; it is taken alone (never while the UI state's
// lock or the configuration record's lock is held).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "web/request.h"

namespace zv::web {

using UIPrefs = std::map<std::string, std::string>;

inline constexpr std::string_view kUIPrefsFile = "zorvane.prefs.json";
inline constexpr std::string_view kShareAgentsRefusal =
    "share_agents can be turned on only by the person, from the Zorvane app's settings";

// "^[A-Za-z]{2,8}(-[A-Za-z0-9]{2,8})*$".
bool isLanguageTag(std::string_view s);

std::vector<std::string> uiLangPacks();
void serveUILangs(Response& w, const Request& r);

bool uiPrefKnown(std::string_view key);
bool uiPrefValid(std::string_view key, std::string_view value);

UIPrefs uiPrefsSnapshot();
// Validates and applies a patch (an empty value removes the key); the error
// text is empty on success. A failed write of the file is logged only.
struct UIPrefsApplied {
  UIPrefs prefs;
  std::string error;
};
UIPrefsApplied uiPrefsApply(const UIPrefs& patch);
void serveUIPrefs(Response& w, Request& r);

// The refusal text when the patch turns "share_agents" on and the request is
// not the person's signed-in browser (dashboard session and fetch-metadata
// headers); empty otherwise.
std::string uiPrefsConsentRefusal(const Request& r, const UIPrefs& patch);

// "<script>window.ZVX_PREFS=" + the snapshot + ";</script>" right after the
// first "<head>", or in front of the page when it has none.
std::string injectPrefs(std::string_view page);

}  // namespace zv::web
