#include "platform/machine.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// The ticks of the usable processors grow, busy ones among them, while this
// process keeps one of them busy; its own time grows as much as it worked.
TEST(Machine, ProcessorTicksCountTheUsableProcessorsAndThisProcess) {
  const ProcessorTicks a = usableProcessorTicks();
  const uint64_t ownA = ownProcessorTicks();
  ASSERT_GT(a.total, 0u);
  EXPECT_LE(a.busy, a.total);
  // Work until this process has spent ten ticks (a tenth of a second at
  // 100 a second; bounded, on a loaded machine it takes longer).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  volatile uint64_t spin = 0;
  uint64_t ownB = ownA;
  while (ownB - ownA < 10 && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 100000; ++i)
      spin = spin + 1;
    ownB = ownProcessorTicks();
  }
  const ProcessorTicks b = usableProcessorTicks();
  EXPECT_GE(ownB - ownA, 10u);
  EXPECT_GT(b.total, a.total);
  // The processors were busy at least with this work (the two counts are
  // kept apart by the system, so allow half of it).
  EXPECT_GE(b.busy - a.busy, 5u);
  EXPECT_LE(b.busy - a.busy, b.total - a.total);
  // On one processor only, the sum is that processor's alone.
  ProcessorTicks one{}, all = usableProcessorTicks();
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set))
      ++first;
    cpu_set_t single;
    CPU_ZERO(&single);
    CPU_SET(first, &single);
    if (::sched_setaffinity(0, sizeof single, &single) == 0) one = usableProcessorTicks();
  }).join();
  if (usableProcessors() > 1) EXPECT_LT(one.total, all.total);
  EXPECT_GT(one.total, 0u);
}

}  // namespace zv::platform
