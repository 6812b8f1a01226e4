/*
 * Checks the line reader against small tables and scripted sources, comparing both the lines
 * handed on and the bytes consumed. The sources vary how the bytes are split over reads, because a
 * line may end in a later chunk than it began.
 */
#include "base/usagelines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv {
namespace {

// A source that hands out at most `step` bytes per read.
ByteSource chunked(const std::string& s, size_t step) {
  // The text is captured by reference and must outlive the source; the cases array does.
  return [&s, step, pos = size_t{0}](char* buf, size_t n) mutable -> Result<size_t> {
    size_t k = std::min({n, step, s.size() - pos});
    s.copy(buf, k, pos);
    pos += k;
    return k;
  };
}

TEST(UsageEachLine, LinesAndBytesConsumed) {
  const std::string big(70000, 'x');  // longer than one 64 KiB read
  const struct {
    std::string in;
    std::vector<std::string> lines;
    int64_t consumed;
  } cases[] = {
      {"a\nb\n", {"a", "b"}, 4},
      {"a\r\n\r\nb", {"a", ""}, 5},  // the last line has no line feed
      {"a\r\r\n", {"a"}, 4},
      {"", {}, 0},
      {big + "\nz\n", {big, "z"}, 70003},
  };
  // The large step lets a read fill the whole buffer, while step 3 breaks lines and their endings
  // across reads. Both must give the same result.
  for (size_t step : {size_t{1} << 20, size_t{3}}) {
    for (const auto& c : cases) {
      std::vector<std::string> got;
      LinesRead r =
          usageEachLine(chunked(c.in, step), [&](std::string_view l) { got.emplace_back(l); });
      EXPECT_TRUE(r.status.isOk());
      EXPECT_EQ(got, c.lines) << c.in.substr(0, 20);
      EXPECT_EQ(r.consumed, c.consumed) << c.in.substr(0, 20);
    }
  }
}

TEST(UsageEachLine, LongLinesAndErrors) {
  const std::string longLine(kUsageLineMax + 1, 'y');
  const std::string in = "a\n" + longLine + "\nb\n";
  std::vector<std::string> got;
  LinesRead r = usageEachLine(textByteSource(in), [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  // The skipped line is counted as well: 2 + 8388609 + 3 = 8388614 bytes.
  EXPECT_EQ(r.consumed, static_cast<int64_t>(in.size()));
  got.clear();
  r = eachLineUpTo(textByteSource(in), kUsageLineMax, true,
                   [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_EQ(got, (std::vector<std::string>{"a"}));
  // Only "a\n" is consumed, so the count stops right before the long line.
  EXPECT_EQ(r.consumed, 2);

  int calls = 0;
  ByteSource failing = [&](char* buf, size_t) -> Result<size_t> {
    if (calls++ == 0) {
      std::string("ok\npart").copy(buf, 7);
      return size_t{7};
    }
    return Status::ioError("read: boom");
  };
  got.clear();
  r = usageEachLine(failing, [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_FALSE(r.status.isOk());
  // The first read gives 7 bytes, of which "ok\n" makes 3; the unfinished "part" is neither handed
  // on nor counted when the second read fails.
  EXPECT_EQ(r.consumed, 3);
  EXPECT_EQ(got, (std::vector<std::string>{"ok"}));
}

}  // namespace
}  // namespace zv
