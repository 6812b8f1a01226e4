// Folders on a network share or inside a folder that a cloud client keeps in
// sync (OneDrive, Dropbox, Google Drive, ...).
//
// driveKind: "network" for a path that begins with "\\" or "//" (kept as a
// text rule), or whose file system is a network one (platform::driveKind);
// "local" for everything else, also when the query fails.
//
// cloudSyncedFolder: the provider by path (OneDrive variables, known sync
// folders under the person's home, "OneDrive*" folders of the home,
// <home>/Library/CloudStorage/<segment>, <home>/Library/Mobile Documents,
// then any path segment naming a provider); else by file attributes, which
// have no POSIX counterpart (no recall bits, no reparse tags), so
// cloudAttributesOnPath and cloudReparseTag always answer false.
// Containment and comparisons are case-sensitive, folders "/"-joined.
//
// Thread-safety: all functions are safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace zv {

std::string driveKind(const std::string& path);

struct CloudAnswer {
  std::string provider;
  bool found = false;
};

CloudAnswer cloudSyncedFolder(const std::string& path);
// env: the environment lookup (the process environment when empty).
CloudAnswer cloudProviderByPath(const std::string& path, const std::string& home,
                                const std::function<std::string(const std::string&)>& env = {});
std::string cloudProviderFromSegment(const std::string& segment);
bool cloudAttributesOnPath(const std::string& folder);
bool cloudReparseTag(const std::string& path);

}  // namespace zv
