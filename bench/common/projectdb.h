// A benchmark's own project: an isolated state folder (isolateState) holding
// the project folder "proj", with its sessions database opened through the
// store registry.
//
// Thread-safety: call once at the start of main, before any other thread
// runs (isolateState changes the process environment).
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "projects/dbs.h"
#include "projects/registry.h"
#include "timing.h"

namespace zvbench {

struct BenchProject {
  std::string dir;   // the state folder
  std::string root;  // dir + "/proj"
  zv::projects::SessionsDBPtr sdb;
};

// None (with the reason on standard error) when the folder or the database
// cannot be made.
inline std::optional<BenchProject> openBenchProject(const char* prefix) {
  const std::string dir = isolateState(prefix, {"proj"}).string();
  if (dir.empty()) return std::nullopt;
  BenchProject p{dir, dir + "/proj", nullptr};
  auto h = zv::projects::sdbRegistryGet(p.root);
  if (!h) {
    std::fprintf(stderr, "open: %s\n", h.message().c_str());
    return std::nullopt;
  }
  p.sdb = h.value();
  return p;
}

}  // namespace zvbench
