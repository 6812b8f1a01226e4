#include "platform/residency.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "platform/testing/tempdir.h"

namespace zv::platform {
namespace {

// The resident kilobytes of the mapping that starts at addr, from smaps.
long residentKiB(const void* addr) {
  std::ifstream f("/proc/self/smaps");
  std::string line;
  bool in = false;
  char head[32];
  std::snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(addr));
  while (std::getline(f, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (!first.empty() && first.back() != ':') in = first.rfind(head, 0) == 0;  // a mapping's head
    if (in && first == "Rss:") return std::stol(line.substr(4));
  }
  return -1;
}

TEST(Residency, MappedPagesLeaveTheResidentSetAndReadTheSame) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/data.bin";
  const size_t size = 4 << 20;
  {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>(i * 7 + (i >> 12));
    std::ofstream(path, std::ios::binary) << bytes;
  }
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  const auto* p = static_cast<const unsigned char*>(map);
  unsigned sum = 0;
  for (size_t i = 0; i < size; ++i)
    sum += p[i];
  EXPECT_GE(residentKiB(map), 4000);

  EXPECT_EQ(dropMappedFilePages(path), size);
  EXPECT_EQ(residentKiB(map), 0);
  unsigned again = 0;
  for (size_t i = 0; i < size; ++i)
    again += p[i];
  EXPECT_EQ(again, sum);

  EXPECT_EQ(dropMappedFilePages(tmp.path() + "/missing"), 0u);
  EXPECT_EQ(dropMappedFilePages(path + ".other"), 0u);
  ::munmap(map, size);
  EXPECT_EQ(dropMappedFilePages(path), 0u);  // no longer mapped
}

// The resident kilobytes of the program's own file mappings, from smaps.
long programResidentKiB() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  const std::string path(exe, static_cast<size_t>(n));
  std::ifstream f("/proc/self/smaps");
  std::string line;
  bool in = false;
  long kib = 0;
  while (std::getline(f, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (!first.empty() && first.back() != ':') {  // a mapping's head
      in = line.size() >= path.size() &&
           line.compare(line.size() - path.size(), path.size(), path) == 0;
    } else if (in && first == "Rss:") {
      kib += std::stol(line.substr(4));
    }
  }
  return kib;
}

// A table of constants the program keeps in its file (not relocated).
constexpr unsigned kTable[] = {
    2166136261u, 16777619u, 2654435761u, 40503u, 2246822519u, 3266489917u, 668265263u, 374761393u,
};

struct Shape {
  virtual ~Shape() = default;
  virtual unsigned sides() const = 0;
};
struct Square : Shape {
  unsigned sides() const override { return 4; }
};

// The program's code and constants leave the resident set and run and read
// the same after; the tables the loader relocated (a virtual call's) and the
// program's writable data stay as they were.
TEST(Residency, ProgramPagesLeaveTheResidentSetAndRunTheSame) {
  static unsigned counter = 7;  // writable data
  unsigned sum = 0;
  for (unsigned v : kTable)
    sum = sum * 31 + v;
  const std::unique_ptr<Shape> shape = std::make_unique<Square>();
  const long before = programResidentKiB();
  EXPECT_GT(dropProgramPages(), 0u);
  const long after = programResidentKiB();
  EXPECT_LT(after, before);
  const volatile unsigned* table = kTable;
  unsigned again = 0;
  for (size_t i = 0; i < std::size(kTable); ++i)
    again = again * 31 + table[i];
  EXPECT_EQ(again, sum);
  EXPECT_EQ(shape->sides(), 4u);
  EXPECT_EQ(++counter, 8u);
}

}  // namespace
}  // namespace zv::platform
