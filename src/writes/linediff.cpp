#include "writes/linediff.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>

namespace zv::writes {

std::vector<std::string_view> splitLines(std::string_view content) {
  std::vector<std::string_view> lines;
  if (content.empty()) return lines;
  size_t start = 0;
  for (;;) {
    size_t lf = content.find('\n', start);
    if (lf == std::string_view::npos) {
      if (start < content.size()) lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

namespace {

// One id per distinct line text, so that the table compares integers.
uint32_t lineIDs(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                 std::vector<uint32_t>& ia, std::vector<uint32_t>& ib) {
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(a.size() + b.size());
  auto idOf = [&](std::string_view s) {
    auto [it, fresh] = ids.try_emplace(s, static_cast<uint32_t>(ids.size()));
    return it->second;
  };
  ia.resize(a.size());
  ib.resize(b.size());
  for (size_t i = 0; i < a.size(); ++i)
    ia[i] = idOf(a[i]);
  for (size_t j = 0; j < b.size(); ++j)
    ib[j] = idOf(b[j]);
  return static_cast<uint32_t>(ids.size());
}

// The table L[i][j] = length of the longest common subsequence of a[i..] and
// b[j..], kept one bit per cell: L[i][j] is LCS(reversed a[i..], reversed
// b[j..]), a prefix problem over the reversed texts, whose rows the
// bit-parallel recurrence V' = (V + (V & M)) | (V & ~M) gives, M being the
// positions of the line in reversed b. In row k (k lines of reversed a seen)
// a zero bit at position q means the count grows by one there, so
// L[n-k][m-q'] is the number of zero bits below q'. The walk from the top then
// takes the same steps as over a table of counts.
class LcsTable {
 public:
  LcsTable(const std::vector<uint32_t>& ia, const std::vector<uint32_t>& ib, uint32_t idCount)
      : n_(ia.size()), m_(ib.size()), w_((ib.size() + 63) / 64) {
    // Positions in reversed b of each line id (grouped by id), from which
    // the match vector of a line is set up in a scratch row when needed.
    std::vector<uint32_t> first(idCount + 1, 0);
    for (uint32_t id : ib)
      ++first[id + 1];
    for (uint32_t id = 0; id < idCount; ++id)
      first[id + 1] += first[id];
    std::vector<uint32_t> fill(first.begin(), first.end() - 1);
    std::vector<uint32_t> positions(m_);
    for (size_t q = 0; q < m_; ++q)
      positions[fill[ib[m_ - 1 - q]]++] = static_cast<uint32_t>(q);
    std::vector<uint64_t> mask(w_, 0);
    rows_.assign((n_ + 1) * w_, ~uint64_t{0});
    for (size_t k = 0; k < n_; ++k) {
      const uint64_t* v = &rows_[k * w_];
      uint64_t* out = &rows_[(k + 1) * w_];
      const uint32_t id = ia[n_ - 1 - k];
      if (first[id] == first[id + 1]) {
        std::copy(v, v + w_, out);
        continue;
      }
      for (uint32_t p = first[id]; p < first[id + 1]; ++p)
        mask[positions[p] / 64] |= uint64_t{1} << (positions[p] % 64);
      uint64_t carry = 0;
      for (size_t x = 0; x < w_; ++x) {
        const uint64_t u = v[x] & mask[x];
        uint64_t sum;
        uint64_t c1 = __builtin_add_overflow(v[x], u, &sum);
        uint64_t c2 = __builtin_add_overflow(sum, carry, &sum);
        carry = c1 | c2;
        out[x] = sum | (v[x] & ~mask[x]);
      }
      for (uint32_t p = first[id]; p < first[id + 1]; ++p)
        mask[positions[p] / 64] = 0;
    }
  }
  // L[i][j]
  size_t at(size_t i, size_t j) const {
    const size_t k = n_ - i, q = m_ - j;
    const uint64_t* row = &rows_[k * w_];
    size_t ones = 0;
    for (size_t x = 0; x < q / 64; ++x)
      ones += static_cast<size_t>(__builtin_popcountll(row[x]));
    if (q % 64)
      ones +=
          static_cast<size_t>(__builtin_popcountll(row[q / 64] & ((uint64_t{1} << (q % 64)) - 1)));
    return q - ones;
  }

 private:
  size_t n_, m_, w_;
  std::vector<uint64_t> rows_;  // (n + 1) rows of w_ words
};

}  // namespace

std::vector<DiffOp> lcsDiff(const std::vector<std::string_view>& oldLines,
                            const std::vector<std::string_view>& newLines) {
  const auto& a = oldLines;
  const auto& b = newLines;
  std::vector<uint32_t> ia, ib;
  uint32_t idCount = lineIDs(a, b, ia, ib);
  std::vector<DiffOp> ops;
  ops.reserve(a.size() + b.size());
  const size_t n = a.size(), m = b.size();
  size_t i = 0, j = 0;
  if (n > 0 && m > 0) {
    LcsTable L(ia, ib, idCount);
    while (i < n && j < m) {
      if (ia[i] == ib[j]) {
        ops.push_back({' ', a[i]});
        ++i;
        ++j;
      } else if (L.at(i, j + 1) > L.at(i + 1, j)) {
        ops.push_back({'+', b[j]});
        ++j;
      } else {
        ops.push_back({'-', a[i]});
        ++i;
      }
    }
  }
  for (; i < n; ++i)
    ops.push_back({'-', a[i]});
  for (; j < m; ++j)
    ops.push_back({'+', b[j]});
  return ops;
}

std::string renderUnified(const std::vector<DiffOp>& ops, std::string_view path) {
  constexpr size_t kContext = 3;
  constexpr size_t kJoinGap = 6;
  const size_t n = ops.size();
  // Old and new lines consumed before position k.
  std::vector<int64_t> oldBefore(n + 1, 0), newBefore(n + 1, 0);
  for (size_t k = 0; k < n; ++k) {
    oldBefore[k + 1] = oldBefore[k] + (ops[k].kind != '+' ? 1 : 0);
    newBefore[k + 1] = newBefore[k] + (ops[k].kind != '-' ? 1 : 0);
  }
  std::string out;
  out.append("--- a/").append(path).append("\n");
  out.append("+++ b/").append(path).append("\n");
  size_t k = 0;
  while (k < n) {
    if (ops[k].kind == ' ') {
      ++k;
      continue;
    }
    size_t e = k + 1;
    while (e < n) {
      if (ops[e].kind != ' ') {
        ++e;
        continue;
      }
      size_t q = e;
      while (q < n && ops[q].kind == ' ')
        ++q;
      if (q == n || q - e > kJoinGap) break;
      e = q;
    }
    size_t s = k;
    for (size_t c = 0; c < kContext && s > 0 && ops[s - 1].kind == ' '; ++c)
      --s;
    size_t t = e;
    for (size_t c = 0; c < kContext && t < n && ops[t].kind == ' '; ++c)
      ++t;
    const int64_t oldLen = oldBefore[t] - oldBefore[s];
    const int64_t newLen = newBefore[t] - newBefore[s];
    const int64_t oldStart = oldBefore[s] + (oldLen > 0 ? 1 : 0);
    const int64_t newStart = newBefore[s] + (newLen > 0 ? 1 : 0);
    out += fmt::format("@@ -{},{} +{},{} @@\n", oldStart, oldLen, newStart, newLen);
    for (size_t p = s; p < t; ++p) {
      out.push_back(ops[p].kind);
      out.append(ops[p].line);
      out.push_back('\n');
    }
    k = t;
  }
  return out;
}

LineDiff unifiedDiff(std::string_view oldContent, std::string_view newContent,
                     std::string_view path) {
  LineDiff d;
  if (oldContent.size() > kLineDiffMaxBytes || newContent.size() > kLineDiffMaxBytes) return d;
  auto a = splitLines(oldContent);
  auto b = splitLines(newContent);
  if (a.size() > kLineDiffMaxLines || b.size() > kLineDiffMaxLines) return d;
  auto ops = lcsDiff(a, b);
  int64_t added = 0, removed = 0;
  for (const auto& op : ops) {
    if (op.kind == '+') ++added;
    if (op.kind == '-') ++removed;
  }
  if (added == 0 && removed == 0) return d;
  d.patch = renderUnified(ops, path);
  d.added = added;
  d.removed = removed;
  return d;
}

LineDelta quickLineDelta(std::string_view oldContent, std::string_view newContent) {
  auto a = splitLines(oldContent);
  auto b = splitLines(newContent);
  std::unordered_map<std::string_view, int64_t> count;
  count.reserve(a.size() + b.size());
  for (auto l : a)
    --count[l];
  for (auto l : b)
    ++count[l];
  LineDelta d;
  for (const auto& [line, c] : count) {
    if (c > 0) d.added += c;
    if (c < 0) d.removed -= c;
  }
  return d;
}

}  // namespace zv::writes
