#include "platform/residency.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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

}  // namespace
}  // namespace zv::platform
