/*
 * Finds folders from environment variables first and the passwd database second, and the running
 * program through /proc. Values taken from either source pass through pathKey(), which gives each
 * folder one spelling. A lookup that fails yields an empty string, not an error, and callers here
 * test for it before they build on the result.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/paths.h"

namespace zv::platform {

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An unknown uid makes getpwuid_r() return 0 with a null res, so both are tested. The strings of
// the entry lie in buf, so the folder is copied out before buf goes away.
std::string passwdHome(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return {};
  return res->pw_dir ? std::string(res->pw_dir) : std::string();
}

// An XDG base folder: the variable when absolute, else home + fallback.
std::string xdgFolder(const char* var, const char* underHome) {
  std::string v = envValue(var);
  if (isAbsPath(v)) return pathKey(v);
  std::string home = homeDir();
  // Joining onto an empty base would return underHome alone, a path relative to the working
  // directory.
  if (home.empty()) return {};
  return joinPath(home, underHome);
}

}  // namespace

std::string machineDataRoot() {
  std::string v = envValue("ProgramData");
  if (!v.empty()) return pathKey(v);
  return "/var/lib";
}

std::string userStateRoot() {
  return xdgFolder("XDG_STATE_HOME", ".local/state");
}

std::string userConfigRoot() {
  return xdgFolder("XDG_CONFIG_HOME", ".config");
}

std::string homeDir() {
  std::string h = envValue("HOME");
  if (!h.empty()) return pathKey(h);
  std::string p = passwdHome(geteuid());
  return p.empty() ? p : pathKey(p);
}

std::string homeDirOf(const std::string& account) {
  if (account.empty()) return {};
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr)
    return {};
  if (!res->pw_dir || !*res->pw_dir) return {};
  return pathKey(res->pw_dir);
}

std::string homeDirOfUid(unsigned uid) {
  std::string p = passwdHome(static_cast<uid_t>(uid));
  return p.empty() ? p : pathKey(p);
}

std::string currentUserName() {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return {};
  return res->pw_name ? std::string(res->pw_name) : std::string();
}

std::string executablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    // readlink() cuts a long path short without an error and adds no terminator. A result that
    // fills the buffer may be cut, so it is read again with twice the room: a path of exactly 4096
    // bytes is accepted only at 8192.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string executableDir() {
  std::string p = executablePath();
  if (p.empty()) return {};
  return dirName(p);
}

std::string launcherPathFor(const std::string& exe, std::string_view fullName,
                            std::string_view frontName) {
  if (exe.empty() || baseName(exe) != fullName) return exe;
  const std::string front = joinPath(dirName(exe), frontName);
  struct stat st {};
  // stat() follows links, so a link to a regular file serves as the front too. With "full" and
  // "front", "/opt/x/full" becomes "/opt/x/front" if that file is there, and stays as it is if
  // not.
  if (::stat(front.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return exe;
  return front;
}

std::string launcherPath(std::string_view fullName, std::string_view frontName) {
  return launcherPathFor(executablePath(), fullName, frontName);
}

}  // namespace zv::platform
