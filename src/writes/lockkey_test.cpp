/*
 * Checks that different spellings of a path reach the same lock key and slot, and that slots are
 * taken and freed as the lock functions promise. Whether a slot is held is asked from a second
 * thread through try_lock, after each step that takes, moves or releases locks.
 */
#include "writes/lockkey.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace zv::writes {
namespace {

// A second thread is needed because calling try_lock on a std::mutex the caller already owns is
// undefined. Waiting in get() means the probe has let go of the slot before the test goes on.
bool freeFromOtherThread(size_t slot) {
  return std::async(std::launch::async,
                    [slot] {
                      std::mutex& m = fileShardMutex(slot);
                      if (!m.try_lock()) return false;
                      m.unlock();
                      return true;
                    })
      .get();
}

TEST(LockKey, KeysAndSlots) {
  // No bytes leave the starting value unchanged.
  EXPECT_EQ(fnv1a32(""), 2166136261u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);

  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"src\\a.go", "src/a.go", true},    {"./src/a.go", "src/a.go", true},
      {"  src/a.go\t", "src/a.go", true}, {"src//a.go", "src/a.go", true},
      {"Src/a.go", "src/a.go", false},    {"src/A.GO", "src/a.go", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeLockKey(c.a) == normalizeLockKey(c.b), c.same) << c.a << " vs " << c.b;
    // Slots are compared for equal keys alone: two different keys may still fall on the same one
    // of the 512 slots.
    if (c.same) {
      EXPECT_EQ(fileShardIndex("/p", c.a), fileShardIndex("/p", c.b)) << c.a;
    }
  }
  EXPECT_EQ(normalizeLockKey("src\\a.go"), "src/a.go");
  EXPECT_EQ(normalizeLockKey("   "), "");

  // The root loses its trailing separators and nothing else.
  EXPECT_EQ(fileShardIndex("/work/p/", "a.go"), fileShardIndex("/work/p", "a.go"));
  EXPECT_EQ(fileShardIndex("/work/p\\", "a.go"), fileShardIndex("/work/p", "a.go"));
  EXPECT_EQ(fileShardIndex("/work/p//", "a.go"), fileShardIndex("/work/p", "a.go"));
  // The slot is the FNV-1a of root, a zero byte and the key.
  std::string bytes = std::string("/work/p") + '\0' + "src/a.go";
  // The zero byte is added as a char, since appending the literal "\0" would add nothing.
  EXPECT_EQ(fileShardIndex("/work/p", "src\\a.go"), fnv1a32(bytes) % 512);
}

TEST(LockKey, OpPathsTakeEachSlotOnceAndRelease) {
  // Two paths of a move that share a slot.
  const std::string root = "/work/p";
  std::string first = "f0.go", second;
  size_t slot = fileShardIndex(root, first);
  // Tries f1.go, f2.go and so on until a name lands on f0.go's slot.
  for (int i = 1; second.empty(); ++i) {
    std::string name = "f" + std::to_string(i) + ".go";
    if (fileShardIndex(root, name) == slot) second = name;
  }
  {
    OpLocks locks = lockOpPaths(root, {first, second, " "});
    // Three paths give one slot: two share it and the blank one is skipped. Locking it twice would
    // block this thread on itself.
    EXPECT_EQ(locks.count(), 1u);
    EXPECT_TRUE(locks.holds(slot));
    EXPECT_FALSE(freeFromOtherThread(slot));
  }
  EXPECT_TRUE(freeFromOtherThread(slot));

  // Distinct slots are all held, and release frees every one of them.
  std::vector<std::string> paths = {"b.go", "a.go", "c/d.go"};
  OpLocks locks = lockOpPaths(root, paths);
  for (const std::string& p : paths) {
    EXPECT_TRUE(locks.holds(fileShardIndex(root, p))) << p;
    EXPECT_FALSE(freeFromOtherThread(fileShardIndex(root, p))) << p;
  }
  OpLocks moved = std::move(locks);
  // The source of a move holds nothing, so its destructor cannot unlock slots that now belong to
  // the target.
  EXPECT_EQ(locks.count(), 0u);
  moved.release();
  // The second call finds no held slots and must not unlock a free mutex.
  moved.release();
  for (const std::string& p : paths)
    EXPECT_TRUE(freeFromOtherThread(fileShardIndex(root, p))) << p;

  // One file's lock.
  {
    auto lk = lockProjectFile(root, "src\\x.go");
    EXPECT_FALSE(freeFromOtherThread(fileShardIndex(root, "./src/x.go")));
  }
  EXPECT_TRUE(freeFromOtherThread(fileShardIndex(root, "src/x.go")));
}

}  // namespace
}  // namespace zv::writes
