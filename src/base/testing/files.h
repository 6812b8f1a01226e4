// Whole files in tests: slurp reads one (empty when it cannot be read) and
// writeFile writes one, making its parent folders first. The tests of many
// areas share them instead of each defining its own, so that their sources
// can be compiled together in one unity object.
//
// Thread-safety: test-only; both are safe to call from any thread.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zv::testing {

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace zv::testing
