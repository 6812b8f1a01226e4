/*
 * Chooses a home folder by trying candidates in order and keeping the word for where the answer
 * came from. The choice itself, pickUserHome, touches the system only through the probes it is
 * given; userHomePicked supplies the real ones, and userHomeDir adds logging on top. Helpers read
 * the seat file, the sudo variable and the command-line argument that can name an owner. A
 * candidate that fails a check is passed over without an error, and the next one is tried.
 */
#include "base/userhome.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/brand.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/service.h"

namespace zv {
namespace {

std::string envOrEmpty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// A candidate home: non-empty and absolute once trimmed, cleaned, not the
// process's own home, and an existing folder when a test is given.
bool acceptable(const std::string& raw, const std::string& own,
                const std::function<bool(const std::string&)>& isDir, std::string& out) {
  std::string c(trimSpace(raw));
  if (c.empty() || !platform::isAbsPath(c)) return false;
  // The cleaned form is what gets compared and returned, so " /home/ann/ " comes out as
  // "/home/ann".
  c = platform::pathKey(c);
  if (!own.empty() && c == own) return false;
  if (isDir && !isDir(c)) return false;
  out = c;
  return true;
}

}  // namespace

PickedHome pickUserHome(const HomeProbes& p) {
  std::string own;
  if (p.osHome) {
    auto h = p.osHome();
    if (h) own = std::string(trimSpace(h.value()));
  }
  // Outside the service the choice ends here, before the other probes are called; a missing
  // isLocalSystem probe counts as not being the service.
  if (!p.isLocalSystem || !p.isLocalSystem()) return {own, "os"};
  // An empty own home stays empty, which makes acceptable() skip the comparison with it.
  std::string ownKey = own.empty() ? own : platform::pathKey(own);
  std::string got;
  if (p.recordedHome && acceptable(p.recordedHome(), ownKey, p.isDir, got))
    return {got, "recorded"};
  if (p.consoleProfile) {
    auto c = p.consoleProfile();
    if (c && acceptable(c.value(), ownKey, p.isDir, got)) return {got, "console"};
  }
  // The folder may be empty here, when the own home could not be found either.
  return {own, "system"};
}

bool homeIsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool runningAsLocalSystem() {
  static const bool v =
      ::geteuid() == 0 && platform::startedByServiceManager(std::string(brand::kSlug));
  return v;
}

Result<std::string> consoleUserProfileDir(const std::string& seatFile) {
  std::ifstream in(seatFile);
  if (!in) return Status::error("no such logon session");
  std::string line;
  while (std::getline(in, line)) {
    if (!hasPrefix(line, "ACTIVE_UID=")) continue;
    // 11 is the length of "ACTIVE_UID=".
    std::string v(trimSpace(std::string_view(line).substr(11)));
    // The first ACTIVE_UID line decides: an empty or non-numeric value ends the search instead of
    // moving on to later lines.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) break;
    std::string home = platform::homeDirOfUid(static_cast<unsigned>(std::stoul(v)));
    if (home.empty()) break;
    return home;
  }
  return Status::error("no such logon session");
}

std::string sudoUserHome(const std::function<std::string(const std::string&)>& getenv,
                         const std::function<std::string(const std::string&)>& homeOf) {
  std::string who(trimSpace(getenv ? getenv("SUDO_USER") : std::string()));
  if (who.empty() || who == "root" || !homeOf) return {};
  std::string home = homeOf(who);
  return platform::isAbsPath(home) ? home : std::string();
}

std::string sudoUserHome() {
  return sudoUserHome(envOrEmpty, platform::homeDirOf);
}

std::pair<std::vector<std::string>, std::string> takeOwnerHomeArg(
    const std::vector<std::string>& args) {
  static constexpr std::string_view kFlag = "--owner-home=";
  std::vector<std::string> rest;
  std::string value;
  for (const std::string& a : args) {
    if (hasPrefix(a, kFlag)) {
      // Each occurrence overwrites the one before, so a last "--owner-home=" without a value
      // leaves the result empty even after a filled one.
      value = std::string(trimSpace(std::string_view(a).substr(kFlag.size())));
    } else {
      rest.push_back(a);
    }
  }
  return {std::move(rest), value};
}

PickedHome userHomePicked() {
  HomeProbes p;
  p.osHome = []() -> Result<std::string> {
    std::string h = platform::homeDir();
    // An empty answer becomes an error, so pickUserHome leaves the own home empty.
    if (h.empty()) return Status::error("home folder unknown");
    return h;
  };
  p.isLocalSystem = runningAsLocalSystem;
  p.recordedHome = [] { return envOrEmpty(kOwnerHomeEnv); };
  p.consoleProfile = [] { return consoleUserProfileDir(); };
  p.isDir = homeIsDir;
  return pickUserHome(p);
}

std::string userHomeDir() {
  PickedHome h = userHomePicked();
  if (h.source == "os") return h.folder;
  static std::mutex mu;
  // Process-wide: the home the process last logged, so a change is logged once.
  static std::string* last = new std::string();
  // The mark joins source and folder, so the same folder reached through another source is logged
  // again.
  std::string mark = h.source + "|" + h.folder;
  {
    // The lock covers just the comparison and update; it is released before the line is logged.
    std::lock_guard lk(mu);
    if (*last == mark) return h.folder;
    *last = mark;
  }
  logLine("running as LocalSystem: user home = " + quoteQ(h.folder) + " (from " + h.source + ")");
  return h.folder;
}

}  // namespace zv
