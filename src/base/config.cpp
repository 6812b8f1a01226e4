/*
 * Moves the machine-local settings between their JSON file and GlobalConfig. A load parses the
 * whole file into a LocalConfig before it touches the shared values, so one bad member means that
 * nothing is taken. It leaves its outcome in gUnreadable, which a save consults; the load
 * therefore has to run before the first save, or an unreadable file would not be protected.
 * ensureLocalPort also belongs after the load, as it replaces a port that is still empty and then
 * saves.
 */
#include "base/config.h"

#include <atomic>
#include <charconv>

#include "base/brand.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

namespace zv {

namespace {

// Process-wide: whether the process's last load of its local config file failed.
std::atomic<bool> gUnreadable{false};

// One to five ASCII digits.
bool portDigits(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

// The port in use for messages: the current one when valid, else the default.
std::string portInUse() {
  std::string p = globalConfigSnapshot().Port;
  return validPort(p) ? p : std::string(kDefaultPort);
}

// Values parsed but not yet merged. Empty text or an empty optional means that the file gives no
// value, and the merge skips it.
struct LocalConfig {
  std::string UILang;
  std::string Port;
  std::optional<bool> PlannerAutoPropose;
};

Result<LocalConfig> parseLocalConfig(std::string_view text) {
  auto j = parseJSON(text);
  if (!j.isOk()) return j.status();
  if (j->is_null()) return LocalConfig{};  // "null" leaves every value as it was
  if (!j->is_object()) return Status::error("not a JSON object");
  LocalConfig c;
  // A missing or null member succeeds and leaves the output empty. A wrong type, such as the
  // number 8766 without quotes, fails the whole file.
  auto str = [&](const char* key, std::string* out) -> Status {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return Status::ok();
    if (!it->is_string()) return Status::error(std::string("member ") + key + ": not a text");
    *out = it->get<std::string>();
    return Status::ok();
  };
  ZV_RETURN_IF_ERROR(str("ui_lang", &c.UILang));
  ZV_RETURN_IF_ERROR(str("port", &c.Port));
  auto it = j->find("planner_auto_propose");
  if (it != j->end() && !it->is_null()) {
    if (!it->is_boolean()) return Status::error("member planner_auto_propose: not a bool");
    c.PlannerAutoPropose = it->get<bool>();
  }
  return c;
}

}  // namespace

std::string localConfigFileName() {
  return std::string(brand::kSlug) + ".cfg";
}

std::string localConfigPath() {
  return stateFile(localConfigFileName());
}

std::optional<int> portNumber(std::string_view port) {
  if (!portDigits(port)) return std::nullopt;
  int v = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // Five digits reach up to 99999, so the range needs a check of its own; "00080" passes as 80.
  if (ec != std::errc() || ptr != port.data() + port.size() || v > 65535) return std::nullopt;
  return v;
}

bool validPort(std::string_view port) {
  std::optional<int> v = portNumber(port);
  // portNumber lets 0 through for listeners; a configured port may not be 0.
  return v && *v > 0;
}

bool localConfigUnreadable() {
  return gUnreadable.load();
}

std::string configuredPort() {
  return portInUse();
}

namespace config_detail {

void loadLocalConfigFrom(const std::string& path) {
  if (!pathExists(path)) {
    // A missing file clears an earlier failure, so the next save may create it.
    gUnreadable = false;
    return;
  }
  auto text = readFileCapped(path, 1u << 20);
  Result<LocalConfig> cfg = Status::error("unreadable");
  if (!text.isOk()) {
    // Present but unreadable (permissions, size): treated like bad content so
    // that nothing overwrites it.
    cfg = text.status();
  } else {
    std::string_view body = text.value();
    if (body.size() > 2 && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    cfg = parseLocalConfig(body);
  }
  if (!cfg.isOk()) {
    gUnreadable = true;
    consolePrint(std::string(brand::kLogPrefix) + " " + localConfigFileName() +
                 " could not be read (" + cfg.message() +
                 ") — the file is left untouched and this session uses port " + portInUse() +
                 ". Fix the file (it must be plain JSON) and restart.\n");
    return;
  }
  gUnreadable = false;
  const LocalConfig& c = cfg.value();
  // Set inside the update but reported after it, because portInUse reads GlobalConfig itself and
  // must see the merged state.
  std::string rejected;
  globalConfigUpdate([&](GlobalConfig& g) {
    if (!c.UILang.empty()) g.UILang = c.UILang;
    if (c.PlannerAutoPropose) g.PlannerAutoPropose = c.PlannerAutoPropose;
    if (!c.Port.empty()) {
      if (validPort(c.Port)) {
        g.Port = c.Port;
      } else {
        // g.Port is not touched, so an earlier valid port stays in use.
        rejected = c.Port;
      }
    }
  });
  if (!rejected.empty()) {
    logCritical(localConfigFileName() + ": ignoring invalid port " + quoteQ(rejected) +
                " (must be 1-5 digits) — using " + portInUse());
  }
  logLine("local config loaded from " + path);
}

Status saveLocalConfigTo(const std::string& path) {
  // A file that exists but could not be read holds the person's values (their
  // port among them) in a form we do not understand: it is never replaced.
  if (gUnreadable) {
    return errorStatus("save local config: " + localConfigFileName() +
                       " could not be read and is left untouched; fix the file and restart");
  }
  GlobalConfig g = globalConfigSnapshot();
  Json j = Json::object();
  // Unset values are left out, so a later load of this file keeps what memory holds for them.
  if (!g.UILang.empty()) j["ui_lang"] = g.UILang;
  if (!g.Port.empty()) j["port"] = g.Port;
  if (g.PlannerAutoPropose) j["planner_auto_propose"] = *g.PlannerAutoPropose;
  return writeFileAtomic(path, encodeJSONIndent(j, 2), 0600).wrap("save local config");
}

void ensureLocalPortAt(const std::string& path) {
  std::string old;
  globalConfigUpdate([&](GlobalConfig& g) {
    if (!validPort(g.Port)) {
      old = g.Port;
      g.Port = std::string(kDefaultPort);
    }
  });
  // An empty port is the normal first start and is replaced without a message.
  if (!old.empty()) {
    logCritical(localConfigFileName() + ": invalid port " + quoteQ(old) + " replaced with " +
                std::string(kDefaultPort));
  }
  // Saves even when the port was valid already, which is how the file comes to exist after a first
  // start.
  ignoreError(saveLocalConfigTo(path),
              "refused by itself while the file is unreadable, which the load already reported");
}

}  // namespace config_detail

void loadLocalConfig() {
  config_detail::loadLocalConfigFrom(localConfigPath());
}

Status saveLocalConfig() {
  return config_detail::saveLocalConfigTo(localConfigPath());
}

void ensureLocalPort() {
  config_detail::ensureLocalPortAt(localConfigPath());
}

}  // namespace zv
