#include "index/callnames.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/text.h"
#include "index/intern.h"
#include "index/query.h"
#include "index/record.h"

namespace zv::index {

namespace {

std::atomic<uint64_t> serials{0};

// Appends the lower case of the names of `numbers` to the table.
void appendNames(CallNames& t, const uint32_t* numbers, size_t count, std::string& buf) {
  for (size_t i = 0; i < count; ++i) {
    t.numbers.push_back(numbers[i]);
    t.text += toLowerInto(intern_detail::slotText(numbers[i]), buf);
    t.text.push_back('\0');
    t.at.push_back(static_cast<uint32_t>(t.text.size()));
  }
}

}  // namespace

CallNames buildCallNames(const std::vector<std::shared_ptr<const CachedRecord>>& records) {
  CallNames t;
  t.serial = ++serials;
  if (!records.empty()) {
    t.pool = records.front()->pool.get();
    for (const auto& r : records)
      if (r->pool.get() != t.pool) {
        t.pool = nullptr;
        break;
      }
  }
  // A record's distinct calls are its calls' numbers once each, ascending:
  // the smallest and largest are their ends, and they are far fewer to read.
  uint32_t low = UINT32_MAX, high = 0;
  for (const auto& r : records)
    if (!r->callDistinct.empty()) {
      low = std::min(low, r->callDistinct.front());
      high = std::max(high, r->callDistinct.back());
    }
  t.at.push_back(0);
  if (low > high) return t;
  // The numbers seen, as bits from the smallest; then each once, ascending.
  std::vector<uint64_t> seen((size_t{high} - low) / 64 + 1, 0);
  for (const auto& r : records)
    for (uint32_t n : r->callDistinct)
      seen[(n - low) / 64] |= uint64_t{1} << ((n - low) % 64);
  std::vector<uint32_t> numbers;
  for (size_t w = 0; w < seen.size(); ++w)
    for (uint64_t m = seen[w]; m; m &= m - 1)
      numbers.push_back(low + static_cast<uint32_t>(w * 64 + __builtin_ctzll(m)));
  t.numbers.reserve(numbers.size());
  t.at.reserve(numbers.size() + 1);
  std::string buf;
  appendNames(t, numbers.data(), numbers.size(), buf);
  t.text.shrink_to_fit();
  t.builtWith = t.numbers.size();
  return t;
}

CallNames updateCallNames(const CallNames& previous,
                          const std::vector<std::shared_ptr<const CachedRecord>>& records,
                          const std::vector<const CachedRecord*>& added) {
  // Every record of the new snapshot is one of the previous table's or an
  // added one: one pool for all of them keeps the previous numbers' texts.
  bool onePool = previous.pool != nullptr && !records.empty();
  for (size_t i = 0; onePool && i < added.size(); ++i)
    onePool = added[i]->pool.get() == previous.pool;
  if (!onePool) return buildCallNames(records);
  // The added records' names that the table does not hold, ascending.
  std::vector<uint32_t> fresh;
  for (const CachedRecord* r : added)
    for (uint32_t n : r->callDistinct)
      if (!std::binary_search(previous.numbers.begin(), previous.numbers.end(), n))
        fresh.push_back(n);
  if (fresh.empty()) return previous;  // the same numbers: the same marks
  std::sort(fresh.begin(), fresh.end());
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
  const size_t size = previous.numbers.size() + fresh.size();
  if (size > previous.builtWith + previous.builtWith / 4 + 1024) return buildCallNames(records);
  CallNames t;
  t.serial = ++serials;
  t.pool = previous.pool;
  t.builtWith = previous.builtWith;
  t.numbers.reserve(size);
  t.at.reserve(size + 1);
  t.text.reserve(previous.text.size() + 16 * fresh.size());
  t.at.push_back(0);
  // The two lists merged in number order: the previous names' texts are
  // copied in runs, the fresh ones made.
  std::string buf;
  size_t i = 0;
  const size_t count = previous.numbers.size();
  for (size_t f = 0; f <= fresh.size(); ++f) {
    const size_t until =
        f < fresh.size() ? static_cast<size_t>(std::lower_bound(previous.numbers.begin() + i,
                                                                previous.numbers.end(), fresh[f]) -
                                               previous.numbers.begin())
                         : count;
    if (until > i) {
      const uint32_t base = static_cast<uint32_t>(t.text.size()) - previous.at[i];
      t.numbers.insert(t.numbers.end(), previous.numbers.begin() + i,
                       previous.numbers.begin() + until);
      t.text.append(previous.text, previous.at[i], previous.at[until] - previous.at[i]);
      for (size_t k = i + 1; k <= until; ++k)
        t.at.push_back(previous.at[k] + base);
      i = until;
    }
    if (f < fresh.size()) appendNames(t, &fresh[f], 1, buf);
  }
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
