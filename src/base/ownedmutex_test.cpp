#include "base/ownedmutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace zv {
namespace {

TEST(OwnedMutex, KnowsWhetherTheCallingThreadHoldsIt) {
  OwnedMutex mu;
  EXPECT_FALSE(mu.heldByThisThread());
  bool elsewhere = true;
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(mu.heldByThisThread());
    std::thread([&] { elsewhere = mu.heldByThisThread(); }).join();
    lk.unlock();
    EXPECT_FALSE(mu.heldByThisThread());
    ASSERT_TRUE(lk.try_lock());
    EXPECT_TRUE(mu.heldByThisThread());
  }
  EXPECT_FALSE(elsewhere);
  EXPECT_FALSE(mu.heldByThisThread());
  // Held by another thread: not by this one, and try_lock fails.
  std::lock_guard outer(mu);
  bool took = true, held = true;
  std::thread([&] {
    took = mu.try_lock();
    held = mu.heldByThisThread();
  }).join();
  EXPECT_FALSE(took);
  EXPECT_FALSE(held);
}

TEST(OwnedMutex, RequireNotHeldEndsTheProcessOnlyForTheHolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OwnedMutex mu;
  requireNotHeld(mu, "mu", "here");
  EXPECT_DEATH(
      {
        std::lock_guard lk(mu);
        requireNotHeld(mu, "mu", "here");
      },
      "lock order: here entered with mu held");
  std::lock_guard lk(mu);
  std::thread([&] { requireNotHeld(mu, "mu", "there"); }).join();
}

}  // namespace
}  // namespace zv
