/*
 * Drives the manual clock from a second thread and checks the system clock's poll timeouts, using
 * waitIdle() in place of guessed real sleeps.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zv {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenToldAndWakesItsSleepers) {
  ManualClock c;
  const Clock::Time t0 = c.now();
  EXPECT_EQ(c.now(), t0);
  EXPECT_EQ(c.realWait(t0), Clock::Duration::zero());  // due now: no wait
  EXPECT_GT(c.realWait(t0 + 1h), Clock::Duration::zero());
  EXPECT_LE(c.realWait(t0 + 1h), Clock::Duration(10ms));  // a short slice, not an hour

  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    c.sleepFor(50ms);
    woke = true;
  });
  // Needed before advancing: sleepFor() must have fixed its target at 50 ms, or the 49 ms and 1 ms
  // steps might not reach it.
  ASSERT_TRUE(c.waitIdle());  // the sleeper waits
  c.advance(49ms);
  ASSERT_TRUE(c.waitIdle());  // still waiting
  EXPECT_FALSE(woke);
  c.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(c.elapsed(), Clock::Duration(50ms));
}

TEST(ManualClock, AutoAdvanceSleepsPassAtOnceAndIdleNeedsNothingDue) {
  ManualClock fast(/*autoAdvance=*/true);
  fast.sleepFor(1s);
  fast.sleepFor(2s);
  EXPECT_EQ(fast.elapsed(), Clock::Duration(3s));

  ManualClock c;
  c.idleUntil(c.now());  // something due: not idle
  c.idleUntil(c.now() - 1ms);
  // Runs the full 20 ms, since no loop reports idle meanwhile.
  EXPECT_FALSE(c.waitIdle(20ms));
}

TEST(SystemClock, PollTimeoutsRoundUpAndCap) {
  const Clock& s = systemClock();
  EXPECT_EQ(s.pollTimeoutMs(Clock::Time::max()), 60000);
  EXPECT_EQ(s.pollTimeoutMs(s.now() - 1s), 0);
  // The loose lower bound allows for real time passing between the two clock reads.
  EXPECT_GE(s.pollTimeoutMs(s.now() + 10s), 9000);
  EXPECT_EQ(s.pollTimeoutMs(s.now() + 10s, 100ms), 100);
}

}  // namespace
}  // namespace zv
