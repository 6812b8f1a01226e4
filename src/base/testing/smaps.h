// Reading this process's resident memory of a mapped file in tests, from
// /proc/self/smaps: how tests see that a database gave its mapped pages back.
//
// Thread-safety: test-only; reads a proc file, no shared state.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace zv::testing {

// The resident kilobytes of this process's mappings of the file.
inline long residentKiBOf(const std::string& file) {
  const std::string real = std::filesystem::canonical(file).string();
  std::ifstream f("/proc/self/smaps");
  std::string line;
  bool in = false;
  long kib = 0;
  while (std::getline(f, line)) {
    const size_t sp = line.find(' ');
    const std::string first = line.substr(0, sp);
    if (!first.empty() && first.back() != ':') {  // a mapping's head: path at the end
      const size_t slash = line.find('/');
      in = slash != std::string::npos && line.substr(slash) == real;
    } else if (in && first == "Rss:") {
      kib += std::stol(line.substr(4));
    }
  }
  return kib;
}

}  // namespace zv::testing
