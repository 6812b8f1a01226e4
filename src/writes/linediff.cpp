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
void lineIDs(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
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
}

// The table L[i][j] = length of the common subsequence of a[i..] and b[j..],
// row by row with m+1 columns, and the walk from the top. T holds counts up
// to min(n, m).
template <class T>
void lcsWalk(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
             const std::vector<uint32_t>& ia, const std::vector<uint32_t>& ib,
             std::vector<DiffOp>& ops) {
  const size_t n = a.size(), m = b.size(), w = m + 1;
  auto table = std::make_unique_for_overwrite<T[]>((n + 1) * w);
  T* L = table.get();
  std::fill(L + n * w, L + (n + 1) * w, T{0});
  for (size_t i = n; i-- > 0;) {
    T* row = L + i * w;
    const T* next = row + w;
    const uint32_t ai = ia[i];
    row[m] = 0;
    for (size_t j = m; j-- > 0;) {
      row[j] = ai == ib[j] ? static_cast<T>(next[j + 1] + 1) : std::max(next[j], row[j + 1]);
    }
  }
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (ia[i] == ib[j]) {
      ops.push_back({' ', a[i]});
      ++i;
      ++j;
    } else if (L[i * w + j + 1] > L[(i + 1) * w + j]) {
      ops.push_back({'+', b[j]});
      ++j;
    } else {
      ops.push_back({'-', a[i]});
      ++i;
    }
  }
  for (; i < n; ++i)
    ops.push_back({'-', a[i]});
  for (; j < m; ++j)
    ops.push_back({'+', b[j]});
}

}  // namespace

std::vector<DiffOp> lcsDiff(const std::vector<std::string_view>& oldLines,
                            const std::vector<std::string_view>& newLines) {
  std::vector<uint32_t> ia, ib;
  lineIDs(oldLines, newLines, ia, ib);
  std::vector<DiffOp> ops;
  ops.reserve(oldLines.size() + newLines.size());
  // A common subsequence never exceeds the shorter side: 16-bit counts hold
  // it up to 65535 lines, which halves the table.
  if (std::min(oldLines.size(), newLines.size()) <= std::numeric_limits<uint16_t>::max())
    lcsWalk<uint16_t>(oldLines, newLines, ia, ib, ops);
  else
    lcsWalk<uint32_t>(oldLines, newLines, ia, ib, ops);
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
