/*
 * Routes the dashboard's UI API and answers part of it here. routeUIAPI compares the exact path,
 * and for most routes the method, then builds the JSON itself or passes the request to the
 * handlers for status, reload, languages and preferences; false means that nothing was written.
 * Setting the language is the one change made directly here: it goes to the global config, to the
 * saved config and to the preferences, in that order.
 */
#include "web/uiapi.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/brandops.h"
#include "base/config.h"
#include "base/http_iface.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/version.h"
#include "web/ui.h"
#include "web/uiprefs.h"

namespace zv::web {

namespace {

constexpr size_t kLangBodyLimit = 65536;

// The table below fills these fields by position, so a new or moved field means changing each
// entry.
struct AppPanel {
  const char* id;
  const char* label;
  const char* route;
  const char* view;
  std::vector<std::string> roles;
  std::vector<std::string> needs;
  const char* since;
};

// Built once on first use and never freed, so the reference stays valid even while the program
// shuts down.
const std::vector<AppPanel>& appPanels() {
  static const auto* p = new std::vector<AppPanel>{
      {"assigned", "Projects to clone", "/api/teams/assigned", "custom", {}, {"team"}, "4.3"},
      {"reviews", "Reviews", "/api/teams/reviews", "custom", {}, {}, "4.5"},
      {"agent-audit", "Agent changes", "/api/teams/audit/agent-changes", "table", {}, {}, "4.5"},
      {"lfs-locks",
       "Git LFS locks",
       "/api/teams/lfs/locks",
       "table",
       {},
       {"team", "git", "lfs"},
       "4.4"},
      {"p4-opened", "Perforce files", "/api/teams/p4/opened", "table", {}, {"team", "p4"}, "4.5"},
      {"registry",
       "Adopt a project",
       "/api/teams/registry",
       "custom",
       {"manager"},
       {"team", "hub"},
       "4.3"},
  };
  return *p;
}

void postUILang(Response& w, Request& r) {
  BodyRead body = r.readBody(kLangBodyLimit);
  std::string lang;
  bool decoded = false;
  // A failed or oversized read leaves decoded false and ends in the same 400 as broken JSON.
  if (!body.failed && !body.tooLarge) {
    auto parsed = parseJSON(body.bytes);
    if (parsed.isOk() && parsed.value().is_object()) {
      const Json* v = findKeyCI(parsed.value(), "lang");
      // A missing or null "lang" counts as decoded but leaves lang empty, so it is still refused
      // below.
      if (v == nullptr || v->is_null()) {
        decoded = true;
      } else if (v->is_string()) {
        decoded = true;
        lang = v->get<std::string>();
      }
    }
  }
  if (!decoded || lang.empty()) {
    writeErr(w, 400, "lang required");
    return;
  }
  if (!isLanguageTag(lang)) {
    writeErr(w, 400, "invalid language tag");
    return;
  }
  // Nothing is changed before the tag has passed both checks. The config in memory is set first,
  // so a failed save is only logged and the answer is still ok.
  globalConfigUpdate([&](GlobalConfig& g) { g.UILang = lang; });
  if (Status st = saveLocalConfig(); !st.isOk())
    logCritical("ui language kept for this session only: " + st.message());
  // A tag the preferences refuse (over 16 bytes) is still the UI language.
  uiPrefsApply(UIPrefs{{"lang", lang}});
  Json j = Json::object();
  j["ok"] = true;
  j["lang"] = lang;
  writeJSON(w, j);
}

}  // namespace

Json uiManifest() {
  Json panels = Json::array();
  for (const AppPanel& p : appPanels()) {
    Json o = Json::object();
    o["id"] = p.id;
    o["label"] = p.label;
    o["route"] = p.route;
    o["view"] = p.view;
    o["roles"] = Json::array();  // [] when empty, never null
    for (const std::string& v : p.roles)
      o["roles"].push_back(v);
    o["needs"] = Json::array();
    for (const std::string& v : p.needs)
      o["needs"].push_back(v);
    o["since"] = p.since;
    panels.push_back(std::move(o));
  }
  Json j = Json::object();
  j["ok"] = true;
  j["version"] = 1;
  j["panels"] = std::move(panels);
  return j;
}

Json brandRecord() {
  BrandValues b = currentBrand();
  Json j = Json::object();
  j["binary"] = b.binary;
  j["data_dir"] = b.dataDir;
  j["domain"] = b.domain;
  j["email"] = b.email;
  j["name"] = b.name;
  j["slug"] = b.slug;
  j["url"] = b.url;
  j["version"] = appVersion();
  return j;
}

// The path must not carry a query, since it is compared whole. A known path with another method,
// such as POST on "/api/ui-status", falls through to false. "/api/ui-langs" and "/api/ui-prefs"
// are passed on with any method, so their handlers must refuse the wrong ones.
bool routeUIAPI(Response& w, Request& r, std::string_view path) {
  const std::string& m = r.method;
  if (path == "/api/ui-status" && m == "GET") {
    serveUIStatus(w);
  } else if (path == "/api/ui/manifest" && m == "GET") {
    writeJSON(w, uiManifest());
  } else if (path == "/api/brand" && m == "GET") {
    writeJSON(w, brandRecord());
  } else if (path == "/api/ui-reload" && m == "POST") {
    reloadUI(w);
  } else if (path == "/api/ui-lang" && m == "POST") {
    postUILang(w, r);
  } else if (path == "/api/ui-lang" && m == "GET") {
    Json j = Json::object();
    j["lang"] = globalConfigSnapshot().UILang;
    writeJSON(w, j);
  } else if (path == "/api/ui-langs") {
    serveUILangs(w, r);
  } else if (path == "/api/ui-prefs") {
    serveUIPrefs(w, r);
  } else {
    return false;
  }
  return true;
}

}  // namespace zv::web
