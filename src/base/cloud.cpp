/*
 * Decides by path text, and by one listing of the home folder, whether a path belongs to a network
 * share or a cloud client. cloudSyncedFolder supplies the home to cloudProviderByPath, whose
 * checks run in a fixed order and end at the first hit. The checks for particular folders come
 * before the looser search through the path's segments. An answer can be found and still have no
 * provider name, so callers must test found and not the text.
 */
#include "base/cloud.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "base/text.h"
#include "base/userhome.h"
#include "platform/disk.h"
#include "platform/paths.h"

namespace zv {
namespace {

// F contains P: P equals F or lies below it (both cleaned).
bool contains(const std::string& folder, const std::string& path) {
  // An unset variable arrives here as empty text and must match nothing.
  if (folder.empty()) return false;
  std::string f = platform::pathKey(folder);
  std::string p = platform::pathKey(path);
  if (p == f) return true;
  // The root already ends in the slash that the test below expects after the folder, so it needs
  // its own case.
  if (f == "/") return platform::isAbsPath(p);
  // The slash after the prefix keeps siblings apart: /home/dev/Box contains /home/dev/Box/app but
  // not /home/dev/Boxes.
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

std::string processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// Repeated separators give no empty segments: "/a//b" becomes a, b.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

struct KnownFolder {
  const char* folder;
  const char* provider;
};
// Compared only as direct children of the home: names like Box are ordinary words, so /srv/box/app
// must stay unmatched.
constexpr KnownFolder kKnownFolders[] = {
    {"Dropbox", "Dropbox"},
    {"OneDrive", "OneDrive"},
    {"Google Drive", "Google Drive"},
    {"My Drive", "Google Drive"},
    {"iCloudDrive", "iCloud Drive"},
    {"iCloud Drive", "iCloud Drive"},
    {"Box", "Box"},
    {"pCloudDrive", "pCloud"},
    {"MEGA", "MEGA"},
    {"Nextcloud", "Nextcloud"},
    {"ownCloud", "ownCloud"},
    {"Sync", "Sync.com"},
};

}  // namespace

std::string driveKind(const std::string& path) {
  if (hasPrefix(path, "\\\\") || hasPrefix(path, "//")) return "network";
  if (path.empty()) return "local";
  return platform::driveKind(platform::pathKey(path)) == platform::DriveKind::Network ? "network"
                                                                                      : "local";
}

std::string cloudProviderFromSegment(const std::string& segment) {
  std::string s = toLower(trimSpace(segment));
  // Prefixes let suffixed folders through, such as "Dropbox (Personal)" or "GoogleDrive-x"; "my
  // drive" has to match whole.
  if (hasPrefix(s, "dropbox")) return "Dropbox";
  if (hasPrefix(s, "onedrive")) return "OneDrive";
  if (hasPrefix(s, "googledrive") || hasPrefix(s, "google drive") || s == "my drive")
    return "Google Drive";
  if (hasPrefix(s, "iclouddrive") || s == "icloud drive") return "iCloud Drive";
  return {};
}

CloudAnswer cloudProviderByPath(const std::string& path, const std::string& home,
                                const std::function<std::string(const std::string&)>& env) {
  auto lookup = env ? env : processEnv;
  for (const char* var : {"OneDrive", "OneDriveCommercial", "OneDriveConsumer"}) {
    std::string v = lookup(var);
    if (contains(v, path)) return {"OneDrive", true};
  }
  if (!home.empty()) {
    for (const KnownFolder& k : kKnownFolders)
      if (contains(platform::joinPath(home, k.folder), path)) return {k.provider, true};
    if (DIR* d = ::opendir(home.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d))
        names.emplace_back(e->d_name);
      ::closedir(d);
      // The names were copied first, so the directory is already closed when this loop returns
      // early.
      for (const std::string& n : names) {
        if (!hasPrefix(n, "OneDrive")) continue;
        std::string full = platform::joinPath(home, n);
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (contains(full, path)) return {"OneDrive", true};
      }
    }
    std::string cs = platform::joinPath(home, "Library/CloudStorage");
    if (contains(cs, path)) {
      std::string p = platform::pathKey(path);
      std::string rel = p.size() > cs.size() ? p.substr(platform::pathKey(cs).size() + 1) : "";
      auto segs = segments(rel);
      // Being below CloudStorage is proof enough: Strange-x yields found with an empty provider.
      return {segs.empty() ? std::string() : cloudProviderFromSegment(segs.front()), true};
    }
    if (contains(platform::joinPath(home, "Library/Mobile Documents"), path))
      return {"iCloud Drive", true};
  }
  // Last resort, for synced folders outside the home, such as /data/Dropbox (Personal)/app.
  for (const std::string& seg : segments(path)) {
    std::string p = cloudProviderFromSegment(seg);
    if (!p.empty()) return {p, true};
  }
  return {};
}

bool cloudAttributesOnPath(const std::string&) {
  return false;
}

bool cloudReparseTag(const std::string&) {
  return false;
}

CloudAnswer cloudSyncedFolder(const std::string& path) {
  CloudAnswer a = cloudProviderByPath(path, userHomeDir());
  if (a.found) return a;
  if (cloudAttributesOnPath(path)) return {"a cloud sync provider", true};
  return {};
}

}  // namespace zv
