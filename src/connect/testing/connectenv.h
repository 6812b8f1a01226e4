// Test helpers of the connect engine: a temporary home with a project layer
// of its own, a connect environment over it (no tool on the search path, a
// settable clock), and a snapshot of a folder tree (bytes, modes and
// modification times) to prove a run changed nothing.
//
// Thread-safety: test-only; one test's main thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "base/timefmt.h"
#include "connect/detect.h"
#include "projects/testing/helpers.h"

namespace zv::connect::testing {

namespace fs = std::filesystem;

inline std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

inline void writeAll(const std::string& p, const std::string& bytes) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline unsigned modeOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct TreeEntry {
  std::string bytes;
  unsigned mode = 0;
  int64_t mtimeNs = 0;
  bool operator==(const TreeEntry&) const = default;
};

// Every file and folder below dir, by relative path.
inline std::map<std::string, TreeEntry> snapshot(const std::string& dir) {
  std::map<std::string, TreeEntry> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    TreeEntry e;
    e.mode = st.st_mode;
    e.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) e.bytes = readAll(it->path().string());
    out[fs::relative(it->path(), dir).string()] = std::move(e);
  }
  return out;
}

class ConnectHome {
 public:
  ConnectHome() {
    fs::create_directories(home());
    env.home = home();
    env.os = "linux";
    env.port = "8766";
    env.version = "1.2.3";
    env.lookPath = [this](const std::string& name) -> Result<std::string> {
      if (onPath.count(name)) return "/usr/bin/" + name;
      return Status::notFound(name + ": not found");
    };
    env.getenv = [](const std::string&) { return std::string(); };
    env.now = [this] { return now; };
  }
  std::string home() const { return projects_.tmp().sub("home"); }
  std::string path(const std::string& rel) const { return home() + "/" + rel; }
  std::string makeRoot(const std::string& name) const { return projects_.makeRoot(name); }

  connectEnv env;
  SysTime now = fromUnixSeconds(1767000000);
  std::set<std::string> onPath;

 private:
  projects::testing::ProjectsEnv projects_;
};

}  // namespace zv::connect::testing
