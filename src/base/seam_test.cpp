/*
 * Checks that a snapshot taken from a Seam survives later replacements, and that concurrent
 * readers see only complete values.
 */
#include "base/seam.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zv {
namespace {

TEST(Seam, StartsEmptyAndAReplacementLeavesTakenSnapshotsAlone) {
  Seam<std::function<std::string()>> s;
  EXPECT_FALSE(static_cast<bool>(s.get()));
  s.set([] { return std::string("first"); });
  // ref() shares ownership, so this snapshot stays alive after both the second set() and reset().
  auto taken = s.ref();
  s.set([] { return std::string("second"); });
  EXPECT_EQ((*taken)(), "first");  // a call keeps the table it started with
  EXPECT_EQ(s.get()(), "second");
  s.reset();
  EXPECT_FALSE(static_cast<bool>(s.get()));
  EXPECT_EQ((*taken)(), "first");
}

TEST(Seam, ReadersAndAWriterOnManyThreadsSeeWholeValues) {
  struct Pair {
    int a = 0;
    int b = 0;
  };
  Seam<Pair> s;
  std::vector<std::thread> readers;
  std::atomic<bool> torn{false};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        Pair p = s.get();
        // The writer stores only equal pairs and the default is 0 and 0, so a difference would
        // mean a mix of two values.
        if (p.a != p.b) torn = true;
      }
    });
  for (int i = 1; i <= 20000; ++i)
    s.set({i, i});
  for (std::thread& r : readers)
    r.join();
  EXPECT_FALSE(torn.load());
  // The writes ran on this thread in rising order, so the last one remains.
  EXPECT_EQ(s.get().a, 20000);
}

}  // namespace
}  // namespace zv
