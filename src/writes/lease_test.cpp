/*
 * Checks lease keys, the life of a lease and the path helpers without waiting for real time. Each
 * table here reads a TestClock that the test moves forward by hand, so expiry can be tried at the
 * exact end time. The steps inside a lease test build on each other: a lease taken early is
 * refused to others, renewed and then left to expire, so their order matters.
 */
#include "writes/lease.h"

#include <gtest/gtest.h>

#include "base/agentname.h"

namespace zv::writes {
namespace {

using namespace std::chrono_literals;

// The function from fn() captures this object's address, so the clock must outlive the table and
// stay where it is; the tests declare it first for that reason.
struct TestClock {
  SysTime t = fromUnixSeconds(1'700'000'000);
  WallClockFn fn() {
    return [this] { return t; };
  }
};

TEST(FileLeaseKey, RootSeparatorsAndPathSpellings) {
  EXPECT_EQ(fileLeaseKey("/p/", "src\\a.go"), fileLeaseKey("/p", "src/a.go"));
  EXPECT_EQ(fileLeaseKey("/p\\", "./src/a.go"), fileLeaseKey("/p", " src/a.go "));
  EXPECT_NE(fileLeaseKey("/p", "Src/a.go"), fileLeaseKey("/p", "src/a.go"));
  // The length 4 is needed because the text holds a zero byte, at which the constructor without a
  // length would stop.
  EXPECT_EQ(fileLeaseKey("/p", "a"), std::string("/p\0a", 4));
}

TEST(FileLeases, HoldRenewReleaseAndExpire) {
  TestClock clk;
  FileLeaseTable t(clk.fn());
  auto a = t.acquire("/p", "src/Main.go", "A", 120s);
  ASSERT_TRUE(a.granted);
  EXPECT_EQ(a.until, clk.t + 120s);

  // B is told who holds it, until when, and how long is left.
  LeaseHolder h = t.holder("/p/", "src\\Main.go", "B");
  ASSERT_TRUE(h.held);
  EXPECT_EQ(h.agent, "A");
  EXPECT_EQ(h.until, clk.t + 120s);
  EXPECT_FALSE(t.holder("/p", "src/Main.go", "A").held);  // not held against oneself
  EXPECT_TRUE(t.holder("/p", "src/Main.go", "").held);    // any live lease
  EXPECT_TRUE(t.holder("/p", "src/Main.go", "a").held);   // agents compare exactly

  setAgentDisplayName(
      [](std::string_view s) { return s == "A" ? std::string("Alice (A)") : std::string(s); });
  // After 30.7 s of the 120 s lease 89.3 s are left, which the refusal below shows as 89.
  clk.t += 30s + 700ms;
  auto b = t.acquire("/p", "src/Main.go", "B", 120s);
  EXPECT_FALSE(b.granted);
  EXPECT_EQ(fileLeaseRefusal(b.holder, "src/Main.go", b.until, t.now()),
            "refused: Alice (A) is editing src/Main.go, expires in 89 s — wait for the release or "
            "pick another file.");
  // An end time already 5 s past is shown as 0 s, not as a negative number.
  EXPECT_EQ(fileLeaseRefusal("A", "x", clk.t - 5s, clk.t),
            "refused: Alice (A) is editing x, expires in 0 s — wait for the release or pick "
            "another file.");
  // Replaces the naming function installed above with an empty one, so that "Alice (A)" does not
  // carry over into later tests.
  setAgentDisplayName({});

  // A renews; B's release changes nothing.
  auto renewed = t.acquire("/p", "src/Main.go", "A", 120s);
  ASSERT_TRUE(renewed.granted);
  EXPECT_EQ(renewed.until, clk.t + 120s);
  EXPECT_FALSE(t.release("/p", "src/Main.go", "B"));
  EXPECT_EQ(t.holder("/p", "src/Main.go", "B").until, clk.t + 120s);

  // Expiry by the clock: not held, and the entry is gone.
  clk.t += 120s;
  // The clock now stands exactly at the renewed end time. This lookup also removes the entry,
  // which is why the size is 0 next and A's release finds nothing.
  EXPECT_FALSE(t.holder("/p", "src/Main.go", "B").held);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_FALSE(t.release("/p", "src/Main.go", "A"));

  // An expired lease of A is released by B; a live one only by A.
  ASSERT_TRUE(t.acquire("/p", "x.go", "A", 10s).granted);
  EXPECT_TRUE(t.release("/p", "x.go", "A"));
  ASSERT_TRUE(t.acquire("/p", "x.go", "A", 10s).granted);
  clk.t += 11s;
  EXPECT_TRUE(t.release("/p", "x.go", "B"));
  EXPECT_EQ(t.size(), 0u);
  // After expiry another agent takes it.
  ASSERT_TRUE(t.acquire("/p", "y.go", "A", 10s).granted);
  // Exactly 10 s, not more: the end time itself already frees the file for B.
  clk.t += 10s;
  EXPECT_TRUE(t.acquire("/p", "y.go", "B", 10s).granted);
}

TEST(FileLeases, ForRootNeverMatchesAPrefixRoot) {
  TestClock clk;
  FileLeaseTable t(clk.fn());
  ASSERT_TRUE(t.acquire("/work/app", "src\\A.go", "A", 60s).granted);
  ASSERT_TRUE(t.acquire("/work/app2", "b.go", "B", 60s).granted);
  ASSERT_TRUE(t.acquire("/work/app-old", "c.go", "C", 60s).granted);
  // Ends exactly when the clock moves 5 s on, so forRoot must leave it out and erase it, taking
  // the table from four entries to three.
  ASSERT_TRUE(t.acquire("/work/app", "old.go", "D", 5s).granted);
  clk.t += 5s;
  auto got = t.forRoot("/work/app/");
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"src/A.go", "A"}}));
  EXPECT_EQ(t.size(), 3u);  // the expired lease met on the way is gone
  EXPECT_EQ(t.forRoot("/work/app2").size(), 1u);
  // "/work" followed by the zero byte begins none of the keys, though "/work" alone begins all of
  // them.
  EXPECT_TRUE(t.forRoot("/work").empty());
}

TEST(TeamLockRelPath, Cases) {
  struct Case {
    const char* root;
    const char* path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/p", "sub\\x.go", "sub/x.go"},   {"/p/", "./sub//x.go", "sub/x.go"},
      {"/p", "/p/sub/x.go", "sub/x.go"}, {"/p", "  a.go ", "a.go"},
      {"/p", "/p", std::nullopt},        {"/p", ".", std::nullopt},
      {"/p", "sub/..", std::nullopt},    {"/p", "", std::nullopt},
      {"/p", "   ", std::nullopt},       {"", "a.go", std::nullopt},
      {"/p", "../q/a.go", std::nullopt}, {"/p", "/pq/a.go", std::nullopt},
      {"/p", "/P/a.go", std::nullopt},  // case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.path);
    EXPECT_EQ(teamLockRelPath(c.root, c.path), c.want);
  }
  EXPECT_EQ(editEventRel("/p", "sub\\x.go"), "sub/x.go");
  // A path outside the root has no relative form, so the event keeps the trimmed path with its
  // separators turned.
  EXPECT_EQ(editEventRel("/p", " ..\\q\\a.go "), "../q/a.go");
  EXPECT_EQ(editEventRel("/p", "/p"), "/p");
}

}  // namespace
}  // namespace zv::writes
