// The machine-local configuration: "zorvane.cfg" in the state folder, one JSON
// object {"ui_lang", "port", "planner_auto_propose"} written indented by two
// blanks, mode 0600. Its values live at run time in GlobalConfig (Port, UILang,
// PlannerAutoPropose); the file is their persistent form.
//
// A file that exists but cannot be parsed sets a process-wide "unreadable"
// flag; while it is set saveLocalConfig (and so ensureLocalPort) refuses to
// overwrite the file: the values stay in memory only. A leading
// UTF-8 byte-order mark is tolerated. An invalid port is never taken; the
// default port is "8766".
//
// Thread-safety: safe from any thread; the values are guarded by GlobalConfig's
// lock and the flag is atomic. Concurrent loads and saves: the last one wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zv {

inline constexpr std::string_view kDefaultPort = "8766";

// "zorvane.cfg".
std::string localConfigFileName();
// stateFile(localConfigFileName()).
std::string localConfigPath();

// 1 to 5 decimal digits with a value of 1..65535 ("00080" is valid).
bool validPort(std::string_view port);
// The number of a port text of one to five digits up to 65535 (0 included:
// "any free port" for a listener); nullopt otherwise.
std::optional<int> portNumber(std::string_view port);

// Reads the file into GlobalConfig; values absent from the file stay as they were.
void loadLocalConfig();
// Writes UILang, Port and PlannerAutoPropose of GlobalConfig (mode 0600); an
// error naming the file, and nothing written, while localConfigUnreadable().
Status saveLocalConfig();
// Makes GlobalConfig.Port valid ("8766" when not) and, unless the file is
// unreadable, writes the file.
void ensureLocalPort();
// True while the file exists but could not be parsed.
bool localConfigUnreadable();

// The port in use: GlobalConfig.Port when valid, else "8766".
std::string configuredPort();

// The same operations on a given file (tests, tools).
namespace config_detail {
void loadLocalConfigFrom(const std::string& path);
Status saveLocalConfigTo(const std::string& path);
void ensureLocalPortAt(const std::string& path);
}  // namespace config_detail

}  // namespace zv
