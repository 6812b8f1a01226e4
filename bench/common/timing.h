// The parts the timed benchmarks share: a steady-clock duration in
// milliseconds, the p-th percentile of a list of timings, and a temporary
// state folder that every state and data path of the process points into
// (ProgramData, HOME and the XDG state, config and data homes), so a run
// never reads or writes the user's own state, and a tree linked rather
// than copied (linkTree).
//
// Thread-safety: ms and percentile are pure functions. isolateState changes
// the process environment: call it once at the start of main (or of a
// one-time setup), before any other thread runs.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace zvbench {

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
inline long statusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// Resets the peak resident size (VmHWM) to the current one.
inline void resetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

using SteadyClock = std::chrono::steady_clock;

inline double ms(SteadyClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The value of a "--name=N" argument, def when a is not that argument.
inline size_t sizeArg(const std::string& a, const char* name, size_t def) {
  std::string p = std::string("--") + name + "=";
  return a.rfind(p, 0) == 0 ? std::stoul(a.substr(p.size())) : def;
}

// Nearest-rank percentile, p in [0, 1]; 0 for an empty list.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The folders isolateState made, removed when the program ends normally
// (ZV_BENCH_KEEP=1 keeps them for a look afterwards).
inline std::vector<std::filesystem::path>& isolatedDirs() {
  static std::vector<std::filesystem::path> dirs;
  return dirs;
}
inline void removeIsolatedDirs() {
  if (const char* keep = ::getenv("ZV_BENCH_KEEP"); keep != nullptr && *keep != '\0') return;
  for (const std::filesystem::path& d : isolatedDirs()) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

// Makes a fresh folder "<temp>/<prefix>-XXXXXX" holding programdata and
// home/.local/state, home/.config, home/.local/share (plus the extra
// subfolders asked for), points ProgramData, HOME, XDG_STATE_HOME,
// XDG_CONFIG_HOME and XDG_DATA_HOME into it and returns its path; an empty
// path when the folder cannot be made. The folder goes at exit (see
// removeIsolatedDirs); a caller may remove it sooner.
inline std::filesystem::path isolateState(const char* prefix,
                                          std::initializer_list<const char*> extra = {}) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / (std::string(prefix) + "-XXXXXX")).string();
  if (ec || !::mkdtemp(tmpl.data())) return {};
  const fs::path dir = tmpl;
  if (isolatedDirs().empty()) std::atexit(removeIsolatedDirs);
  isolatedDirs().push_back(dir);
  for (const char* sub : {"programdata", "home/.local/state", "home/.config", "home/.local/share"})
    fs::create_directories(dir / sub, ec);
  for (const char* sub : extra)
    fs::create_directories(dir / sub, ec);
  ::setenv("ProgramData", (dir / "programdata").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "home/.local/state").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "home/.config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "home/.local/share").c_str(), 1);
  return dir;
}

// A copy of the regular files of the folder `from` under `to` as hard links
// where the file system allows them (else as copies), folders made as met;
// the number of files. A tree of 100,000 files costs no disk this way (the
// benchmarks only read what they index).
inline size_t linkTree(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  size_t n = 0;
  std::error_code ec;
  fs::create_directories(to, ec);
  for (auto it = fs::recursive_directory_iterator(from, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path dst = to / fs::relative(it->path(), from, ec);
    if (it->is_directory()) {
      fs::create_directories(dst, ec);
      continue;
    }
    if (!it->is_regular_file()) continue;
    fs::create_hard_link(it->path(), dst, ec);
    if (ec) fs::copy_file(it->path(), dst, ec);
    ++n;
  }
  return n;
}

}  // namespace zvbench
