#include "platform/residency.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace zv::platform {
namespace {

// The path at the end of a /proc/self/maps line (after the inode's column).
std::string_view pathOf(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  size_t slash = line.find('/');
  return slash == std::string_view::npos ? std::string_view() : line.substr(slash);
}

// The head line of a mapping in /proc/self/maps or smaps:
// start-end perms offset major:minor inode [path].
struct MapHead {
  uintptr_t start = 0, end = 0;
  char perms[8] = {};
  unsigned long long offset = 0, inode = 0;
  unsigned major = 0, minor = 0;

  bool read(const char* line) {
    return std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %llx %x:%x %llu", &start, &end, perms,
                       &offset, &major, &minor, &inode) == 7;
  }
  bool of(const struct stat& st) const {
    return inode == static_cast<unsigned long long>(st.st_ino) && major == ::major(st.st_dev) &&
           minor == ::minor(st.st_dev);
  }
};

}  // namespace

size_t dropMappedFilePages(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return 0;
  size_t advised = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, maps)) {
    MapHead h;
    if (!h.read(line)) continue;
    // The file by device and inode; by its path where a layered file system
    // shows the mapping under the device of the layer below.
    if (!h.of(st) && !(real && pathOf(line) == real.get())) continue;
    if (h.perms[3] != 's') continue;  // only shared mappings keep their pages in the file
    if (::madvise(reinterpret_cast<void*>(h.start), h.end - h.start, MADV_DONTNEED) == 0)
      advised += h.end - h.start;
  }
  std::fclose(maps);
  return advised;
}

size_t dropProgramPages() {
  struct stat st;
  if (::stat("/proc/self/exe", &st) != 0) return 0;
  FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (!smaps) return 0;
  // The mappings of the program's file that are neither writable nor hold an
  // anonymous (copied) page; a mapping's fields follow its head line.
  std::vector<MapHead> ranges;
  MapHead cur;
  bool candidate = false;
  char line[4096];
  auto close = [&] {
    if (candidate) ranges.push_back(cur);
    candidate = false;
  };
  while (std::fgets(line, sizeof line, smaps)) {
    MapHead h;
    if (h.read(line)) {
      close();
      cur = h;
      candidate = h.of(st) && h.perms[1] != 'w' && h.perms[3] == 'p';
      continue;
    }
    unsigned long long kib = 0;
    if (candidate && std::sscanf(line, "Anonymous: %llu kB", &kib) == 1 && kib != 0)
      candidate = false;
  }
  close();
  std::fclose(smaps);
  size_t advised = 0;
  for (const MapHead& r : ranges)
    if (::madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED) == 0)
      advised += r.end - r.start;
  return advised;
}

}  // namespace zv::platform
