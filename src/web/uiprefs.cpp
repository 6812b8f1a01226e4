/*
 * Keeps a checked table of text preferences in memory and in one JSON file, and joins it with the
 * UI language, which lives in the global configuration. Reads and changes both take the table's
 * mutex and load the file on first use. A change is validated whole, applied to the table, written
 * to the file and answered with a fresh snapshot. The snapshot settles which language counts, so
 * the route and the script put into the page show the same one.
 */
#include "web/uiprefs.h"

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>

#include "base/config.h"
#include "base/files.h"
#include "base/http_iface.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "projects/services.h"
#include "web/guards.h"
#include "web/ui.h"

namespace zv::web {

namespace {

constexpr size_t kMaxPins = 300;
constexpr size_t kPrefsBodyLimit = 4096;

// The preferences of one run (read from the file on first use), in the run's
// services object.
struct UIPrefsTable {
  std::mutex mu;        // also held while the file is written
  bool loaded = false;  // guarded by mu
  UIPrefs prefs;        // guarded by mu
};

UIPrefsTable& prefsTable() {
  return projects::services().state<UIPrefsTable>();
}

const std::map<std::string, std::vector<std::string>, std::less<>>& uiPrefValues() {
  // Allocated once and never freed, so no destructor runs at exit; std::less<> lets a string_view
  // be looked up without building a string.
  static const auto* v = new std::map<std::string, std::vector<std::string>, std::less<>>{
      {"theme", {"system", "light", "dark"}},
      {"side", {"left", "right"}},
      {"projects", {"linked", "split", "header"}},
      {"share_agents", {"off", "on"}},
  };
  return *v;
}

bool isPinsKey(std::string_view key) {
  static const RE2 re(R"(^pins:[A-Za-z0-9_.@-]{1,80}$)");
  return RE2::FullMatch(key, re);
}

bool validPins(std::string_view v) {
  static const RE2 re(R"(^(-|[a-z][a-z0-9]{1,23}(,[a-z][a-z0-9]{1,23}){0,39})$)");
  // The longest list the pattern takes is 40 names of 24 bytes and 39 commas, 999 bytes, so the
  // size check only spares the match on longer text.
  return v.size() <= 1000 && RE2::FullMatch(v, re);
}

std::string uiPrefsPath() {
  return stateFile(kUIPrefsFile);
}

// A JSON object whose values are all texts (null reads as ""); nullopt
// otherwise.
std::optional<UIPrefs> decodeTextObject(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed.isOk() || !parsed.value().is_object()) return std::nullopt;
  UIPrefs out;
  for (auto it = parsed.value().begin(); it != parsed.value().end(); ++it) {
    if (it.value().is_null()) {
      // In a patch the empty text removes the key; in the file it is valid for no known key, so
      // the load drops it.
      out[it.key()] = "";
    } else if (it.value().is_string()) {
      out[it.key()] = it.value().get<std::string>();
    } else {
      // One value of another type refuses the whole object, whereas the load drops an unknown key
      // on its own.
      return std::nullopt;
    }
  }
  return out;
}

// Caller holds t.mu.
void uiPrefsLoadLocked(UIPrefsTable& t) {
  if (t.loaded) return;
  // Set before the read, so a missing or undecodable file counts as an empty table and is not
  // tried again in this run.
  t.loaded = true;
  t.prefs.clear();
  auto text = readFileCapped(uiPrefsPath(), 8u << 20);
  if (!text.isOk()) return;
  std::string_view body = text.value();
  // A UTF-8 byte order mark is skipped before parsing.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  auto decoded = decodeTextObject(body);
  if (!decoded) return;
  for (auto& [k, v] : *decoded)
    if (uiPrefKnown(k) && uiPrefValid(k, v)) t.prefs[k] = v;
}

Json prefsJson(const UIPrefs& p) {
  Json j = Json::object();
  for (const auto& [k, v] : p)
    j[k] = v;  // a std::map: ascending key order
  return j;
}

void saveUILanguage() {
  Status st = saveLocalConfig();
  if (!st.isOk()) logCritical("ui language kept for this session only: " + st.message());
}

}  // namespace

bool isLanguageTag(std::string_view s) {
  static const RE2 re(R"(^[A-Za-z]{2,8}(-[A-Za-z0-9]{2,8})*$)");
  return RE2::FullMatch(s, re);
}

std::vector<std::string> uiLangPacks() {
  static const RE2 re(R"(^lang/([A-Za-z]{2,3}(?:-[A-Za-z0-9]{2,8})?)\.js$)");
  // The set sorts the lower-cased codes and merges files that differ only in case: lang/pt-BR.js,
  // lang/EN.js and lang/de.js give en, de, pt-br.
  std::set<std::string> codes;
  if (UIFilesPtr table = uiFilesSnapshot()) {
    for (const auto& [path, bytes] : table->files) {
      std::string code;
      if (!RE2::FullMatch(path, re, &code)) continue;
      std::transform(code.begin(), code.end(), code.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      codes.insert(code);
    }
  }
  std::vector<std::string> out;
  if (codes.erase("en")) out.push_back("en");
  out.insert(out.end(), codes.begin(), codes.end());
  return out;
}

void serveUILangs(Response& w, const Request& r) {
  if (r.method != "GET") {
    writeErr(w, 405, "method not allowed");
    return;
  }
  Json j = Json::object();
  j["langs"] = uiLangPacks();
  writeJSON(w, j);
}

bool uiPrefKnown(std::string_view key) {
  return key == "lang" || isPinsKey(key) || uiPrefValues().count(key) > 0;
}

bool uiPrefValid(std::string_view key, std::string_view value) {
  // The 16-byte limit holds for the saved preference only; isLanguageTag alone decides for the
  // configuration's language, so a longer tag can still appear in a snapshot.
  if (key == "lang") return value.size() <= 16 && isLanguageTag(value);
  if (isPinsKey(key)) return validPins(value);
  auto it = uiPrefValues().find(key);
  if (it == uiPrefValues().end()) return false;
  return std::find(it->second.begin(), it->second.end(), value) != it->second.end();
}

UIPrefs uiPrefsSnapshot() {
  UIPrefs copy;
  {
    // The lock covers just the load and the copy; it is released before the configuration is
    // updated.
    UIPrefsTable& t = prefsTable();
    std::lock_guard lk(t.mu);
    uiPrefsLoadLocked(t);
    copy = t.prefs;
  }
  std::string saved;
  if (auto it = copy.find("lang"); it != copy.end()) saved = it->second;
  std::string effective;
  globalConfigUpdate([&](GlobalConfig& g) {
    if (!g.UILang.empty() && isLanguageTag(g.UILang)) {
      effective = g.UILang;
    } else if (!saved.empty()) {
      // Neither file is written here, so reading the preferences never changes what is on disk.
      g.UILang = saved;  // in memory only
      effective = saved;
    }
  });
  if (effective.empty()) {
    // With no valid language on either side the key is left out rather than given as an empty
    // text.
    copy.erase("lang");
  } else {
    copy["lang"] = effective;
  }
  return copy;
}

UIPrefsApplied uiPrefsApply(const UIPrefs& patch) {
  // The whole patch is checked before the table is touched, so a refused patch changes nothing.
  for (const auto& [k, v] : patch) {  // ascending key order: the first wrong entry is reported
    if (!uiPrefKnown(k)) return {{}, "unknown preference: " + k};
    if (!v.empty() && !uiPrefValid(k, v)) return {{}, "invalid value for " + k};
  }
  Status written;
  {
    UIPrefsTable& t = prefsTable();
    std::lock_guard lk(t.mu);
    uiPrefsLoadLocked(t);
    UIPrefs& prefs = t.prefs;
    size_t pins = 0;
    for (const auto& [k, v] : prefs)
      if (isPinsKey(k)) ++pins;
    // Counts only keys that are new, so replacing a stored list is free. Removals in the same
    // patch are not subtracted: with 300 stored, removing one and adding another counts 301 and is
    // refused.
    for (const auto& [k, v] : patch)
      if (isPinsKey(k) && !v.empty() && prefs.count(k) == 0) ++pins;
    if (pins > kMaxPins) return {{}, "too many pinned-page lists"};
    for (const auto& [k, v] : patch) {
      if (v.empty()) {
        prefs.erase(k);
      } else {
        prefs[k] = v;
      }
    }
    // An empty "lang" removes the saved value but leaves the configuration's language, which the
    // snapshot then puts back.
    if (auto it = patch.find("lang"); it != patch.end() && !it->second.empty()) {
      globalConfigUpdate([&](GlobalConfig& g) { g.UILang = it->second; });
      saveUILanguage();
    }
    // Written under the mutex, so two changes reach the file in the order they reached the table.
    // If the write fails, the table keeps the change for this run.
    written = writeFileAtomic(uiPrefsPath(), encodeJSONIndent(prefsJson(prefs), 2), 0600);
  }
  if (!written.isOk()) {
    logCritical(std::string(kUIPrefsFile) +
                ": could not save the UI preferences: " + written.message());
  }
  // The snapshot locks the same non-recursive mutex, so it has to come after the block above has
  // ended.
  return {uiPrefsSnapshot(), ""};
}

std::string uiPrefsConsentRefusal(const Request& r, const UIPrefs& patch) {
  auto it = patch.find("share_agents");
  // Only turning it on needs consent; "off", a removal and patches without the key pass.
  if (it == patch.end() || it->second != "on") return "";
  if (isWebAuthed(r) && isBrowserRequest(r)) return "";
  return std::string(kShareAgentsRefusal);
}

void serveUIPrefs(Response& w, Request& r) {
  if (r.method == "GET") {
    writeJSON(w, prefsJson(uiPrefsSnapshot()));
    return;
  }
  if (r.method != "PUT" && r.method != "POST") {
    writeErr(w, 405, "method not allowed");
    return;
  }
  BodyRead body = r.readBody(kPrefsBodyLimit);
  // A longer body is read as its first 4096 bytes: cut JSON, which fails.
  std::optional<UIPrefs> patch;
  if (!body.failed && !body.tooLarge) patch = decodeTextObject(body.bytes);
  if (!patch || patch->empty()) {
    writeErr(w, 400, "a JSON object of preferences is required");
    return;
  }
  // Asked before uiPrefsApply, which does not check consent itself.
  if (std::string refusal = uiPrefsConsentRefusal(r, *patch); !refusal.empty()) {
    writeErr(w, 403, refusal);
    return;
  }
  UIPrefsApplied res = uiPrefsApply(*patch);
  if (!res.error.empty()) {
    writeErr(w, 400, res.error);
    return;
  }
  writeJSON(w, prefsJson(res.prefs));
}

std::string injectPrefs(std::string_view page) {
  std::string script =
      "<script>window.ZVX_PREFS=" + encodeJSON(prefsJson(uiPrefsSnapshot())) + ";</script>";
  std::string out;
  out.reserve(page.size() + script.size());
  size_t head = page.find("<head>");
  if (head == std::string_view::npos) {
    out.append(script).append(page);
  } else {
    // 6 is the length of "<head>", so the script lands just behind the tag and runs before scripts
    // further down the page.
    size_t at = head + 6;
    out.append(page.substr(0, at)).append(script).append(page.substr(at));
  }
  return out;
}

}  // namespace zv::web
