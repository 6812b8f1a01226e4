#include "index/callnames.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/text.h"
#include "index/intern.h"
#include "index/query.h"
#include "index/record.h"

namespace zv::index {

CallNames buildCallNames(const std::vector<std::shared_ptr<const CachedRecord>>& records) {
  static std::atomic<uint64_t> serials{0};
  CallNames t;
  t.serial = ++serials;
  uint32_t low = UINT32_MAX, high = 0;
  for (const auto& r : records)
    for (uint32_t n : r->callIds) {
      low = std::min(low, n);
      high = std::max(high, n);
    }
  t.at.push_back(0);
  if (low > high) return t;
  // The numbers seen, as bits from the smallest; then each once, ascending.
  std::vector<uint64_t> seen((size_t{high} - low) / 64 + 1, 0);
  for (const auto& r : records)
    for (uint32_t n : r->callIds)
      seen[(n - low) / 64] |= uint64_t{1} << ((n - low) % 64);
  for (size_t w = 0; w < seen.size(); ++w)
    for (uint64_t m = seen[w]; m; m &= m - 1)
      t.numbers.push_back(low + static_cast<uint32_t>(w * 64 + __builtin_ctzll(m)));
  t.at.reserve(t.numbers.size() + 1);
  std::string buf;
  for (uint32_t n : t.numbers) {
    t.text += toLowerInto(intern_detail::slotText(n), buf);
    t.text.push_back('\0');
    t.at.push_back(static_cast<uint32_t>(t.text.size()));
  }
  t.text.shrink_to_fit();
  return t;
}

void markCallNames(const CallNames& names, std::string_view term, CallMarks& out) {
  out.any = false;
  if (names.empty()) {
    out.bits.clear();
    return;
  }
  out.low = names.numbers.front();
  out.bits.assign((size_t{names.numbers.back()} - out.low) / 64 + 1, 0);
  auto mark = [&](size_t i) {
    const uint32_t d = names.numbers[i] - out.low;
    out.bits[d / 64] |= uint64_t{1} << (d % 64);
    out.any = true;
  };
  if (term.empty()) {
    for (size_t i = 0; i < names.numbers.size(); ++i)
      mark(i);
    return;
  }
  // One scan of the whole block: a match counts inside one name only.
  const std::string_view all(names.text);
  const uint32_t* at = names.at.data();
  const size_t count = names.numbers.size();
  size_t i = 0, from = 0;
  while (i < count) {
    const size_t pos = findBytes(all, term, from);
    if (pos == std::string_view::npos) break;
    // The name the match starts in: the first one ending after it.
    i = static_cast<size_t>(std::upper_bound(at + i + 1, at + count + 1, pos) - at) - 1;
    if (i >= count) break;
    if (pos + term.size() <= at[i + 1] - 1) {
      mark(i);
      from = at[i + 1];
      ++i;
    } else {
      from = pos + 1;
    }
  }
}

}  // namespace zv::index
