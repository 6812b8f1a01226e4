#include "memory/difftext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

namespace zv::memory {
namespace {

const Clock::Time kFar = Clock::Time::max();

// A clock that is always past the deadline and counts how often it is read.
class LateClock : public Clock {
 public:
  Time now() const override {
    reads.fetch_add(1);
    return Time{} + std::chrono::hours(1);
  }
  Duration realWait(Time) const override { return Duration::zero(); }
  void sleepFor(Duration) const override {}
  mutable std::atomic<int> reads{0};
};

std::string render(std::string_view a, std::string_view b) {
  return diffTextUntil(a, b, systemClock(), kFar);
}

// The segments as "=text", "-text", "+text" joined by "|".
std::string shape(std::string_view a, std::string_view b) {
  auto segs = diffMain(decodeCodePoints(a), decodeCodePoints(b), systemClock(), kFar);
  std::string out;
  for (const auto& s : segs) {
    if (!out.empty()) out += "|";
    out += s.op == DiffOp::Equal ? "=" : s.op == DiffOp::Delete ? "-" : "+";
    out += encodeCodePoints(s.text);
  }
  return out;
}

TEST(DiffText, RendersSegmentsAsEscapedHTML) {
  struct Case {
    const char* a;
    const char* b;
    const char* html;
  } cases[] = {
      {"", "", ""},
      {"same <text> & 'q' \"d\"", "same <text> & 'q' \"d\"",
       "same &lt;text&gt; &amp; &#39;q&#39; &#34;d&#34;"},
      {"", "a<b", "<span class=\"hist-added\">a&lt;b</span>"},
      {"a<b", "", "<span class=\"hist-removed\">a&lt;b</span>"},
      {"cat", "cut",
       "c<span class=\"hist-removed\">a</span><span class=\"hist-added\">u</span>t"},
      // Invalid bytes read as U+FFFD, one per byte.
      {"\xff\xfe", "a",
       "<span class=\"hist-removed\">\xEF\xBF\xBD\xEF\xBF\xBD</span><span "
       "class=\"hist-added\">a</span>"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.a, c.b), c.html) << c.a << " / " << c.b;
  EXPECT_EQ(diffText("cat", "cut"), render("cat", "cut"));
}

TEST(DiffText, FollowsTheMainDiffSteps) {
  struct Case {
    const char* a;
    const char* b;
    const char* segs;
  } cases[] = {
      // Common prefix, then an empty side.
      {"abc", "ab", "=ab|-c"},
      {"ab", "abc", "=ab|+c"},
      // The shorter text inside the longer one.
      {"xabcy", "abc", "-x|=abc|-y"},
      {"abc", "xabcy", "+x|=abc|+y"},
      // A single character not found.
      {"xay", "xbcdy", "=x|-a|+bcd|=y"},
      // Half-match: "345678" is more than half of the longer text.
      {"1234567890", "a345678z", "-12|+a|=345678|-90|+z"},
      {"a345678z", "1234567890", "-a|+12|=345678|-z|+90"},
      // Bisection finds the middle snake.
      {"cat", "map", "-c|+m|=a|-t|+p"},
      {"ab", "cd", "-ab|+cd"},
      // The final merge slides an insertion over the equality before it.
      {"ac", "abac", "+ab|=ac"},
      // Code points, not bytes: the two emoji share three UTF-8 bytes.
      {"a\xF0\x9F\x98\x80" "b", "a\xF0\x9F\x98\x83" "b",
       "=a|-\xF0\x9F\x98\x80|+\xF0\x9F\x98\x83|=b"},
      {"caf\xC3\xA9", "cafe", "=caf|-\xC3\xA9|+e"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(c.a, c.b), c.segs) << c.a << " / " << c.b;
}

// What every diff must be: both texts rebuilt, no empty segment, no two
// neighbours of one kind, and at a change the deletion before the insertion.
void expectWellFormed(const std::u32string& a, const std::u32string& b,
                      const std::vector<DiffSegment>& segs) {
  std::u32string ra, rb;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto& s = segs[i];
    ASSERT_FALSE(s.text.empty()) << "segment " << i;
    if (i > 0) {
      ASSERT_NE(segs[i - 1].op, s.op) << "segment " << i;
      ASSERT_FALSE(segs[i - 1].op == DiffOp::Insert && s.op == DiffOp::Delete) << "segment " << i;
    }
    if (s.op != DiffOp::Insert) ra += s.text;
    if (s.op != DiffOp::Delete) rb += s.text;
  }
  ASSERT_TRUE(ra == a);
  ASSERT_TRUE(rb == b);
}

// Length of the longest common subsequence, by dynamic programming.
size_t lcsLength(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

TEST(DiffText, RandomPairsAreWellFormedAndBisectionIsMinimal) {
  const std::u32string alphabets[] = {U"ab", U"abcd \n", U"aé€😀\U0001F603x"};
  std::mt19937 rng(20261215);
  for (int round = 0; round < 3000; ++round) {
    const auto& alpha = alphabets[round % 3];
    auto gen = [&](size_t maxLen) {
      std::u32string s;
      size_t n = rng() % (maxLen + 1);
      for (size_t i = 0; i < n; ++i) s += alpha[rng() % alpha.size()];
      return s;
    };
    std::u32string a = gen(30);
    std::u32string b = round % 4 == 0 ? a : gen(30);
    if (round % 4 == 0 && !b.empty()) b[rng() % b.size()] = alpha[rng() % alpha.size()];
    auto segs = diffMain(a, b, systemClock(), kFar);
    expectWellFormed(a, b, segs);
    // Without a half-match anywhere (texts of length 3 or less) the edit
    // script is a shortest one.
    if (std::max(a.size(), b.size()) <= 3) {
      size_t edits = 0;
      for (const auto& s : segs) {
        if (s.op != DiffOp::Equal) edits += s.text.size();
      }
      EXPECT_EQ(edits, a.size() + b.size() - 2 * lcsLength(a, b));
    }
  }
}

TEST(DiffText, PastTheDeadlineAnswersOneDeletionAndOneInsertion) {
  std::mt19937 rng(7);
  std::u32string a, b;
  for (int i = 0; i < 2000; ++i) {
    a += static_cast<char32_t>(U'a' + rng() % 26);
    b += static_cast<char32_t>(U'a' + rng() % 26);
  }
  a = U"same" + a + U"end";
  b = U"same" + b + U"end";
  LateClock late;
  auto segs = diffMain(a, b, late, Clock::Time{});
  expectWellFormed(a, b, segs);
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[1].op, DiffOp::Delete);
  EXPECT_EQ(segs[2].op, DiffOp::Insert);
  EXPECT_LE(late.reads.load(), 2);
}

TEST(DiffText, HalfMatchSearchOfRepetitiveTextStopsAtTheDeadline) {
  // 4 MiB of "ab" on both sides, different at both ends: the seed of the
  // half-match occurs at every second position of the other text.
  std::string rep;
  for (size_t i = 0; i < (4u << 20) / 2; ++i) rep += "ab";
  std::string a = "x" + rep + "y";
  std::string b = "z" + rep + "w";
  auto ua = decodeCodePoints(a), ub = decodeCodePoints(b);
  LateClock late;
  auto segs = diffMain(ua, ub, late, Clock::Time{});
  expectWellFormed(ua, ub, segs);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(late.reads.load(), 1);  // the first seed occurrence already saw the deadline
  // With time to spare (on a shorter pair) the half-match finds the middle.
  std::u32string small(4000, U'a');
  for (size_t i = 1; i < small.size(); i += 2) small[i] = U'b';
  std::u32string sa = U"x" + small + U"y", sb = U"z" + small + U"w";
  auto fine = diffMain(sa, sb, systemClock(), kFar);
  expectWellFormed(sa, sb, fine);
  ASSERT_EQ(fine.size(), 5u);
  EXPECT_EQ(fine[2].op, DiffOp::Equal);
  EXPECT_EQ(fine[2].text.size(), small.size());
}

}  // namespace
}  // namespace zv::memory
