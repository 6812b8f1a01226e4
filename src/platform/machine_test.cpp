#include "platform/machine.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/testing/require.h"
#include "platform/testing/tempdir.h"

namespace zv::platform {
namespace {

TEST(Machine, GuidIsTheTrimmedMachineId) {
  std::string raw = testing::readFile("/etc/machine-id");
  std::string id = machineGuid();
  if (raw.empty()) ZV_SKIP_MISSING("/etc/machine-id") << "no /etc/machine-id here";
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(id.find_first_of(" \n\t"), std::string::npos);
  EXPECT_NE(raw.find(id), std::string::npos);
}

TEST(Machine, InterfacesAndMacs) {
  auto ifs = networkInterfaces();
  EXPECT_TRUE(std::is_sorted(ifs.begin(), ifs.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  for (const auto& ni : ifs) {
    if (ni.name == "lo") {
      EXPECT_TRUE(ni.loopback);
    }
  }
  auto macs = macAddresses();
  EXPECT_TRUE(std::is_sorted(macs.begin(), macs.end()));
  EXPECT_EQ(std::adjacent_find(macs.begin(), macs.end()), macs.end());
  for (const auto& m : macs) {
    EXPECT_NE(m, "00:00:00:00:00:00");
    EXPECT_EQ(m.size(), 17u) << m;
    EXPECT_TRUE(std::none_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'F'; })) << m;
    bool fromLoopback = false;
    for (const auto& ni : ifs)
      if (ni.loopback && ni.mac == m) fromLoopback = true;
    EXPECT_FALSE(fromLoopback) << m;
  }
}

TEST(Machine, HostName) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(hostName(), buf);
}

}  // namespace
// The count follows the affinity mask, as `taskset` sets it, not the
// machine's processors (the mask is per thread: narrowed on a thread of its
// own here).
TEST(Machine, UsableProcessorsFollowTheAffinityMask) {
  EXPECT_GE(usableProcessors(), 1u);
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usableProcessors(), static_cast<size_t>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all))
    ++first;
  size_t narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) narrowed = usableProcessors();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace zv::platform
